// Peers make random concurrent edits and exchange updates; then the whole
// history is cut into pieces that arrive in random orders and batches at
// fresh logs, which park what comes before its dependencies. Every log must
// end with the same changes and causal graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "support/xoshiro.h"
#include "vesk-internal/oplog/testing/oplog_peer.h"

namespace vesk_internal {
namespace {

using testing::history_lines;
using testing::OpLogPeer;
using vesk_common::IdLp;
using vesk_common::VeskValue;

// A movable-list element under both its names: moves and sets refer to it by `idlp`, while `id`
// tells whether a peer's log already has its insert.
struct Element {
  ID id;
  IdLp idlp;
};

// The peers and the one random generator behind them. Every choice draws from `rng_`, so a seed
// fixes the whole run, and one added or reordered draw changes all that follows. `elements_` is
// shared by the peers, so a user of it must check what a given peer knows.
class Network {
 public:
  Network(std::uint64_t seed, std::size_t peers)
      : rng_(support::Xoshiro256PlusPlus::seed_from_u64(seed)) {
    // The step of 37 keeps the ids distinct: seed 3 gives 103, 140, 177.
    for (std::size_t i = 0; i < peers; ++i)
      peers_.push_back(std::make_unique<OpLogPeer>(100 + i * 37 + (seed % 7)));
  }

  std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : rng_.next_u32() % n; }
  bool chance(std::uint32_t percent) { return below(100) < percent; }
  OpLogPeer& peer(std::size_t i) { return *peers_[i]; }
  std::size_t size() const { return peers_.size(); }

  // One local change of one to four random ops.
  void edit(OpLogPeer& p) {
    std::vector<std::pair<ContainerIdx, RawOpContent>> ops;
    // A version vector holds the counter after a peer's last op, hence 0 for a peer without ops.
    // Counter and lamport are read before the commit to foretell the ids of the ops below.
    const Counter start = p.log.vv().get(p.id).value_or(0);
    const Lamport lamport = p.log.dag().frontiers_to_next_lamport(p.log.frontiers());
    Counter at = start;
    // `at` is the counter of the next op, so `atoms` must be exactly what the op takes up, or
    // later ids in this change come out wrong.
    auto add = [&](ContainerIdx c, RawOpContent raw, std::size_t atoms) {
      ops.emplace_back(c, std::move(raw));
      at += static_cast<Counter>(atoms);
    };
    const std::uint32_t n = 1 + below(4);
    for (std::uint32_t i = 0; i < n; ++i) {
      switch (below(8)) {
        case 0:
        case 1: {
          std::string s(1 + below(5), static_cast<char>('a' + below(26)));
          if (chance(20)) s += "é";
          // Length counts characters, not bytes: "é" is two bytes in UTF-8, so "aaé" has size 4
          // and length 3.
          const auto len = static_cast<std::uint32_t>(s.size() - (s.ends_with("é") ? 1 : 0));
          add(p.text, ListOp{RawListInsertText{s, len, below(30)}}, len);
          break;
        }
        case 2:
          // The sign of the length gives the direction; either way the op takes two counters.
          add(p.text,
              ListOp{DeleteSpanWithId{{p.id, static_cast<Counter>(below(5))},
                                      {1 + below(10), chance(50) ? 2 : -2}}},
              2);
          break;
        case 3:
          // The start is 0 to 4 and the end 6 to 10, so the range is never empty.
          add(p.text, ListOp{StyleStart{below(5), 6 + below(5), "bold", VeskValue::Bool(true), 4}},
              1);
          add(p.text, ListOp{StyleEnd{}}, 1);
          break;
        case 4: {
          std::vector<VeskValue> values{VeskValue::I64(below(100))};
          // A child container is named by the op that makes it. It is the second value, so with
          // `at` = 10 the number takes counter 10 and the container 11.
          if (chance(30))
            values.push_back(VeskValue::Container(
                ContainerID::new_normal({p.id, at + 1}, vesk_common::ContainerType::Map)));
          const std::size_t k = values.size();
          add(p.list, ListOp{RawListInsert{std::move(values), below(10)}}, k);
          break;
        }
        case 5:
          // With just two keys, peers often write the same one concurrently.
          add(p.map,
              MapSet{chance(50) ? "a" : "b",
                     chance(20) ? std::nullopt : std::optional(VeskValue::I64(below(9)))},
              1);
          break;
        case 6: {
          // Lamports rise with counters inside a change: start 20, lamport 50 and `at` 22 give 52.
          // This must precede `add`, which moves `at` on.
          elements_.push_back({{p.id, at}, {lamport + static_cast<Lamport>(at - start), p.id}});
          add(p.mlist, ListOp{RawListInsert{{VeskValue::String("x")}, below(5)}}, 1);
          break;
        }
        case 7: {
          // An op may name only elements whose insert this peer has. Those made earlier in this
          // same edit are left out as well, since they are not in the log before the commit.
          std::vector<IdLp> known;
          for (const Element& e : elements_)
            if (p.log.vv().includes_id(e.id)) known.push_back(e.idlp);
          if (known.empty()) break;
          const IdLp target = known[below(static_cast<std::uint32_t>(known.size()))];
          if (chance(50)) {
            add(p.mlist, ListOp{ListMove{below(5), target, below(5)}}, 1);
          } else {
            add(p.mlist, ListOp{ListSet{target, VeskValue::I64(below(9))}}, 1);
          }
          break;
        }
      }
    }
    // A style start closing one change and its end opening the next make
    // an end that refers to another change.
    if (chance(10)) {
      add(p.text, ListOp{StyleStart{0, 3, "em", VeskValue::Null(), 2}}, 1);
      p.commit(std::move(ops), below(3));
      p.commit({{p.text, ListOp{StyleEnd{}}}}, below(3));
      return;
    }
    // Every draw may have been a move or set with no known element, which adds nothing; one map op
    // then keeps the change from being empty.
    if (ops.empty()) ops.emplace_back(p.map, MapSet{"c", VeskValue::I64(1)});
    p.commit(std::move(ops), below(3));
  }

  void sync(OpLogPeer& from, OpLogPeer& to) {
    // Sends only what `to` lacks by its own version vector.
    auto r = to.import(from.export_from(to.log.vv()));
    ASSERT_TRUE(r) << r.error().message();
  }

  // The whole history of `source`, cut into pieces per peer, some sent
  // twice, in a random order and random batches.
  std::vector<std::vector<std::uint8_t>> shuffled_batches(const OpLogPeer& source) {
    std::vector<std::vector<std::uint8_t>> pieces;
    // Cuts follow counters alone, 1 to 12 at a time, and so may fall inside a change: 20 ops could
    // become [0, 7), [7, 19), [19, 20).
    for (const auto& [peer, end] : source.log.vv()) {
      Counter c = 0;
      while (c < end) {
        const Counter next = std::min<Counter>(end, c + 1 + static_cast<Counter>(below(12)));
        const IdSpan span{peer, {c, next}};
        pieces.push_back(source.export_spans(std::span(&span, 1)));
        if (chance(15)) pieces.push_back(pieces.back());
        c = next;
      }
    }
    // Swaps each place, from the last down, with a random one at or before it, so a piece may land
    // ahead of those it depends on.
    for (std::size_t i = pieces.size(); i > 1; --i) std::swap(pieces[i - 1], pieces[below(i)]);
    std::vector<std::vector<std::uint8_t>> batches;
    for (std::size_t i = 0; i < pieces.size();) {
      std::vector<std::uint8_t> batch;
      // A batch is one to four pieces laid end to end, which `import` has to read one after
      // another.
      for (std::size_t k = 1 + below(4); k > 0 && i < pieces.size(); --k, ++i)
        batch.insert(batch.end(), pieces[i].begin(), pieces[i].end());
      batches.push_back(std::move(batch));
    }
    return batches;
  }

 private:
  support::Xoshiro256PlusPlus rng_;
  std::vector<std::unique_ptr<OpLogPeer>> peers_;
  std::vector<Element> elements_;
};

class Convergence : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(Convergence, EveryOrderOfArrivalEndsWithTheSameHistory) {
  const std::uint64_t seed = GetParam();
  // Three to five peers: seed 3 gives 3, seed 1 gives 4, seed 2 gives 5.
  Network net(seed, 3 + seed % 3);
  for (int round = 0; round < 60; ++round) {
    OpLogPeer& p = net.peer(net.below(static_cast<std::uint32_t>(net.size())));
    net.edit(p);
    if (net.chance(25)) {
      const auto a = net.below(static_cast<std::uint32_t>(net.size()));
      const auto b = net.below(static_cast<std::uint32_t>(net.size()));
      if (a != b) net.sync(net.peer(a), net.peer(b));
    }
    // A fatal assertion in `sync` returns only from `sync`, so the loop has to ask for it here.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  // By its turn as sender, the last peer has received from all the others, and it then passes the
  // full history on to each of them.
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t a = 0; a < net.size(); ++a)
      for (std::size_t b = 0; b < net.size(); ++b)
        if (a != b) net.sync(net.peer(a), net.peer(b));

  const auto expected = history_lines(net.peer(0).log);
  ASSERT_FALSE(expected.empty());
  for (std::size_t i = 1; i < net.size(); ++i) {
    EXPECT_EQ(history_lines(net.peer(i).log), expected) << "peer " << i;
    EXPECT_EQ(net.peer(i).log.frontiers(), net.peer(0).log.frontiers());
  }

  bool parked = false;
  for (int order = 0; order < 3; ++order) {
    // This peer makes no edits, so its log holds nothing but what the batches bring.
    OpLogPeer fresh(9999);
    for (const auto& batch : net.shuffled_batches(net.peer(0))) {
      auto r = fresh.import(batch);
      ASSERT_TRUE(r) << r.error().message();
      parked = parked || r->pending.has_value();
    }
    // Once all pieces are in, each dependency has arrived and nothing may stay parked.
    EXPECT_TRUE(fresh.log.pending().empty());
    EXPECT_EQ(fresh.log.vv(), net.peer(0).log.vv());
    EXPECT_EQ(fresh.log.frontiers(), net.peer(0).log.frontiers());
    EXPECT_EQ(history_lines(fresh.log), expected) << "order " << order;
  }
  // Guards the test itself: if every batch had come in order, the parking of early changes would
  // have gone untried.
  EXPECT_TRUE(parked) << "no batch arrived before its dependencies";
}

INSTANTIATE_TEST_SUITE_P(Seeds, Convergence, ::testing::Values(1, 2, 3, 4, 5, 6));

}  // namespace
}  // namespace vesk_internal
