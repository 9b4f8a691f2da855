// The in-place insertion of a local change into the peer's last stored
// change, held to the general insertion: each case builds one history in
// two stores, gives the next change to the in-place road in one and to the
// general one in the other, and the blocks must come out the same. When
// the in-place road declines, its store must be as it was.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vesk-internal/store/testing/store_fixture.h"

namespace vesk_internal {
namespace {

using testing::StoreFixture;

constexpr PeerID kPeer = 1;

struct Edit {
  std::string text;
  std::uint32_t pos = 0;
};

struct Commit {
  std::vector<Edit> edits;
  std::int64_t ts = 0;
  bool message = false;
  int map_entries = 0;  // made before the edits
};

// The peer's next change of `c`, starting at `counter` and `lamport`.
Change make_change(StoreFixture& f, const Commit& c, Counter counter, Lamport lamport) {
  Change ch;
  ch.id = {kPeer, counter};
  ch.lamport = lamport;
  if (counter > 0) ch.deps = Frontiers(ID{kPeer, counter - 1});
  ch.timestamp = c.ts;
  if (c.message) ch.commit_msg = std::make_shared<const std::string>("m");
  for (int i = 0; i < c.map_entries; ++i) ch.push_op(Op{counter + i, f.map, MapSet{"k", VeskValue::I64(i)}});
  for (const Edit& e : c.edits) {
    const Counter at = ch.ctr_end();
    ch.push_op(f.arena.inner_convert_op(
        ListOp{RawListInsertText{e.text, static_cast<std::uint32_t>(e.text.size()), e.pos}}, at, f.text));
  }
  return ch;
}

std::vector<std::string> blocks_of(const ChangeStore& s) {
  std::lock_guard lock(s.inner_mutex());
  std::vector<std::string> out;
  for (const auto& [key, block] : s.inner_locked().mem_blocks) out.push_back(block->debug());
  return out;
}

struct Case {
  const char* what;
  std::vector<Commit> history;
  Commit next;
  bool in_place;
};

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ExtendLastChange, TakesWhatTheGeneralInsertionAppends) {
  // 350 map entries and 3000 bytes of text: room for 42 more.
  const Commit full{{{std::string(3000, 'f'), 0}}, 0, false, 350};
  const Case cases[] = {
      {"typing on", {{{{"ab", 0}}}}, {{{"c", 2}}}, true},
      {"a jump", {{{{"ab", 0}}}}, {{{"c", 0}}}, true},
      {"a jump, then typing on in the same change", {{{{"ab", 0}}}}, {{{"c", 0}, {"d", 1}}}, true},
      {"typing on, then a jump in the same change", {{{{"ab", 0}}}}, {{{"c", 2}, {"d", 0}}}, true},
      {"after a map entry", {{{{"ab", 0}}}, {{}, 0, false, 1}}, {{{"c", 1}}}, true},
      {"within the merge interval", {{{{"ab", 0}}, 5}}, {{{"c", 0}}, 15}, true},
      {"past the merge interval", {{{{"ab", 0}}, 5}}, {{{"c", 0}}, 16}, false},
      {"after a message", {{{{"ab", 0}}, 0, true}}, {{{"c", 2}}}, false},
      {"typing on a full block", {full}, {{{std::string(100, 'c'), 3000}}}, true},
      {"a jump on a full block", {full}, {{{std::string(100, 'c'), 0}}}, false},
      {"a jump that fills the block", {full}, {{{std::string(38, 'c'), 0}}}, true},
      {"typing on, then a jump, on a full block", {full}, {{{std::string(20, 'c'), 3000}, {std::string(30, 'd'), 0}}},
       false},
      {"larger than a block", {{{{"ab", 0}}}}, {{{std::string(5000, 'c'), 0}}}, false},
      // The block's timestamp column cannot take the step after a step of
      // almost the whole range.
      {"a date the block's column cannot hold", {{{{"ab", 0}}, kMax - 1, true}, {{{"c", 0}}, -1}}, {{{"d", 0}}, 1},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreFixture in_place;
    StoreFixture general;
    Counter counter = 0;
    Lamport lamport = 0;
    for (StoreFixture* f : {&in_place, &general}) {
      f->interval->store(10);
      counter = 0;
      lamport = 0;
      for (const Commit& h : c.history) {
        Change ch = make_change(*f, h, counter, lamport);
        counter = ch.ctr_end();
        lamport += static_cast<Lamport>(ch.atom_len());
        f->store.insert_change_keeping_ops(ch, true, true, nullptr);
      }
    }
    const std::vector<std::string> before = blocks_of(in_place.store);
    Change a = make_change(in_place, c.next, counter, lamport);
    Change b = make_change(general, c.next, counter, lamport);
    const bool taken = in_place.store.try_extend_last_change(kPeer, a.ops, lamport, a.timestamp);
    EXPECT_EQ(taken, c.in_place);
    if (!taken) {
      EXPECT_EQ(blocks_of(in_place.store), before);
      continue;
    }
    general.store.insert_change_keeping_ops(b, true, true, nullptr);
    EXPECT_EQ(blocks_of(in_place.store), blocks_of(general.store));
  }
}

// A later lamport than the one the last change ends at is taken; an
// earlier one would start a block in the general insertion.
TEST(ExtendLastChange, DeclinesAChangeBelowTheLastLamport) {
  StoreFixture f;
  Change first = make_change(f, {{{"ab", 0}}}, 0, 0);
  f.store.insert_change_keeping_ops(first, true, true, nullptr);
  Change next = make_change(f, {{{"c", 0}}}, 2, 1);
  EXPECT_FALSE(f.store.try_extend_last_change(kPeer, next.ops, 1, 0));
  EXPECT_TRUE(f.store.try_extend_last_change(kPeer, next.ops, 2, 0));
}

}  // namespace
}  // namespace vesk_internal
