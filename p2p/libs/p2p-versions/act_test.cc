// The versions command against a real store below a home folder of the
// test's own: which folders may be kept, each operation's answer, and the
// errors a request can meet.
#include "p2p-versions/act.h"

#include <gmock/gmock.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p-versions/signals.h"
#include "p2p-versions/testing/place.h"

namespace qiv_p2p_versions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// Adds nothing to Place, which supplies the home and data folders, the environment and the helpers
// put, read, ok and error that the tests below use.
class Act : public testing::Place {};

// Each request breaks at one check, and the expected text tells which check answered. Two cases
// pin the order: a list with both "note" and "folder" is answered by the notes, and an unknown op
// on a folder that isn't kept complains of the folder, so the folder is looked up before the op is
// judged.
TEST_F(Act, RequestsThatFailBeforeTheStore) {
  put("docs/a.txt", "a");
  put(".hidden/inner/x", "x");
  fs::create_directories(data);
  fs::create_directories(home / "p2pdata");
  const std::string docs = (home / "docs").string();
  struct Case {
    json request;
    std::string error;
  };
  // An empty string, a number and a request that is no object all count as a missing op, not as
  // errors of their own.
  const std::vector<Case> cases = {
      {json::object(), "missing op"},
      {{{"op", ""}}, "missing op"},
      {{{"op", 7}}, "missing op"},
      {json::array(), "missing op"},
      {{{"op", "list"}}, "missing folder"},
      {{{"op", "list"}, {"folder", "~"}}, "only a folder inside your home folder"},
      {{{"op", "list"}, {"folder", "/tmp"}}, "only a folder inside your home folder"},
      {{{"op", "list"}, {"folder", "~/.hidden/inner"}}, "not a hidden folder"},
      {{{"op", "list"}, {"folder", "~/nowhere"}},
       "no folder " + (home / "nowhere").string() + ": No such file or directory (os error 2)"},
      {{{"op", "list"}, {"folder", docs}}, "versions of this folder aren't kept yet"},
      {{{"op", "text"}, {"folder", docs}}, "versions of this folder aren't kept yet"},
      {{{"op", "list"}, {"note", "n1"}, {"folder", docs}}, "notes aren't open (qiv-p2p serve)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.request), c.error) << c.request.dump();

  // A data folder below home, named through a link and a "..", is still the
  // data folder; so is a folder that holds it.
  fs::create_directory_symlink(home / "p2pdata", home / "via");
  // The path resolves step by step: docs/.. is home again, via leads to p2pdata, so the data
  // folder is home/p2pdata/inner. Comparing the texts alone would miss that.
  env.set("QIV_P2P_HOME", (home / "docs" / ".." / "via" / "inner").string());
  fs::create_directories(home / "p2pdata/inner/sub");
  // This folder lies inside the data folder; the next one, p2pdata, holds it. Both directions must
  // be refused.
  EXPECT_EQ(error({{"op", "keep"}, {"folder", "~/p2pdata/inner/sub"}}), "not Brannoc's own data");
  EXPECT_EQ(error({{"op", "keep"}, {"folder", "~/p2pdata"}}), "not Brannoc's own data");
  // Before the data folder exists, too.
  env.set("QIV_P2P_HOME", (home / "via" / "later" / "p2p").string());
  // The data folder is now p2pdata/later/p2p, which doesn't exist. p2pdata would hold it and is
  // refused, while outer lies beside "later" and may be kept.
  fs::create_directories(home / "p2pdata/outer");
  EXPECT_EQ(error({{"op", "keep"}, {"folder", "~/p2pdata"}}), "not Brannoc's own data");
  EXPECT_TRUE(act({{"op", "keep"}, {"folder", "~/p2pdata/outer"}}));

  // The request names docs by its absolute path and still fails, since a folder can't be judged
  // without a home folder to compare it with.
  env.unset("HOME");
  EXPECT_EQ(error({{"op", "list"}, {"folder", docs}}), "no home folder");
}

TEST_F(Act, KeepingListingAndSaving) {
  EXPECT_EQ(ok({{"op", "kept"}}), json({{"kept", json::array()}}));
  put("docs/a.txt", "one\n");
  fs::create_directory_symlink(home / "docs", home / "link");

  // Keeping through the link must record the folder the link leads to. That makes ~/link and
  // ~/docs one kept folder, so the second keep below finds it kept already and answers a null
  // version.
  json kept = ok({{"op", "keep"}, {"folder", "~/link"}});
  EXPECT_EQ(kept["folder"], (home / "docs").string());
  ASSERT_TRUE(kept["version"].is_object());
  EXPECT_EQ(kept["version"]["what"], "Started keeping versions");
  EXPECT_EQ(kept["version"]["who"], "here");
  EXPECT_EQ(kept["version"]["name"], nullptr);
  EXPECT_EQ(kept["version"]["not_kept"], json::array());
  EXPECT_EQ(ok({{"op", "keep"}, {"folder", "~/docs"}})["version"], nullptr);

  const std::string docs = (home / "docs").string();
  // Nothing changed since the keep, so the save succeeds with a null version and adds nothing to
  // the list.
  EXPECT_EQ(ok({{"op", "save"}, {"folder", docs}, {"what", ""}}), json({{"version", nullptr}}));
  put("docs/a.txt", "one\ntwo\n");
  json saved = ok({{"op", "save"}, {"folder", docs}, {"what", ""}, {"who", "Laptop"}});
  // The empty "what" counts as not given, so the default text stands in.
  EXPECT_EQ(saved["version"]["what"], "Saved");
  EXPECT_EQ(saved["version"]["who"], "Laptop");

  json list = ok({{"op", "list"}, {"folder", docs}});
  // The keep and the changed save make two versions; the repeated keep and the unchanged save made
  // none. The newest comes first.
  ASSERT_EQ(list["versions"].size(), 2u);
  EXPECT_EQ(list["versions"][0]["who"], "Laptop");
  // This version's author was answered as "here" when it was made. A listing shows this device's
  // own name as "you" and leaves other names as they are.
  EXPECT_EQ(list["versions"][1]["who"], "you");
  EXPECT_EQ(list["versions"][0]["id"], saved["version"]["id"]);

  json all = ok({{"op", "kept"}});
  ASSERT_EQ(all["kept"].size(), 1u);
  EXPECT_EQ(all["kept"][0]["folder"], docs);
  EXPECT_EQ(all["kept"][0]["name"], "docs");
  EXPECT_EQ(all["kept"][0]["versions"], 2);
  EXPECT_EQ(all["kept"][0]["newest"]["id"], saved["version"]["id"]);
  EXPECT_EQ(all["kept"][0]["newest"]["who"], "Laptop") << "only listings say you";
}

// The first version holds a.txt with one line; the second holds a.txt with two lines and a new
// b.txt. Every later step works from these two, so their order matters.
TEST_F(Act, ComparingNamingGoingBackAndTakingBack) {
  put("docs/a.txt", "one\n");
  const std::string docs = (home / "docs").string();
  json first = ok({{"op", "keep"}, {"folder", docs}})["version"];
  put("docs/a.txt", "one\ntwo\n");
  put("docs/b.txt", "b");
  json second = ok({{"op", "save"}, {"folder", docs}, {"what", "More"}})["version"];
  const std::string v1 = first["id"], v2 = second["id"];

  EXPECT_EQ(error({{"op", "changes"}, {"folder", docs}, {"from", v1}}), "missing to");
  // Without "from" the answer here is the difference from the first version, the one just before
  // v2.
  EXPECT_EQ(
      ok({{"op", "changes"}, {"folder", docs}, {"to", v2}}),
      json({{"changes",
             {{{"how", "changed"}, {"path", "a.txt"}}, {{"how", "added"}, {"path", "b.txt"}}}}}));
  EXPECT_EQ(error({{"op", "lines"}, {"folder", docs}, {"to", v2}}), "missing path");
  EXPECT_EQ(
      ok({{"op", "lines"}, {"folder", docs}, {"to", v2}, {"path", "a.txt"}, {"from", v1}}),
      json({{"lines", {{{"how", "same"}, {"text", "one"}}, {{"how", "added"}, {"text", "two"}}}}}));
  // The same op met the folder error in the first test. This folder is kept, so the request gets
  // as far as the op itself.
  EXPECT_EQ(error({{"op", "text"}, {"folder", docs}}), "no such op text");

  EXPECT_EQ(error({{"op", "name"}, {"folder", docs}}), "missing at");
  // The first 8 characters of an id are enough to point at a version.
  EXPECT_EQ(ok({{"op", "name"}, {"folder", docs}, {"at", v1.substr(0, 8)}, {"name", "First"}}),
            json::object());
  EXPECT_EQ(ok({{"op", "list"}, {"folder", docs}})["versions"][1]["name"], "First");
  // Naming without a "name" takes the name away, and the listing shows null again.
  EXPECT_EQ(ok({{"op", "name"}, {"folder", docs}, {"at", v1}}), json::object());
  EXPECT_EQ(ok({{"op", "list"}, {"folder", docs}})["versions"][1]["name"], nullptr);
  // Named once more because the text of the step back below quotes the name.
  ok({{"op", "name"}, {"folder", docs}, {"at", v1}, {"name", "First"}});

  // Going back adds a version instead of dropping later ones: a.txt has one line again and b.txt
  // is gone from the folder, yet v2 still gives b.txt to the take that follows.
  json back = ok({{"op", "back"}, {"folder", docs}, {"to", v1}, {"when", "noon"}});
  EXPECT_EQ(back["version"]["what"], "Went back to \"First\"");
  EXPECT_EQ(read("docs/a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(home / "docs/b.txt"));

  EXPECT_EQ(error({{"op", "take"}, {"folder", docs}, {"at", v2}}), "missing path");
  json took = ok({{"op", "take"}, {"folder", docs}, {"at", v2}, {"path", "b.txt"}});
  EXPECT_EQ(took["version"]["what"], "Took back b.txt");
  EXPECT_EQ(read("docs/b.txt"), "b");

  EXPECT_EQ(*file(docs, v2, "a.txt"), "one\ntwo\n");
  EXPECT_EQ(file(docs, v1, "b.txt").error().to_string(), "not in that version");
  put("other/x", "x");
  // Here the message ends without "yet", unlike the one `act` gives for a folder that isn't kept.
  EXPECT_EQ(file((home / "other").string(), v1, "x").error().to_string(),
            "versions of this folder aren't kept");

  // Two layers to check: the lookup may fail, and it may succeed without finding a folder.
  auto folder = store().find(docs);
  ASSERT_TRUE(folder && *folder);
  std::string out;
  EXPECT_EQ(fsck(**folder, &out), 0) << out;
}

// The signals are the process's own and never let go: what they call lives
// as long as the process.
std::atomic<int> rung{0};

// Two things happen on a change and are checked apart: the signal goes off, counted in `rung`, and
// the folder's root is queued for the one who opened first.
TEST_F(Act, ChangesAreToldToTheNodeAndQueuedToBeOffered) {
  on_change([] { ++rung; });
  // The first function registered stays; this one must be ignored, and it fails the test if it is
  // ever called.
  on_change([] { ADD_FAILURE() << "a second change signal replaced the first"; });
  Pushed pushed = open();
  Pushed late = open();

  put("docs/a.txt", "a");
  const std::string docs = (home / "docs").string();
  json v = ok({{"op", "keep"}, {"folder", docs}})["version"];
  ok({{"op", "list"}, {"folder", docs}});
  // The file is as it was at the keep, so this save makes no new version. It rings and queues the
  // root all the same.
  ok({{"op", "save"}, {"folder", docs}});
  EXPECT_EQ(rung, 2) << "a keep and a save; a listing tells nothing";

  // A folder without a root rings and queues nothing.
  fs::create_directories(home / "empty");
  // The count still goes from 2 to 3, so the signal goes off even for an empty folder; just the
  // queue gets nothing, as there is no root to offer.
  ok({{"op", "keep"}, {"folder", "~/empty"}});
  EXPECT_EQ(rung, 3);
  put("docs/a.txt", "b");
  ok({{"op", "save"}, {"folder", docs}});

  boost::asio::io_context io;
  std::vector<std::optional<std::string>> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        got.push_back(co_await late.next());
        // Three roots are expected: from the keep, the unchanged save and the save of "b". The
        // empty folder's keep came between them and must not show up.
        for (int i = 0; i < 3; ++i) got.push_back(co_await pushed.next());
      },
      boost::asio::detached);
  io.run();
  // A folder's root is the id of its first version, here the one the keep made.
  const std::string root = v["id"];
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{std::nullopt, root, root, root}))
      << "the second opening ends at once; each change of docs is queued, the empty folder's not";
}

}  // namespace
}  // namespace qiv_p2p_versions
