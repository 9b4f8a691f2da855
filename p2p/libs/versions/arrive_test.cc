// Two devices as two real stores and folders; objects travel between them
// through missing_for, read_object and write_object as an exchange moves
// them.
#include <algorithm>

#include "support/testing/counted_new.h"
#include "versions/git_util.h"
#include "versions/testing/fixture.h"

namespace qiv_versions {
namespace {

namespace fs = std::filesystem;
using testing::Fixture;
using testing::saved;

class ArriveTest : public Fixture {
 public:
  void SetUp() override {
    Fixture::SetUp();
    other_dir = tmp / "g";
    fs::create_directories(other_dir);
  }
  Folder laptop() const { return kept(); }
  Folder desk() const {
    auto f = Versions(tmp / "store2").keep(other_dir);
    if (!f) ADD_FAILURE() << f.error().to_string();
    return std::move(*f);
  }
  void put_desk(const std::string& rel, const std::string& bytes) const {
    auto p = other_dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }

  // What the giver sends the taker; the count of objects written.
  static std::size_t send(const Folder& giver, const Folder& taker) {
    auto have = taker.commits();
    EXPECT_TRUE(have);
    auto missing = giver.missing_for(*have);
    EXPECT_TRUE(missing) << missing.error().to_string();
    for (const auto& id : *missing) {
      auto obj = giver.read_object(id);
      EXPECT_TRUE(obj) << obj.error().to_string();
      auto written = taker.write_object(obj->kind, obj->bytes);
      EXPECT_TRUE(written) << written.error().to_string();
      EXPECT_EQ(hex_of(*written), hex_of(id));
    }
    return missing->size();
  }
  static Arrived give(const Folder& giver, const std::string& from, const Folder& taker,
                      const std::string& who) {
    send(giver, taker);
    auto a = taker.arrive(**giver.head_hex(), from, who);
    if (!a) ADD_FAILURE() << a.error().to_string();
    return a ? *a : Arrived{};
  }
  // A laptop holding `files` as its first version, and a desk that took it.
  std::pair<Folder, Folder> shared_start(
      const std::vector<std::pair<std::string, std::string>>& files) const {
    for (const auto& [rel, bytes] : files) put(rel, bytes);
    auto l = laptop();
    saved(l, "Laptop", "first");
    auto d = desk();
    give(l, "Laptop", d, "Desk");
    return {std::move(l), std::move(d)};
  }
  static void fsck_ok(const Folder& f) {
    int status = -1;
    std::string out = git(f, "fsck --strict --no-dangling", &status);
    EXPECT_EQ(status, 0) << out;
  }

  fs::path other_dir;
};

// Every version the other device saves arrives, and each arrival saves the
// folder first and looks at every file of both versions: what it allocates
// for a file both hold as they were sets what the node's memory climbs to
// as the folder grows.
TEST_F(ArriveTest, AFileAsItWasCostsTheArrivalAFewAllocations) {
  // The calls of the arrival of a laptop version that changed one file of
  // `files`, at a desk that holds the one before and saved the folder since.
  auto calls_with = [&](std::size_t files) -> std::size_t {
    for (const fs::path& p : {dir, other_dir, tmp / "store", tmp / "store2"}) fs::remove_all(p);
    fs::create_directories(other_dir);
    std::vector<std::pair<std::string, std::string>> start;
    for (std::size_t i = 0; i < files; ++i)
      start.emplace_back("d" + std::to_string(i % 4) + "/f" + std::to_string(i), "x");
    auto [l, d] = shared_start(start);
    // The desk's first save after the files arrived reads each of them once.
    put("d0/f0", "changed");
    saved(l, "Laptop", "one");
    give(l, "Laptop", d, "Desk");
    put("d1/f1", "changed");
    saved(l, "Laptop", "two");
    send(l, d);
    const std::size_t before = support::testing::allocation_calls();
    auto a = d.arrive(**l.head_hex(), "Laptop", "Desk");
    const std::size_t calls = support::testing::allocation_calls() - before;
    EXPECT_TRUE(a && a->how == "moved") << (a ? a->how : a.error().to_string());
    return calls;
  };
  const std::size_t few = calls_with(200), many = calls_with(2200);
  ASSERT_GT(many, few);
  EXPECT_LT(static_cast<double>(many - few) / 2000.0, 16.0) << few << " and " << many << " calls";
}

TEST_F(ArriveTest, BesideNames) {
  EXPECT_EQ(beside("docs/report.final.txt", "Laptop"), "docs/report.final (from Laptop).txt");
  EXPECT_EQ(beside("Makefile", "Laptop"), "Makefile (from Laptop)");
  EXPECT_EQ(beside("a/.env", "Laptop"), "a/.env (from Laptop)");
  EXPECT_EQ(beside("x.tar", "Laptop, 2"), "x (from Laptop, 2).tar");
  EXPECT_EQ(beside("x", "../../evil"), "x (from .._.._evil)");
}

TEST_F(ArriveTest, NewThenSameThenMoved) {
  put("a.txt", "one\n");
  put("sub/b.txt", "bee\n");
  auto l = laptop();
  auto v1 = saved(l, "Laptop", "first");
  auto d = desk();

  auto a = give(l, "Laptop", d, "Desk");
  EXPECT_EQ(a.how, "new");
  ASSERT_TRUE(a.version);
  EXPECT_EQ(a.version->id, v1.id);
  EXPECT_EQ(slurp(other_dir / "a.txt"), "one\n");
  EXPECT_EQ(slurp(other_dir / "sub/b.txt"), "bee\n");
  fsck_ok(d);

  // The same head again sends nothing and changes nothing.
  EXPECT_EQ(send(l, d), 0u);
  EXPECT_EQ(give(l, "Laptop", d, "Desk").how, "same");

  // An older version of the desk's own history is "same" too, after a save
  // of the desk's unsaved change.
  put_desk("c.txt", "desk's\n");
  auto same = d.arrive(v1.id, "Laptop", "Desk");
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_EQ(same->how, "same");
  EXPECT_EQ(same->version->what, "Saved");
  EXPECT_EQ(same->version->who, "Desk");

  // The laptop takes that as simply newer: files it lacks arrive, and the
  // laptop's file that the version lacks goes.
  std::ofstream(dir / "a.txt") << "one\n";
  auto moved = give(d, "Desk", l, "Laptop");
  EXPECT_EQ(moved.how, "moved");
  EXPECT_EQ(moved.version->id, **d.head_hex());
  EXPECT_EQ(slurp(dir / "c.txt"), "desk's\n");
  fs::remove(other_dir / "sub/b.txt");
  auto v3 = saved(d, "Desk", "no b");
  EXPECT_EQ(give(d, "Desk", l, "Laptop").how, "moved");
  EXPECT_FALSE(fs::exists(dir / "sub"));
  EXPECT_EQ(**l.head_hex(), v3.id);
  fsck_ok(l);
}

TEST_F(ArriveTest, UnsavedChangesAreNeverOverwritten) {
  auto [l, d] = shared_start({{"a.txt", "one\n"}});
  put("a.txt", "laptop\n");
  saved(l, "Laptop", "second");
  put_desk("new.txt", "unsaved on the desk\n");

  auto a = give(l, "Laptop", d, "Desk");
  EXPECT_EQ(a.how, "together");
  EXPECT_TRUE(a.kept_both.empty());
  EXPECT_EQ(a.version->what, "Brought together with Laptop");
  EXPECT_EQ(slurp(other_dir / "a.txt"), "laptop\n");
  EXPECT_EQ(slurp(other_dir / "new.txt"), "unsaved on the desk\n");
  std::string parents = git(d, "log -1 --format=%P main");
  EXPECT_EQ(parents.size(), 82u) << parents;  // two parents
  fsck_ok(d);
}

TEST_F(ArriveTest, ConflictsKeepBothAndTheDevicesSettle) {
  auto [l, d] = shared_start({{"doc.txt", "base\n"}, {"gone.txt", "removed by the desk\n"}});

  put("doc.txt", "laptop's\n");
  put("gone.txt", "changed by the laptop\n");
  auto lv = saved(l, "Laptop", "laptop edit");
  put_desk("doc.txt", "desk's\n");
  put_desk("doc (from Laptop).txt", "a file that has the copy name\n");
  put_desk("doc (from Desk).txt", "and the other one\n");
  fs::remove(other_dir / "gone.txt");
  auto dv = saved(d, "Desk", "desk edit");

  auto a = give(l, "Laptop", d, "Desk");
  ASSERT_EQ(a.how, "together");
  EXPECT_EQ(a.kept_both, (std::vector<std::string>{"doc.txt"}));
  EXPECT_EQ(a.version->what, "Brought together with Laptop; both changed doc.txt: kept both");
  bool laptop_smaller = lv.id < dv.id;
  std::string second_device = laptop_smaller ? "Desk" : "Laptop";
  EXPECT_EQ(slurp(other_dir / "doc.txt"), laptop_smaller ? "laptop's\n" : "desk's\n");
  EXPECT_EQ(slurp(other_dir / ("doc (from " + second_device + ", 2).txt")),
            laptop_smaller ? "desk's\n" : "laptop's\n");
  // Changed on one side, removed on the other: the change stays.
  EXPECT_EQ(slurp(other_dir / "gone.txt"), "changed by the laptop\n");
  fsck_ok(d);

  // The laptop merges the desk's merge: simply newer.
  auto back = give(d, "Desk", l, "Laptop");
  EXPECT_EQ(back.how, "moved");
  EXPECT_EQ(**l.head_hex(), **d.head_hex());
  EXPECT_EQ(slurp(dir / "doc.txt"), slurp(other_dir / "doc.txt"));
  fsck_ok(l);
}

// Two versions with one tree are merged unless the smaller is a merge the
// greater holds all of; the devices' two merges of that pair then settle
// on the greater, and neither device's version leaves the history.
TEST_F(ArriveTest, EqualTreesAreMergedAndTheMergesSettleOnTheGreaterId) {
  auto [l, d] = shared_start({{"a.txt", "one\n"}});
  put("a.txt", "same change\n");
  auto lv = saved(l, "Laptop", "laptop");
  put_desk("a.txt", "same change\n");
  auto dv = saved(d, "Desk", "desk");
  ASSERT_NE(lv.id, dv.id);

  // Each device takes the other's head as it was before either arrival.
  send(l, d);
  send(d, l);
  auto on_desk = *d.arrive(lv.id, "Laptop", "Desk");
  auto on_laptop = *l.arrive(dv.id, "Desk", "Laptop");
  EXPECT_EQ(on_desk.how, "together");
  EXPECT_EQ(on_laptop.how, "together");
  EXPECT_EQ(slurp(dir / "a.txt"), "same change\n");
  const std::string desk_merge = **d.head_hex(), laptop_merge = **l.head_hex();
  ASSERT_NE(desk_merge, laptop_merge);

  send(l, d);
  send(d, l);
  on_desk = *d.arrive(laptop_merge, "Laptop", "Desk");
  on_laptop = *l.arrive(desk_merge, "Desk", "Laptop");
  const bool laptop_greater = laptop_merge > desk_merge;
  EXPECT_EQ(on_desk.how, laptop_greater ? "moved" : "ours");
  EXPECT_EQ(on_laptop.how, laptop_greater ? "ours" : "moved");
  EXPECT_EQ(**l.head_hex(), **d.head_hex());
  EXPECT_EQ(**l.head_hex(), std::max(laptop_merge, desk_merge));
  for (const Folder* f : {&l, &d}) {
    auto ids = *f->commits();
    for (const auto& v : {lv.id, dv.id})
      EXPECT_NE(std::find(ids.begin(), ids.end(), v), ids.end()) << v;
  }
}

// A version of the taker's own whose tree is that of a newer version of
// the giver (its files arrived, and a save took them): both stay.
TEST_F(ArriveTest, AnEqualTreeOfTheTakersOwnIsMergedNotDropped) {
  auto [l, d] = shared_start({{"a.txt", "one\n"}});
  put("a.txt", "two\n");
  saved(l, "Laptop", "second");
  put("a.txt", "three\n");
  auto lv = saved(l, "Laptop", "third");
  put_desk("a.txt", "three\n");
  auto dv = saved(d, "Desk", "Saved");
  send(l, d);
  auto a = *d.arrive(lv.id, "Laptop", "Desk");
  EXPECT_EQ(a.how, "together");
  EXPECT_EQ(give(d, "Desk", l, "Laptop").how, "moved");
  EXPECT_EQ(**l.head_hex(), **d.head_hex());
  auto ids = *l.commits();
  for (const auto& v : {lv.id, dv.id}) EXPECT_NE(std::find(ids.begin(), ids.end(), v), ids.end()) << v;
}

// The head that can't be written after the arrived files were (a full
// disk; a kill lands in the same place): the next save finishes the
// arrival instead of saving its files as a version of their own, on each
// of the three roads.
TEST_F(ArriveTest, AnArrivalCutShortBeforeItsHeadIsFinishedByTheNextSave) {
  enum Road { kNew, kMoved, kTogether };
  for (Road road : {kNew, kMoved, kTogether}) {
    SCOPED_TRACE(road);
    fs::remove_all(tmp / "store");
    fs::remove_all(tmp / "store2");
    fs::remove_all(dir);
    fs::remove_all(other_dir);
    fs::create_directories(dir);
    fs::create_directories(other_dir);
    put("a.txt", "one\n");
    put("gone.txt", "goes\n");
    auto l = laptop();
    saved(l, "Laptop", "first");
    auto d = desk();
    if (road != kNew) {
      give(l, "Laptop", d, "Desk");
      put("a.txt", "two\n");
      fs::remove(dir / "gone.txt");
      put("sub/new.txt", "new\n");
      saved(l, "Laptop", "second");
      put("a.txt", "three\n");
      saved(l, "Laptop", "third");
    }
    if (road == kTogether) {
      put_desk("desk.txt", "the desk's\n");
      saved(d, "Desk", "desk");
    }
    const std::string before = d.head_hex()->value_or("");
    const std::size_t count = before.empty() ? 0 : d.list()->size();
    send(l, d);
    const fs::path lock = d.sub_folder() / "repo" / "refs" / "heads" / "main.lock";
    fs::create_directories(lock);
    auto cut = d.arrive(**l.head_hex(), "Laptop", "Desk");
    ASSERT_FALSE(cut);
    EXPECT_EQ(d.head_hex()->value_or(""), before);
    EXPECT_EQ(slurp(other_dir / "a.txt"), road == kNew ? "one\n" : "three\n");
    fs::remove(lock);

    auto s = d.save("Desk", "Saved");
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_FALSE(*s) << (*s)->what;
    auto listed = *d.list();
    if (road == kTogether) {
      EXPECT_EQ(listed.front().what, "Brought together with Laptop");
      EXPECT_EQ(git(d, "log -1 --format=%P main").size(), 82u);
      auto mine = *d.commits();
      const auto theirs = *l.commits();
      for (const auto& id : theirs) EXPECT_NE(std::find(mine.begin(), mine.end(), id), mine.end()) << id;
      EXPECT_EQ(mine.size(), l.commits()->size() + 2);
    } else {
      EXPECT_EQ(**d.head_hex(), **l.head_hex());
      EXPECT_EQ(listed.size(), l.list()->size());
      EXPECT_GT(listed.size(), count);
    }
    EXPECT_FALSE(fs::exists(d.sub_folder() / "arriving"));
    fsck_ok(d);
  }
}

// Cut short before its last file, or the folder changed before the next
// look: the save keeps what stands, and the version, offered again, is
// merged with it; nothing of either side is lost.
TEST_F(ArriveTest, AnArrivalCutShortWhoseFilesChangedIsSavedAndMergedAgain) {
  auto [l, d] = shared_start({{"a.txt", "one\n"}, {"b.txt", "bee\n"}});
  put("a.txt", "laptop\n");
  saved(l, "Laptop", "second");
  send(l, d);
  const fs::path lock = d.sub_folder() / "repo" / "refs" / "heads" / "main.lock";
  fs::create_directories(lock);
  ASSERT_FALSE(d.arrive(**l.head_hex(), "Laptop", "Desk"));
  fs::remove(lock);
  put_desk("b.txt", "the desk's edit\n");
  auto s = d.save("Desk", "Saved");
  ASSERT_TRUE(s && *s);
  EXPECT_FALSE(fs::exists(d.sub_folder() / "arriving"));
  EXPECT_EQ(give(l, "Laptop", d, "Desk").how, "together");
  EXPECT_EQ(slurp(other_dir / "a.txt"), "laptop\n");
  EXPECT_EQ(slurp(other_dir / "b.txt"), "the desk's edit\n");
}

TEST_F(ArriveTest, BothAddedOnePathWithoutCommonAncestor) {
  put("x.txt", "laptop\n");
  put("same.txt", "equal\n");
  auto l = laptop();
  auto lv = saved(l, "Laptop", "laptop");
  put_desk("x.txt", "desk\n");
  put_desk("same.txt", "equal\n");
  auto d = desk();
  auto dv = saved(d, "Desk", "desk");
  auto a = give(l, "Laptop", d, "Desk");
  ASSERT_EQ(a.how, "together");
  EXPECT_EQ(a.kept_both, (std::vector<std::string>{"x.txt"}));
  std::string second = lv.id < dv.id ? "Desk" : "Laptop";
  EXPECT_TRUE(fs::exists(other_dir / ("x (from " + second + ").txt")));
  EXPECT_FALSE(fs::exists(other_dir / ("same (from " + second + ").txt")));
}

TEST_F(ArriveTest, AFileWhereTheOtherSideMadeAFolderMovesBeside) {
  auto [l, d] = shared_start({{"base.txt", "b\n"}});
  put("notes", "a file on the laptop\n");
  auto lv = saved(l, "Laptop", "file");
  put_desk("notes/one.txt", "a folder on the desk\n");
  auto dv = saved(d, "Desk", "folder");
  auto a = give(l, "Laptop", d, "Desk");
  ASSERT_EQ(a.how, "together");
  EXPECT_EQ(a.kept_both, (std::vector<std::string>{"notes"}));
  std::string second = lv.id < dv.id ? "Desk" : "Laptop";
  EXPECT_EQ(slurp(other_dir / ("notes (from " + second + ")")), "a file on the laptop\n");
  EXPECT_EQ(slurp(other_dir / "notes/one.txt"), "a folder on the desk\n");
  fsck_ok(d);
}

// An arrival reads the versions the two sides made since they last met and
// no further back: the desk's copies of all but the latest of a long shared
// history are taken out of its store before each arrival, and both a move
// forward and a merge still succeed.
TEST_F(ArriveTest, AnArrivalReadsNoVersionFarBelowWhereTheSidesMet) {
  auto l = laptop();
  std::vector<std::string> shared;
  for (int i = 0; i < 40; ++i) {
    put("f" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
    shared.push_back(saved(l, "Laptop", "step").id);
  }
  auto d = desk();
  ASSERT_EQ(give(l, "Laptop", d, "Desk").how, "new");
  const fs::path objects = d.sub_folder() / "repo" / "objects";
  auto forget_old = [&] {
    for (std::size_t i = 0; i + 5 < shared.size(); ++i)
      fs::remove(objects / shared[i].substr(0, 2) / shared[i].substr(2));
  };

  put("moved.txt", "laptop\n");
  saved(l, "Laptop", "one more");
  send(l, d);
  forget_old();
  // A store opened afresh, whose cache holds none of the old versions.
  auto fresh = desk();
  auto moved = fresh.arrive(**l.head_hex(), "Laptop", "Desk");
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(moved->how, "moved");
  const std::string met = **fresh.head_hex();

  put("laptop.txt", "laptop\n");
  saved(l, "Laptop", "laptop's");
  put_desk("desk.txt", "desk\n");
  saved(fresh, "Desk", "desk's");
  // What the laptop made since they met (the desk's list of every version
  // it holds would read the old ones).
  auto missing = l.missing_for({met});
  ASSERT_TRUE(missing) << missing.error().to_string();
  for (const auto& id : *missing) {
    auto obj = *l.read_object(id);
    ASSERT_TRUE(fresh.write_object(obj.kind, obj.bytes));
  }
  auto merged = fresh.arrive(**l.head_hex(), "Laptop", "Desk");
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(merged->how, "together");
  EXPECT_EQ(slurp(other_dir / "laptop.txt"), "laptop\n");
  EXPECT_EQ(slurp(other_dir / "desk.txt"), "desk\n");
  EXPECT_EQ(slurp(other_dir / "f0.txt"), "0\n");
}

TEST_F(ArriveTest, MissingObjectsAreRefused) {
  put("a.txt", "one\n");
  put("b.txt", "bee\n");
  auto l = laptop();
  auto v1 = saved(l, "Laptop", "first");
  auto d = desk();
  put_desk("mine.txt", "keep me\n");

  auto r = d.arrive("not-an-id", "Laptop", "Desk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not a version");
  r = d.arrive(v1.id, "Laptop", "Desk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "that version didn't arrive");
  EXPECT_FALSE(r.error().causes().empty());

  // Everything but one blob: the arrival fails before any file changes and
  // before the head moves.
  auto missing = *l.missing_for({});
  std::string b_blob = git(l, "rev-parse " + v1.id + ":b.txt").substr(0, 40);
  for (const auto& id : missing) {
    if (hex_of(id) == b_blob) continue;
    auto obj = *l.read_object(id);
    ASSERT_TRUE(d.write_object(obj.kind, obj.bytes));
  }
  r = d.arrive(v1.id, "Laptop", "Desk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the version's file \"b.txt\" isn't in the store");
  EXPECT_FALSE(fs::exists(other_dir / "a.txt"));
  EXPECT_EQ(slurp(other_dir / "mine.txt"), "keep me\n");
  EXPECT_NE(**d.head_hex(), v1.id);
}

TEST_F(ArriveTest, ObjectsToSend) {
  put("shared.txt", "in both\n");
  put("d/one.txt", "1\n");
  auto l = laptop();
  auto v1 = saved(l, "Laptop", "first");
  put("d/one.txt", "2\n");
  put("d/copy.txt", "in both\n");  // the same blob as shared.txt
  auto v2 = saved(l, "Laptop", "second");

  auto all = *l.missing_for({});
  std::vector<std::string> hex;
  for (const auto& id : all) hex.push_back(hex_of(id));
  std::set<std::string> unique(hex.begin(), hex.end());
  EXPECT_EQ(unique.size(), hex.size());
  // The objects git itself counts as reachable, each once, commits first of
  // their trees.
  std::string listed = git(l, "rev-list --objects main");
  std::set<std::string> want;
  for (std::size_t at = 0; at < listed.size();) {
    auto nl = listed.find('\n', at);
    want.insert(listed.substr(at, 40));
    at = nl + 1;
  }
  EXPECT_EQ(unique, want);
  EXPECT_EQ(hex.front(), v2.id);

  // The other side holds v1: only what v2 added is sent; the shared blob
  // is not sent again. Texts that are not ids are ignored.
  auto some = *l.missing_for({v1.id, "zzz", "", v1.id.substr(0, 39)});
  std::set<std::string> sent;
  for (const auto& id : some) sent.insert(hex_of(id));
  std::string shared_blob = git(l, "rev-parse " + v1.id + ":shared.txt").substr(0, 40);
  EXPECT_FALSE(sent.contains(shared_blob));
  EXPECT_FALSE(sent.contains(v1.id));
  EXPECT_TRUE(sent.contains(v2.id));
  EXPECT_TRUE(sent.contains(git(l, "rev-parse " + v2.id + ":d/one.txt").substr(0, 40)));
  EXPECT_EQ(sent.size(), 4u);  // commit, root tree, d's tree, the new one.txt

  EXPECT_TRUE(l.missing_for({v2.id, v1.id})->empty());

  auto blob = l.read_object(l.files_of(**l.head())->at("d/one.txt").oid);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->kind, 3);
  EXPECT_EQ(blob->bytes, "2\n");
  auto commit = *l.read_object(**l.head());
  EXPECT_EQ(commit.kind, 1);
  EXPECT_EQ(commit.bytes, git(l, "cat-file commit " + v2.id));
  // What the other side has is not read again beyond the versions the new
  // ones stand on: with the first version's tree gone from the store, the
  // objects of a third are still found.
  put("d/three.txt", "3\n");
  auto v3 = saved(l, "Laptop", "third");
  const std::string v1_tree = git(l, "rev-parse " + v1.id + "^{tree}").substr(0, 40);
  git_oid v1_tree_id;
  ASSERT_EQ(git_oid_fromstr(&v1_tree_id, v1_tree.c_str()), 0);
  ASSERT_TRUE(fs::remove(git::loose_path(l.repo(), v1_tree_id)));
  auto third = laptop().missing_for({v2.id, v1.id});  // a store not read before
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(hex_of(third->front()), v3.id);
  EXPECT_EQ(third->size(), 4u);  // commit, root tree, d's tree, three.txt
}

TEST_F(ArriveTest, WriteObjectChecksWhatArrives) {
  auto d = desk();
  for (int kind : {0, 5, -1}) {
    auto r = d.write_object(kind, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "not a kind of object: " + std::to_string(kind));
  }
  auto blob = d.write_object(3, "hello\n");
  ASSERT_TRUE(blob);
  EXPECT_EQ(git(d, "cat-file -p " + hex_of(*blob)), "hello\n");
  EXPECT_EQ(hex_of(*blob), git_with(d, "hash-object --stdin", "hello\n").substr(0, 40));

  auto bad_commit = d.write_object(1, "tree nonsense\n\nmessage\n");
  ASSERT_FALSE(bad_commit);
  EXPECT_EQ(bad_commit.error().message(), "not a valid commit");
  std::string bad_tree = "100644 a";  // no terminator, no id
  auto t = d.write_object(2, bad_tree);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "not a valid tree");
  EXPECT_TRUE(git(d, "count-objects").starts_with("1 objects,"));
}

}  // namespace
}  // namespace qiv_versions
