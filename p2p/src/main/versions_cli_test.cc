// `qiv-p2p versions`: the request its words make, how a result prints, and
// when it carries the request out itself: only when no node listens, never
// after a node was reached and failed or went away.
#include "main/versions_cli.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/testing/env_guard.h"
#include "main/ask.h"
#include "main/command_line.h"
#include "main/testing/stand_in_node.h"

namespace qiv_p2p {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::NoNode;
using testing::StandInNode;

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the words through the whole command line, as a user would, so the tests see the exit status
// and the "Error: " text as well. The input is empty, so nothing can be answered.
Outcome versions(std::vector<std::string> words) {
  words.insert(words.begin(), "versions");
  std::ostringstream out, err;
  std::istringstream in;
  Terminal t{out, err, in};
  int status = run(words, t);
  return {status, out.str(), err.str()};
}

// A home folder of the test's own with one folder in it.
struct Home {
  qiv_p2p_base::testing::EnvGuard env;
  fs::path home, docs;
  Home() {
    std::string tmpl = (fs::temp_directory_path() / "qiv-versions-cli-XXXXXX").string();
    // The command resolves folders with realpath. If the temp directory lies behind a link, an
    // unresolved path here would not equal the folder in the requests.
    home = fs::canonical(::mkdtemp(tmpl.data()));
    docs = home / "docs";
    fs::create_directories(docs);
    std::ofstream(docs / "a.txt") << "one\n";
    env.set("HOME", home.string());
    // This name shows up as the "who" of a version made in this process; WithNoNodeItRunsHere
    // looks for it.
    env.set("QIV_P2P_NAME", "here");
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

TEST(VersionsCli, WordsMakeOneRequest) {
  Home h;
  const std::string d = h.docs.string();
  struct Case {
    std::vector<std::string> words;
    json request;
  };
  // Covers a path with ".." that must come out resolved, words left out that must come out as "",
  // and several words that must be joined by single spaces.
  const std::vector<Case> cases = {
      {{"kept"}, {{"op", "kept"}}},
      {{"keep", d}, {{"op", "keep"}, {"folder", d}}},
      {{"list", (h.docs / ".." / "docs").string()}, {{"op", "list"}, {"folder", d}}},
      {{"save", d}, {{"op", "save"}, {"folder", d}, {"what", ""}}},
      {{"save", d, "before", "the", "trip"},
       {{"op", "save"}, {"folder", d}, {"what", "before the trip"}}},
      {{"changes", d, "abc"}, {{"op", "changes"}, {"folder", d}, {"to", "abc"}, {"from", ""}}},
      {{"lines", d, "abc", "a.txt", "def"},
       {{"op", "lines"}, {"folder", d}, {"to", "abc"}, {"path", "a.txt"}, {"from", "def"}}},
      {{"back", d, "abc"}, {{"op", "back"}, {"folder", d}, {"to", "abc"}}},
      {{"take", d, "abc", "a.txt"},
       {{"op", "take"}, {"folder", d}, {"at", "abc"}, {"path", "a.txt"}}},
      {{"name", d, "abc"}, {{"op", "name"}, {"folder", d}, {"at", "abc"}, {"name", ""}}},
      {{"name", d, "abc", "Tax", "2025"},
       {{"op", "name"}, {"folder", d}, {"at", "abc"}, {"name", "Tax 2025"}}},
  };
  for (const auto& c : cases) {
    auto r = versions_request(c.words);
    ASSERT_TRUE(r) << c.words[0] << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.request) << c.words[0];
  }

  // These fail while the request is being made, before any node is asked. No words and an empty
  // word both give the operation "", and "KEEP" shows that case matters.
  NoNode none;
  for (std::vector<std::string> words :
       {std::vector<std::string>{}, {""}, {"KEEP", d}, {"text", d}}) {
    Outcome o = versions(words);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: " + std::string(kVersionsUsage) + "\n");
  }
  // A relative name, looked up in the test's working directory.
  Outcome missing = versions({"keep", "nowhere"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Error: no folder nowhere\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(VersionsCli, ResultsPrintAsLines) {
  struct Case {
    json result;
    std::string text;
  };
  const json v = {
      {"id", "c0ffee"}, {"when", 1700000000}, {"who", "you"}, {"what", "Saved"}, {"name", nullptr}};
  json named = v;
  named["name"] = "Tax";
  // Each field is off in its own way: `when` is too large for an int64 and prints as 0, `who` is
  // missing and `what` is a number, so both print as nothing.
  json odd = {{"id", "x"}, {"when", 18446744073709551615u}, {"what", 7}};
  json left = v;
  left["not_kept"] = {"big.bin (104857601 bytes)", "a\uFFFD (a name that isn't UTF-8)"};
  // An empty list must not leave a bare "Not kept: " at the end of the line.
  json none_left = v;
  none_left["not_kept"] = json::array();
  // Two objects in braces become a JSON array, but braces around a single one may be read as a
  // copy of it, so that case spells out json::array.
  const std::vector<Case> cases = {
      {{{"versions", {v, named}}},
       "c0ffee  1700000000  you: Saved\nc0ffee  1700000000  you: Saved  \u00abTax\u00bb\n"},
      {{{"versions", json::array({odd})}}, "x  0  : \n"},
      {{{"versions", {left, none_left}}},
       "c0ffee  1700000000  you: Saved  Not kept: big.bin (104857601 bytes); a\uFFFD (a name that isn't UTF-8)\n"
       "c0ffee  1700000000  you: Saved\n"},
      {{{"version", nullptr}}, "Nothing changed since the last version.\n"},
      {{{"version", named}}, "c0ffee  1700000000  you: Saved  \u00abTax\u00bb\n"},
      {{{"changes",
         {{{"how", "changed"}, {"path", "a.txt"}}, {{"how", "somethinglong"}, {"path", "b"}}}}},
       "changed  a.txt\nsomethinglong b\n"},
      {{{"lines",
         {{{"how", "removed"}, {"text", "x"}},
          {{"how", "added"}, {"text", "y"}},
          {{"how", "same"}, {"text", "z"}}}}},
       "- x\n+ y\n  z\n"},
      {{{"kept", {{{"folder", "/h/docs"}, {"versions", 3}}}}}, "/h/docs  (3 versions)\n"},
      {json::object(), "Done.\n"},
      {nullptr, "Done.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(versions_text(c.result), c.text) << c.result.dump();
}

TEST(VersionsCli, TheNodeCarriesItOutWhenItListens) {
  Home h;
  {
    // The progress event must be skipped, and a "done" without a result prints "Done."
    StandInNode node({R"({"ev":"progress"})", R"({"ev":"done"})"});
    Outcome o = versions({"list", h.docs.string()});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Done.\n");
    auto got = node.received();
    ASSERT_EQ(got.size(), 1u);
    // Compared as parsed JSON, so the order of keys in the sent line doesn't matter.
    EXPECT_EQ(json::parse(got[0]),
              json({{"cmd", "versions"}, {"req", {{"op", "list"}, {"folder", h.docs.string()}}}}));
  }
  {
    StandInNode node({R"({"ev":"error","why":"versions of this folder aren't kept yet"})"});
    Outcome o = versions({"list", h.docs.string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: versions of this folder aren't kept yet\n");
  }
  // A node that was reached and then went away, or answered nonsense, is an
  // error: the request is not carried out a second time here.
  for (std::vector<std::string> script : {std::vector<std::string>{},
                                          {R"({"ev":"progress"})"},
                                          {"not json"},
                                          {R"({"ev":"error"})"}}) {
    // With an empty script the node takes the request and closes; with only a progress event it
    // closes after that. Both must read as closed early.
    StandInNode node(script);
    Outcome o = versions({"keep", h.docs.string()});
    EXPECT_EQ(o.status, 1) << o.out;
    if (script.size() == 1 && script[0] == "not json") {
      EXPECT_EQ(o.err, "Error: the node's answer is not JSON\n");
    } else if (script.size() == 1 && script[0] == R"({"ev":"error"})") {
      EXPECT_EQ(o.err, "Error: failed\n");
    } else {
      EXPECT_EQ(o.err, "Error: " + std::string(kClosedEarly) + "\n");
    }
    // "keep" is the request here because running it in this process would leave a store in the
    // data folder, so a missing "versions" folder shows it ran nowhere else.
    EXPECT_FALSE(fs::exists(node.home() / "versions")) << "kept in this process too";
  }
}

TEST(VersionsCli, WithNoNodeItRunsHere) {
  Home h;
  NoNode none;
  Outcome kept = versions({"keep", h.docs.string()});
  ASSERT_EQ(kept.status, 0) << kept.err;
  // Only the end is compared, since the id and the time before it differ from run to run.
  EXPECT_TRUE(kept.out.ends_with("  here: Started keeping versions\n")) << kept.out;
  Outcome list = versions({"list", h.docs.string()});
  ASSERT_EQ(list.status, 0) << list.err;
  // The listing calls this device "you" where keeping printed its name; the rest of the line must
  // be equal. The 8 is the length of "  here: ", spaces included.
  std::string yours = kept.out;
  yours.replace(yours.find("  here: "), 8, "  you: ");
  EXPECT_EQ(list.out, yours);
  // a.txt is as it was when keeping started, so no version is added and the count below stays at
  // 1.
  Outcome again = versions({"save", h.docs.string()});
  EXPECT_EQ(again.out, "Nothing changed since the last version.\n");
  Outcome all = versions({"kept"});
  EXPECT_EQ(all.out, h.docs.string() + "  (1 versions)\n");

  // A node that holds the data folder but does not answer (starting, say):
  // nothing is done here beside it.
  int fd = ::open((none.home() / "serve.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file, not to the process, so the command's own open of serve.lock
  // meets this lock although both run in the test process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // Gives the save something to keep; with the file unchanged, the listing at the end would be the
  // same even if the save had run.
  std::ofstream(h.docs / "a.txt") << "two\n";
  Outcome held = versions({"save", h.docs.string()});
  ::close(fd);
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(held.err, fmt::format("Error: a qiv-p2p serve holds {} but doesn't answer on its "
                                  "control socket: try again once it does\n",
                                  none.home().string()));
  // The lock went with its descriptor, so this listing runs in the process again and can be
  // compared with the earlier one.
  EXPECT_EQ(versions({"list", h.docs.string()}).out, list.out) << "nothing was saved";
}

}  // namespace
}  // namespace qiv_p2p
