// The exchange's store steps between two devices of the test's own process
// (each its home folder, data folder and name): offer, have list, objects
// through the reader and the writer, arrival; and what a taker refuses.
#include "p2p-versions/exchange.h"

#include <gmock/gmock.h>

#include <thread>

#include "p2p-versions/testing/place.h"

namespace qiv_p2p_versions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qiv_versions::Arrived;
using qiv_versions::Object;
using support::Result;

// A device is no more than these settings; `as` makes one of them the current device of the
// process.
struct Device {
  fs::path home, data;
  std::string name;
};

// Both devices share one process and are told apart by environment variables alone. A helper
// therefore switches to its device before touching the store, and its thread is joined before the
// next switch.
class Exchange : public testing::Place {
 protected:
  void SetUp() override {
    Place::SetUp();
    // The homes are made below, the data folders are not: the first use of a store has to cope
    // without one.
    a = {root / "a-home", root / "a-data", "Desk"};
    b = {root / "b-home", root / "b-data", "Laptop"};
    fs::create_directories(a.home);
    fs::create_directories(b.home);
  }

  // Changes the environment of the whole process, so no reader or writer thread may still be
  // running for the other device.
  void as(const Device& d) {
    env.set("HOME", d.home.string());
    env.set("QIV_P2P_HOME", d.data.string());
    env.set("QIV_P2P_NAME", d.name);
  }
  static void write(const Device& d, const std::string& rel, const std::string& bytes) {
    auto p = d.home / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A failed request is recorded as a test failure and gives a null json, so the caller's next
  // lookups see no answer.
  json act_as(const Device& d, const json& request) {
    as(d);
    auto answer = act(request);
    EXPECT_TRUE(answer) << answer.error().to_string();
    return answer ? *answer : json();
  }
  std::string head_of(const Device& d, const std::string& root) {
    as(d);
    auto f = by_root(root);
    EXPECT_TRUE(f) << f.error().to_string();
    // A folder without versions has no head and gives "".
    return f ? f->head_hex().value().value_or("") : "";
  }
  void expect_sound(const Device& d, const std::string& root) {
    as(d);
    auto f = by_root(root);
    // ASSERT returns from the function and so needs one that returns void; the helpers that return
    // values use EXPECT instead.
    ASSERT_TRUE(f) << f.error().to_string();
    std::string out;
    EXPECT_EQ(fsck(*f, &out), 0) << d.name << ": " << out;
  }

  // Every object the giver's reader hands over for `have`.
  std::vector<Result<Object>> read_out(const Device& giver, const std::string& root,
                                       std::vector<std::string> have) {
    as(giver);
    auto q = given_queue();
    // The thread gets its own copies of the root and the list, and shares the queue.
    std::thread reader(give_on, root, std::move(have), q);
    std::vector<Result<Object>> out;
    while (auto item = q->take()) out.push_back(std::move(*item));
    // Joined after the queue is drained. The queue holds at most kQueueItems objects, so joining
    // first would hang on a folder with more.
    reader.join();
    return out;
  }
  Result<std::uint64_t> write_in(const Device& taker, const std::string& root,
                                 std::vector<Object> objects) {
    as(taker);
    auto q = object_queue();
    Result<std::uint64_t> written = 0;
    // The writer's result is set on its thread and read after the join, so the two never touch it
    // at once.
    std::thread writer([&] { written = take_on(q, root); });
    for (auto& o : objects)
      if (!q->put(std::move(o))) break;
    // The writer goes on until the queue is closed and empty; without this the join would not
    // return.
    q->close();
    writer.join();
    return written;
  }

  // One whole exchange of the folder with that root, from giver to taker.
  Result<Arrived> give(const Device& giver, const Device& taker, const std::string& root,
                       std::size_t* sent = nullptr) {
    // Runs the steps in the order the stream would. `prepare` has to come before the objects,
    // because the writer finds its folder by the root that `prepare` sets.
    as(giver);
    QIV_TRY(auto offered, offer(root));
    as(taker);
    QIV_TRY(auto have, prepare(offered, giver.name));
    std::vector<Object> objects;
    // `read_out` makes the giver current again, and `write_in` the taker; an error item from the
    // reader ends the exchange here.
    for (auto& item : read_out(giver, root, have)) {
      QIV_TRY(auto o, std::move(item));
      objects.push_back(std::move(o));
    }
    if (sent) *sent = objects.size();
    QIV_TRY_VOID(write_in(taker, root, std::move(objects)));
    as(taker);
    return arrival(root, offered["head"].get<std::string>(), offered["names"], giver.name);
  }

  // Beside the two homes and below neither, so a folder here is outside home for both devices.
  fs::path root_outside() const { return root / "outside"; }

  Device a, b;
};

// Follows one folder through the outcomes in turn: "new" on first arrival, "same" when nothing is
// missing, "together" when both sides changed, and "moved" when the merge comes back.
TEST_F(Exchange, AFolderArrivesAndLaterChangesMerge) {
  write(a, "work/docs/a.txt", "one\n");
  write(a, "work/docs/sub/b.txt", "bee\n");
  json v1 = act_as(a, {{"op", "keep"}, {"folder", "~/work/docs"}})["version"];
  const std::string root = v1["id"];
  act_as(a, {{"op", "name"}, {"folder", "~/work/docs"}, {"at", root}, {"name", "First"}});
  write(a, "work/docs/a.txt", "one\ntwo\n");
  act_as(a, {{"op", "save"}, {"folder", "~/work/docs"}});

  as(a);
  auto offered = offer(root);
  ASSERT_TRUE(offered) << offered.error().to_string();
  EXPECT_EQ((*offered)["folder"], "work/docs");
  EXPECT_EQ((*offered)["root"], root);
  EXPECT_EQ((*offered)["names"], json::array({json::array({root, "First"})}));

  std::size_t sent = 0;
  auto first = give(a, b, root, &sent);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->how, "new");
  // The trees are the top folder of each version and sub, which is the same in both; the blobs are
  // the two contents of a.txt and the one of b.txt. That makes 8 objects.
  EXPECT_EQ(sent, 2u + 3 + 3) << "two commits, three trees and three blobs, each once";
  EXPECT_EQ(slurp(b.home / "work/docs/a.txt"), "one\ntwo\n");
  EXPECT_EQ(slurp(b.home / "work/docs/sub/b.txt"), "bee\n");
  json listed = act_as(b, {{"op", "list"}, {"folder", "~/work/docs"}});
  ASSERT_EQ(listed["versions"].size(), 2u);
  // The name came with the offer's "names", not with the objects.
  EXPECT_EQ(listed["versions"][1]["name"], "First");
  // On the laptop the desk is another device, so its name is listed as it is, not as "you".
  EXPECT_EQ(listed["versions"][1]["who"], "Desk");
  EXPECT_EQ(head_of(a, root), head_of(b, root));
  expect_sound(b, root);

  auto again = give(a, b, root, &sent);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->how, "same");
  // The taker's have list names both versions, so the reader finds nothing to send.
  EXPECT_EQ(sent, 0u);

  // Both change the same file, and each another one: brought together,
  // both contents kept; the way back moves the giver to the merge.
  write(a, "work/docs/a.txt", "from the desk\n");
  write(a, "work/docs/desk.txt", "d");
  act_as(a, {{"op", "save"}, {"folder", "~/work/docs"}});
  write(b, "work/docs/a.txt", "from the laptop\n");
  write(b, "work/docs/sub/b.txt", "changed\n");
  act_as(b, {{"op", "save"}, {"folder", "~/work/docs"}});
  auto merged = give(a, b, root);
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(merged->how, "together");
  EXPECT_EQ(merged->kept_both, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(slurp(b.home / "work/docs/desk.txt"), "d");
  EXPECT_EQ(slurp(b.home / "work/docs/sub/b.txt"), "changed\n");
  // The giver's old head lies below the merge, so it just moves up to it; no second merge is made
  // and the heads end equal.
  auto back = give(b, a, root);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->how, "moved");
  EXPECT_EQ(head_of(a, root), head_of(b, root));
  for (const char* f : {"a.txt", "desk.txt", "sub/b.txt"})
    EXPECT_EQ(slurp(a.home / "work/docs" / f), slurp(b.home / "work/docs" / f)) << f;
  // The clash left one extra file with "(from " in its name. The directory walk stays at the top
  // level, where a.txt lies.
  int copies = 0;
  for (const auto& e : fs::directory_iterator(a.home / "work/docs"))
    copies += e.path().filename().string().find("(from ") != std::string::npos;
  EXPECT_EQ(copies, 1);
  expect_sound(a, root);
  expect_sound(b, root);
}

TEST_F(Exchange, ATakerRefusesPlacesOutsideItsOrdinaryFolders) {
  // No kept folder has this root, so `prepare` can't take the short way and must judge the place.
  const std::string root(40, 'a');
  fs::create_directories(root_outside());
  fs::create_directory_symlink(root_outside(), b.home / "out");
  // The data folder goes below the laptop's home, so that an offered place can point into it.
  fs::create_directories(b.home / "p2p");
  env.set("QIV_P2P_HOME", (b.home / "p2p").string());
  env.set("HOME", b.home.string());
  // The first nine fail on their text alone. "out/x" and "p2p/versions/x" are plain names and are
  // refused only by the look at the disk: one leads through the link out of home, the other into
  // the data folder.
  for (std::string place : {"", "/abs", "a//b", "a/../b", "..", ".hidden", "a/.b", "c:x", "a\\b",
                            "out/x", "p2p/versions/x"}) {
    auto have = prepare({{"root", root}, {"folder", place}, {"head", root}}, "Desk");
    ASSERT_FALSE(have) << place;
    EXPECT_THAT(have.error().to_string(),
                ::testing::StartsWith("not a place for a folder: " + qiv_versions::quoted(place)))
        << place;
  }
  // A refusal must also leave nothing behind on the far side of the link.
  EXPECT_TRUE(fs::is_empty(root_outside()));
  EXPECT_EQ(prepare({{"folder", "x"}}, "Desk").error().to_string(), "no root");

  // A place taken by other files: the folder lands beside it.
  write(b, "docs/mine.txt", "mine");
  // docs already holds mine.txt, so the arriving folder gets a name of its own with the giver in
  // it. It has no versions yet, hence the empty list.
  auto have = prepare({{"root", root}, {"folder", "docs"}, {"head", root}}, "Desk");
  ASSERT_TRUE(have) << have.error().to_string();
  EXPECT_TRUE(have->empty());
  EXPECT_TRUE(fs::is_directory(b.home / "docs (from Desk)"));
  // Known by its root from now on, wherever the giver keeps it.
  auto known = prepare({{"root", root}, {"folder", "elsewhere"}, {"head", root}}, "Desk");
  ASSERT_TRUE(known);
  EXPECT_FALSE(fs::exists(b.home / "elsewhere"));
}

TEST_F(Exchange, ObjectsThatCannotBeReadOrWritten) {
  write(a, "docs/a.txt", "a");
  const std::string root =
      act_as(a, {{"op", "keep"}, {"folder", "~/docs"}})["version"]["id"].get<std::string>();
  as(a);
  auto folder = by_root(root);
  ASSERT_TRUE(folder);
  auto blob = folder->files_of(*folder->head().value())->at("a.txt").oid;
  std::string hex = qiv_versions::hex_of(blob);
  // Git stores a loose object in a folder named by the first two hex digits of its id, in a file
  // named by the rest. Removing that file leaves a tree that refers to a blob that can't be read.
  fs::remove(folder->sub_folder() / "repo/objects" / hex.substr(0, 2) / hex.substr(2));
  // With an empty have list the reader wants everything, so it is bound to reach the removed blob.
  // Objects read before it may come first; the error is the last item.
  auto items = read_out(a, root, {});
  ASSERT_FALSE(items.empty());
  EXPECT_FALSE(items.back()) << "the reader ends with the store's error";

  // An unknown root fails before any object is read, so the error is the single item.
  auto none = read_out(a, std::string(40, 'b'), {});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].error().to_string(), "no such folder here");

  as(b);
  // Makes the folder and sets its root; without it the writer would stop at "no such folder here".
  ASSERT_TRUE(prepare({{"root", root}, {"folder", "docs"}}, "Desk"));
  // The middle object stops the writer, and the good one after it doesn't hide the error. The
  // writer leaves the queue, so the feeding loop can't get stuck.
  auto written = write_in(b, root, {Object{3, "fine"}, Object{7, "odd"}, Object{3, "after"}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "not a kind of object: 7");

  // A kept folder outside the home folder is not offered.
  as(a);
  fs::create_directories(root_outside());
  std::ofstream(root_outside() / "x") << "x";
  // Goes to the store directly, because `act` would refuse a folder outside home.
  auto outside = store().keep(root_outside());
  ASSERT_TRUE(outside);
  auto saved = outside->save("me", "Saved");
  ASSERT_TRUE(saved && *saved);
  // This is the folder's first version, so its id is the root by which `offer` finds it. The
  // refusal thus comes from the place, not from the lookup.
  auto refused = offer((*saved)->id);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(),
              ::testing::StartsWith("a folder outside the home folder: "));
}

}  // namespace
}  // namespace qiv_p2p_versions
