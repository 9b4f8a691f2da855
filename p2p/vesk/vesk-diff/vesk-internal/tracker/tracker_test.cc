// The CRDT tracker: concurrent inserts at one place fall into one order that
// never interleaves their characters, whatever order the ops are replayed
// in; versions move back and forth; ops replayed again are recognised.
#include "vesk-internal/tracker/tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/xoshiro.h"

namespace vesk_internal {
namespace {

using vesk_common::VeskError;

// One text op of a simulated peer: an insert of `text` or a delete of
// `len` characters at `pos` of the peer's text, made at version `deps`.
struct TextOp {
  IdFull id;
  VersionVector deps;
  std::size_t pos = 0;
  std::string text;
  std::size_t len = 0;  // delete
  ID target;            // delete
  bool reversed = false;
  std::uint32_t atoms() const {
    return text.empty() ? static_cast<std::uint32_t>(len) : static_cast<std::uint32_t>(text.size());
  }
};

// A history of text ops with a text store the trackers' chunks point into.
class TextHistory {
 public:
  std::vector<TextOp> ops;
  std::string store;

  // The text a tracker shows at its current version.
  std::string text(const Tracker& t) const {
    std::string out;
    for (const FugueSpan& s : t.rope().spans()) {
      if (!s.status.is_activated()) continue;
      const RichtextChunk::Value v = s.content.value();
      if (const auto* r = std::get_if<RichtextChunk::Text>(&v))
        out += store.substr(r->start, r->end - r->start);
    }
    return out;
  }

  // Replays ops[i] into a tracker that has seen its dependencies.
  void apply(Tracker& t, const TextOp& op) {
    t._checkout(op.deps, false);
    apply_here(t, op);
  }

  // The same where the tracker applies ops now.
  void apply_here(Tracker& t, const TextOp& op) {
    if (!op.text.empty()) {
      const auto start = chunk_of_.at(op.id.id());
      ASSERT_TRUE(
          t.insert(op.id, op.pos,
                   RichtextChunk::text(start, start + static_cast<std::uint32_t>(op.text.size()))));
    } else {
      ASSERT_TRUE(t.delete_(op.id.id(), op.target, op.pos, op.len, op.reversed));
    }
  }

  // A tracker that replays the given ops in that order, checked out at
  // their union.
  Tracker replay(const std::vector<std::size_t>& order) {
    Tracker t = Tracker::new_with_unknown();
    VersionVector all;
    for (std::size_t i : order) {
      apply(t, ops[i]);
      all.extend_to_include_vv(version_after(ops[i]));
    }
    t._checkout(all, false);
    return t;
  }

  VersionVector version_after(const TextOp& op) const {
    VersionVector v = op.deps;
    v.insert(op.id.peer, op.id.counter + static_cast<Counter>(op.atoms()));
    return v;
  }

  // The peer's text at `at`, replaying what it knows.
  std::string text_at(const VersionVector& at) {
    std::vector<std::size_t> known;
    for (std::size_t i = 0; i < ops.size(); ++i)
      if (at.includes_id(ops[i].id.id())) known.push_back(i);
    Tracker t = replay(known);
    t._checkout(at, false);
    return text(t);
  }

  // The text an edit script turns `before` into, inserts read from the
  // store.
  std::string after_script(const std::string& before, const std::vector<CrdtRopeDelta>& script) const {
    std::string out;
    std::size_t at = 0;
    for (const CrdtRopeDelta& d : script) {
      if (d.kind == CrdtRopeDelta::Kind::Retain) {
        out += before.substr(at, d.len);
        at += d.len;
      } else if (d.kind == CrdtRopeDelta::Kind::Delete) {
        at += d.len;
      } else {
        const auto r = std::get<RichtextChunk::Text>(d.chunk.value());
        out += store.substr(r.start, r.end - r.start);
      }
    }
    return out + before.substr(std::min(at, before.size()));
  }

  // An insert by `peer` at `pos` of its text at `deps`.
  VersionVector insert(PeerID peer, const VersionVector& deps, std::size_t pos, std::string s) {
    TextOp op = next(peer, deps);
    op.pos = pos;
    chunk_of_[op.id.id()] = static_cast<std::uint32_t>(store.size());
    store += s;
    op.text = std::move(s);
    ops.push_back(op);
    return version_after(op);
  }

  // A delete by `peer` of up to `len` characters from `pos`, naming the
  // element ids found there: one run of them, as an edit's delete names.
  VersionVector remove(PeerID peer, const VersionVector& deps, std::size_t pos, std::size_t len,
                       bool reversed) {
    TextOp op = next(peer, deps);
    std::vector<std::size_t> known;
    for (std::size_t i = 0; i < ops.size(); ++i)
      if (deps.includes_id(ops[i].id.id())) known.push_back(i);
    Tracker t = replay(known);
    t._checkout(deps, false);
    const auto run = t.rope().active_real_span_at(pos);
    op.target = run->first;
    op.pos = pos;
    op.len = std::min(len, run->second);
    op.reversed = reversed;
    ops.push_back(op);
    return version_after(op);
  }

  // Types `s` one character at a time, at `pos` going forward, or always
  // at `pos` (so the text reads backwards) when `backwards`.
  VersionVector type(PeerID peer, VersionVector at, std::size_t pos, const std::string& s,
                     bool backwards = false) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const std::size_t k = backwards ? s.size() - 1 - i : i;
      at = insert(peer, at, backwards ? pos : pos + i, s.substr(k, 1));
    }
    return at;
  }

 private:
  TextOp next(PeerID peer, const VersionVector& deps) {
    TextOp op;
    Lamport lamport = 0;
    Counter counter = deps.get(peer).value_or(0);
    for (const TextOp& o : ops) {
      if (deps.includes_id(o.id.id())) lamport = std::max(lamport, o.id.lamport + o.atoms());
      if (o.id.peer == peer)
        counter = std::max(counter, o.id.counter + static_cast<Counter>(o.atoms()));
    }
    op.id = {peer, lamport, counter};
    op.deps = deps;
    return op;
  }

  std::map<ID, std::uint32_t> chunk_of_;
};

// Every order of the ops that keeps each op after its dependencies (up to
// `limit` of them), by swapping neighbours where allowed.
std::vector<std::vector<std::size_t>> causal_orders(const TextHistory& h, std::uint64_t seed,
                                                    int count) {
  std::vector<std::vector<std::size_t>> out;
  auto rng = support::Xoshiro256PlusPlus::seed_from_u64(seed);
  for (int n = 0; n < count; ++n) {
    std::vector<std::size_t> order;
    std::vector<bool> done(h.ops.size());
    VersionVector have;
    while (order.size() < h.ops.size()) {
      std::vector<std::size_t> ready;
      for (std::size_t i = 0; i < h.ops.size(); ++i) {
        if (done[i]) continue;
        const TextOp& op = h.ops[i];
        bool ok = op.id.counter == have.get(op.id.peer).value_or(0);
        for (const auto& [p, c] : op.deps) ok = ok && have.get(p).value_or(0) >= c;
        if (ok) ready.push_back(i);
      }
      const std::size_t pick = ready[rng.next_u32() % ready.size()];
      done[pick] = true;
      order.push_back(pick);
      have.extend_to_include_vv(h.version_after(h.ops[pick]));
    }
    out.push_back(std::move(order));
  }
  return out;
}

// One random edit by one of `peers` (peer ids 100 + its index) at the
// version it is at: a delete of up to three characters or an insert of up
// to three; which peer it was.
std::size_t random_edit(TextHistory& h, std::vector<VersionVector>& peers, support::Xoshiro256PlusPlus& rng) {
  const std::size_t p = rng.next_u32() % peers.size();
  const std::string now = h.text_at(peers[p]);
  if (!now.empty() && rng.next_u32() % 3 == 0) {
    const std::size_t pos = rng.next_u32() % now.size();
    const std::size_t len = 1 + rng.next_u32() % std::min<std::size_t>(3, now.size() - pos);
    peers[p] = h.remove(100 + p, peers[p], pos, len, rng.next_u32() % 2 == 0);
  } else {
    std::string s(1 + rng.next_u32() % 3, static_cast<char>('a' + rng.next_u32() % 26));
    peers[p] = h.insert(100 + p, peers[p], rng.next_u32() % (now.size() + 1), s);
  }
  return p;
}

std::string merged(TextHistory& h, std::uint64_t seed = 1) {
  std::string first;
  for (const auto& order : causal_orders(h, seed, 6)) {
    const std::string text = h.text(h.replay(order));
    if (first.empty()) first = text;
    EXPECT_EQ(text, first) << "the replay order changed the text";
  }
  return first;
}

TEST(Tracker, ConcurrentInsertsAtOnePlaceNeverInterleave) {
  struct Case {
    const char* name;
    std::function<void(TextHistory&)> make;
    std::vector<std::string> allowed;
  };
  const VersionVector empty;
  const std::vector<Case> cases = {
      {"two peers type forwards at the start",
       [&](TextHistory& h) {
         h.type(1, empty, 0, "abc");
         h.type(2, empty, 0, "xyz");
       },
       {"abcxyz"}},
      {"two peers type backwards at the start",
       [&](TextHistory& h) {
         h.type(1, empty, 0, "abc", true);
         h.type(2, empty, 0, "xyz", true);
       },
       {"abcxyz", "xyzabc"}},
      {"one forwards, one backwards",
       [&](TextHistory& h) {
         h.type(1, empty, 0, "abc");
         h.type(2, empty, 0, "xyz", true);
       },
       {"abcxyz", "xyzabc"}},
      {"between two characters of a shared text",
       [&](TextHistory& h) {
         const VersionVector base = h.type(9, empty, 0, "AB");
         h.type(1, base, 1, "abc");
         h.type(2, base, 1, "xyz");
       },
       {"AabcxyzB"}},
      {"three peers at the end of a shared text",
       [&](TextHistory& h) {
         const VersionVector base = h.insert(9, empty, 0, "AB");
         h.type(3, base, 2, "pq");
         h.type(1, base, 2, "ab");
         h.type(2, base, 2, "xy");
       },
       {"ABabxypq"}},
      {"words typed in pieces",
       [&](TextHistory& h) {
         VersionVector a = h.insert(1, empty, 0, "hello");
         a = h.insert(1, a, 5, " world");
         VersionVector b = h.insert(2, empty, 0, "good");
         b = h.insert(2, b, 4, " day");
       },
       {"hello worldgood day"}},
      {"a peer continues after seeing the other's first word",
       [&](TextHistory& h) {
         const VersionVector a = h.type(1, empty, 0, "ab");
         const VersionVector b = h.type(2, empty, 0, "xy");
         VersionVector both = a;
         both.extend_to_include_vv(b);
         h.type(1, both, 2, "cd");  // right after its own "ab"
       },
       {"abcdxy"}},
  };
  for (const auto& c : cases) {
    TextHistory h;
    c.make(h);
    const std::string text = merged(h);
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), text), c.allowed.end())
        << c.name << ": " << text;
  }
}

// Peers type runs concurrently at one place of a shared text, each forwards
// or backwards; every run stays whole in the merged text.
TEST(Tracker, ConcurrentRunsStayWhole) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    auto rng = support::Xoshiro256PlusPlus::seed_from_u64(seed);
    TextHistory h;
    const VersionVector base = h.type(50, {}, 0, "()");
    const std::size_t peers = 2 + rng.next_u32() % 3;
    std::vector<std::string> runs;
    for (std::size_t p = 0; p < peers; ++p) {
      std::string run(2 + rng.next_u32() % 4, ' ');
      for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<char>('a' + 5 * p + i % 5);
      h.type(10 + rng.next_u32() % 20 * 7 + p, base, 1, run, rng.next_u32() % 2 == 0);
      runs.push_back(run);
    }
    const std::string text = merged(h, seed);
    ASSERT_EQ(text.front(), '(') << text;
    ASSERT_EQ(text.back(), ')') << text;
    for (const std::string& run : runs)
      EXPECT_NE(text.find(run), std::string::npos) << "seed " << seed << ": " << text;
  }
}

TEST(Tracker, ADiffBetweenVersionsTurnsOneIntoTheOther) {
  TextHistory h;
  const VersionVector empty;
  VersionVector a = h.type(1, empty, 0, "hello");
  VersionVector b = h.type(2, empty, 0, "world");
  a = h.remove(1, a, 1, 3, false);  // "ho"
  b = h.remove(2, b, 3, 2, true);   // "wor"
  VersionVector both = a;
  both.extend_to_include_vv(b);
  Tracker t = h.replay({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  for (const auto& [from, to] : std::vector<std::pair<VersionVector, VersionVector>>{
           {a, b}, {b, a}, {empty, both}, {both, empty}, {a, both}, {both, b}}) {
    t._checkout(from, false);
    const std::string before = h.text(t);
    t._checkout(to, true);
    auto script = t.rope().get_diff();
    ASSERT_TRUE(script);
    const std::string out = h.after_script(before, *script);
    t._checkout(to, false);
    EXPECT_EQ(out, h.text(t));
    EXPECT_EQ(out, h.text_at(to));
    // The same in one call, from wherever the tracker is: at `to` (one
    // pass, each touched span keeping where it was), or elsewhere.
    for (const VersionVector& at : {to, from, empty, both}) {
      t._checkout(at, false);
      t.checkout_for_diff(from, to);
      EXPECT_EQ(t.status_vv(), from);
      EXPECT_EQ(h.text(t), before);
      auto one_call = t.rope().get_diff();
      ASSERT_TRUE(one_call);
      EXPECT_EQ(h.after_script(before, *one_call), out);
    }
  }
}

TEST(Tracker, RandomConcurrentEditsAgreeInEveryReplayOrder) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    auto rng = support::Xoshiro256PlusPlus::seed_from_u64(seed);
    TextHistory h;
    std::vector<VersionVector> peers(3);
    for (int step = 0; step < 40; ++step) {
      const std::size_t p = random_edit(h, peers, rng);
      if (rng.next_u32() % 4 == 0) {
        const std::size_t q = rng.next_u32() % peers.size();
        peers[q].extend_to_include_vv(peers[p]);
      }
    }
    const std::string text = merged(h, seed);
    // Fed op by op, and rebuilt from all ops at once, a tracker shows the
    // same text at every peer's version.
    std::vector<std::size_t> all(h.ops.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    Tracker rebuilt = h.replay(all);
    EXPECT_EQ(h.text(rebuilt), text);
    for (const VersionVector& v : peers) {
      rebuilt._checkout(v, false);
      EXPECT_EQ(h.text(rebuilt), h.text_at(v)) << "seed " << seed;
    }
  }
}

// Every element of a tracker in document order, with its origins and its
// live flags in the current and the anchor status.
struct ElementView {
  ID id;
  std::optional<ID> left, right;
  bool live = false, anchor_live = false, future = false;
  friend bool operator==(const ElementView&, const ElementView&) = default;
};

std::vector<ElementView> elements(const Tracker& t) {
  std::vector<ElementView> out;
  for (const FugueSpan& s : t.rope().spans()) {
    if (s.id.peer == kPlaceholderPeer) continue;
    for (std::size_t k = 0; k < s.rle_len(); ++k) {
      const ID id{s.id.peer, s.id.counter + static_cast<Counter>(k)};
      out.push_back({id, k == 0 ? id_of(s.origin_left) : std::optional(id.inc(-1)), id_of(s.origin_right),
                     s.status.is_activated(), s.anchor.is_activated(), s.status.future});
    }
  }
  return out;
}

// Ops applied where the tracker was last left (an import's tracker at the
// union of all it holds, or at some older version), each at its own
// version by `checkout_in_run`, place their content as ops applied after
// a checkout to that version do, and the tracker shows the same at every
// version; the anchor's status is the status at its version.
TEST(Tracker, OpsAppliedAtTheirOwnVersionFromAnotherAgreeWithACheckoutThere) {
  int anchored = 0;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    auto rng = support::Xoshiro256PlusPlus::seed_from_u64(seed);
    TextHistory h;
    std::vector<VersionVector> peers(2 + seed % 3);
    const VersionVector base = h.type(7, {}, 0, "base");
    for (VersionVector& v : peers) v = base;
    for (int step = 0; step < 40; ++step) {
      const std::size_t p = random_edit(h, peers, rng);
      if (rng.next_u32() % 5 == 0) peers[rng.next_u32() % peers.size()].extend_to_include_vv(peers[p]);
    }
    for (const auto& order : causal_orders(h, seed, 2)) {
      Tracker old_way = Tracker::new_with_unknown();
      Tracker t = Tracker::new_with_unknown();
      VersionVector everything;
      for (const TextOp& op : h.ops) everything.extend_to_include_vv(h.version_after(op));
      VersionVector all;
      std::vector<VersionVector> seen{VersionVector()};
      std::uint64_t run = 0;
      std::optional<VersionVector> after_last;
      for (const std::size_t i : order) {
        const TextOp& op = h.ops[i];
        h.apply(old_way, op);
        if (rng.next_u32() % 8 == 0) {
          // Recorded after a checkout, where the anchor may have gone to a
          // version that holds the op.
          t.checkout_in_run(everything, ++run);
          h.apply(t, op);
        } else if (!(after_last && *after_last == op.deps && rng.next_u32() % 2 == 0)) {
          // One op after another of a run goes on where the last left off.
          switch (rng.next_u32() % 4) {
            case 0: t._checkout(all, false); break;
            case 1: t._checkout(seen[rng.next_u32() % seen.size()], false); break;
            default: break;
          }
          t.checkout_in_run(op.deps, ++run);
          if (t.at_anchor()) ++anchored;
          h.apply_here(t, op);
        } else {
          h.apply_here(t, op);
        }
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        after_last = h.version_after(op);
        all.extend_to_include_vv(*after_last);
        seen.push_back(*after_last);
      }
      SCOPED_TRACE(::testing::Message() << "seed " << seed);
      // The anchor holds the status of its version.
      const VersionVector anchor = t.anchor_vv();
      old_way._checkout(anchor, false);
      const auto at_anchor = elements(old_way);
      const auto mine = elements(t);
      ASSERT_EQ(mine.size(), at_anchor.size());
      for (std::size_t k = 0; k < mine.size(); ++k) {
        EXPECT_EQ(mine[k].id, at_anchor[k].id);
        EXPECT_EQ(mine[k].left, at_anchor[k].left);
        EXPECT_EQ(mine[k].right, at_anchor[k].right);
        EXPECT_EQ(mine[k].anchor_live, at_anchor[k].live) << fmt::format("{}", mine[k].id);
      }
      for (const VersionVector& v : {all, seen[seen.size() / 2], base, peers[0]}) {
        old_way._checkout(v, false);
        t._checkout(v, false);
        EXPECT_EQ(h.text(t), h.text(old_way));
        EXPECT_EQ(h.text(t), h.text_at(v));
        auto a = elements(t), b = elements(old_way);
        for (auto* e : {&a, &b})
          for (ElementView& x : *e) x.anchor_live = false;
        EXPECT_EQ(a, b);
      }
      EXPECT_EQ(t.recorded_vv(), old_way.recorded_vv());
    }
  }
  // Many ops were applied at the anchor (not those whose version the
  // current status was at already: they are applied there).
  EXPECT_GT(anchored, 400);
}

// A tracker at the union of many messages made at one base version,
// marked there, then taking more of them (inserts, deletes, a message of
// two ops) at the base: from the mark it writes the edit script a checkout
// to the mark and one to where the ops took it write, and goes on to a
// checkout to either; a checkout that moves it in between forgets the
// mark.
TEST(Tracker, TheScriptFromAMarkIsTheScriptBetweenCheckouts) {
  TextHistory h;
  const VersionVector base = h.type(7, {}, 0, "shared line");
  for (PeerID p = 100; p < 130; ++p) {
    if (p % 4 == 0) {
      h.remove(p, base, p % 9, 1 + p % 2, p % 8 == 0);
    } else {
      const VersionVector after = h.insert(p, base, p % 11, std::string(1, static_cast<char>('a' + p % 26)));
      if (p % 5 == 0) h.insert(p, after, p % 11 + 1, "+");
    }
  }
  std::vector<std::size_t> held, later;
  for (std::size_t i = 0; i < h.ops.size(); ++i) (h.ops[i].id.peer < 120 ? held : later).push_back(i);
  VersionVector from, to;
  const auto marked = [&] {
    Tracker t = h.replay(held);
    from = to = t.status_vv();
    t.mark_status();
    std::uint64_t run = 0;
    std::optional<VersionVector> after_last;
    for (const std::size_t i : later) {
      const TextOp& op = h.ops[i];
      if (!(after_last && *after_last == op.deps)) t.checkout_in_run(op.deps, ++run);
      EXPECT_TRUE(t.at_anchor());
      h.apply_here(t, op);
      after_last = h.version_after(op);
      to.extend_to_include_vv(*after_last);
    }
    return t;
  };
  Tracker t = marked();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string before = h.text_at(from);
  ASSERT_TRUE(t.diff_from_mark());
  EXPECT_EQ(t.status_vv(), from);
  EXPECT_EQ(h.text(t), before);
  auto script = t.rope().get_diff();
  ASSERT_TRUE(script);
  EXPECT_EQ(h.after_script(before, *script), h.text_at(to));
  EXPECT_FALSE(t.diff_from_mark());
  // A checkout to the mark keeps what the ops did for the next, which goes
  // where they went by them alone.
  t._checkout(from, false);
  t._checkout(to, false);
  EXPECT_EQ(h.text(t), h.text_at(to));
  EXPECT_EQ(t.status_vv(), to);

  // Where the ops went but for a peer they did not move, or one they did:
  // an ordinary checkout, the versions told apart whatever their prints.
  for (const PeerID gone : {PeerID{101}, PeerID{121}}) {
    VersionVector v = to;
    v.remove(gone);
    Tracker w = marked();
    ASSERT_TRUE(w.diff_from_mark());
    w._checkout(v, false);
    EXPECT_EQ(h.text(w), h.text_at(v)) << "without peer " << gone;
  }

  // Elsewhere, or after the status moved, an ordinary checkout.
  Tracker u = marked();
  ASSERT_TRUE(u.diff_from_mark());
  u._checkout(base, false);
  EXPECT_EQ(h.text(u), h.text_at(base));
  u._checkout(to, false);
  EXPECT_EQ(h.text(u), h.text_at(to));
  u.mark_status();
  u._checkout(from, false);
  EXPECT_FALSE(u.diff_from_mark());
}

// A merge's replay from the common base (here the empty version, which a
// new tracker stands at): one peer's run, then the other's. The first
// starts where the tracker is and is applied there, leaving the anchor at
// the base, so the second is applied at the anchor without taking the
// first one's ops back out; every version shows its text.
TEST(Tracker, TheSecondRunFromTheBaseIsAppliedAtTheAnchorLeftThere) {
  TextHistory h;
  const VersionVector base;
  const VersionVector mine = h.type(100, base, 0, "mine");
  const std::size_t at_mine = h.ops.size();
  VersionVector theirs = h.type(200, base, 0, "theirs");
  theirs = h.remove(200, theirs, 1, 2, false);
  Tracker t = Tracker::new_with_unknown();
  std::uint64_t run = 0;
  for (std::size_t i = 0; i < h.ops.size(); ++i) {
    const TextOp& op = h.ops[i];
    if (i == 0 || i == at_mine) {
      t.checkout_in_run(op.deps, ++run);
      EXPECT_EQ(t.at_anchor(), i == at_mine);
      if (i == at_mine) {
        EXPECT_EQ(t.anchor_vv(), base);
      }
    }
    h.apply_here(t, op);
  }
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  VersionVector both = mine;
  both.extend_to_include_vv(theirs);
  EXPECT_EQ(t.status_vv(), both);
  EXPECT_EQ(h.text(t), h.text_at(both));
  for (const VersionVector& v : {mine, theirs, base, both}) {
    t._checkout(v, false);
    EXPECT_EQ(h.text(t), h.text_at(v));
  }
}

TEST(Tracker, OpsReplayedAgainOnlyFlipStatuses) {
  TextHistory h;
  const VersionVector empty;
  const VersionVector v = h.insert(1, empty, 0, "abcde");
  Tracker t = h.replay({0});
  const auto spans = t.rope().spans().size();
  h.apply(t, h.ops[0]);
  EXPECT_EQ(t.rope().spans().size(), spans);
  EXPECT_EQ(h.text(t), "abcde");

  // The first two characters recorded, the op of five replayed: three more.
  Tracker part = Tracker::new_with_unknown();
  ASSERT_TRUE(part.insert({1, 0, 0}, 0, RichtextChunk::text(0, 2)));
  part._checkout(empty, false);
  ASSERT_TRUE(part.insert({1, 0, 0}, 0, RichtextChunk::text(0, 5)));
  EXPECT_EQ(h.text(part), "abcde");
  EXPECT_EQ(part.recorded_vv(), v);

  // Back to the empty version every span is future again.
  t._checkout(empty, false);
  for (const FugueSpan& s : t.rope().spans()) {
    if (s.id.peer != kPlaceholderPeer) {
      EXPECT_TRUE(s.status.future);
    }
  }
  // A checkout to the same version marks nothing.
  t._checkout(empty, true);
  auto script = t.rope().get_diff();
  ASSERT_TRUE(script);
  EXPECT_TRUE(script->empty());
}

TEST(Tracker, DeletesOfPlaceholderContentAndMoves) {
  Tracker t = Tracker::new_with_unknown();
  ASSERT_TRUE(t.delete_({1, 0}, {7, 3}, 2, 2, false));
  EXPECT_TRUE(t.deleted_unknown());
  // The deleted placeholder elements learnt their ids; retreating the
  // delete brings them back as inserts of those ids.
  t._checkout({}, true);
  auto script = t.rope().get_diff();
  ASSERT_TRUE(script);
  ASSERT_EQ(script->size(), 2u);
  EXPECT_EQ((*script)[0].debug(), "Retain(2)");
  EXPECT_EQ((*script)[1].id, (ID{7, 3}));
  EXPECT_FALSE((*script)[1].lamport);

  Tracker m = Tracker::new_with_unknown();
  ASSERT_TRUE(m.insert({1, 0, 0}, 0, RichtextChunk::text(0, 3)));
  ASSERT_TRUE(m.move_item({2, 3, 0}, {1, 0}, 0, 2));
  EXPECT_FALSE(m.deleted_unknown());
  ASSERT_TRUE(m.move_item({2, 4, 1}, {kPlaceholderPeer, 9}, 5, 0));
  EXPECT_TRUE(m.deleted_unknown());
  m._checkout(VersionVector{{1, 3}}, false);  // both moves undone
  EXPECT_EQ(m.rope().active_real_span_at(0)->first, (ID{1, 0}));
  m._checkout(VersionVector{{1, 3}, {2, 1}}, false);
  EXPECT_EQ(m.rope().active_real_span_at(0)->first, (ID{1, 1}));
  EXPECT_EQ(m.rope().active_real_span_at(2)->first, (ID{2, 0}));
}

TEST(Tracker, ThePlaceholderPeerAndPositionsBeyondTheTextAreRefused) {
  Tracker t = Tracker::new_with_unknown();
  const IdFull placeholder{kPlaceholderPeer, 0, 0};
  auto r = t.insert(placeholder, 0, RichtextChunk::text(0, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VeskError::Kind::InvalidPeerID);
  EXPECT_EQ(t.delete_({kPlaceholderPeer, 0}, {1, 0}, 0, 1, false).error().kind(),
            VeskError::Kind::InvalidPeerID);
  EXPECT_EQ(t.move_item(placeholder, {1, 0}, 0, 0).error().kind(), VeskError::Kind::InvalidPeerID);
  EXPECT_EQ(t.rope().len(), Tracker::kUnknownLen);

  // Deleting all content leaves no room for an op that names more.
  ASSERT_TRUE(t.delete_({1, 0}, {1, 0}, 0, Tracker::kUnknownLen, false));
  EXPECT_EQ(t.insert({2, 0, 0}, 1, RichtextChunk::text(0, 1)).error().kind(),
            VeskError::Kind::OutOfBound);
  EXPECT_EQ(t.delete_({2, 0}, {1, 0}, 0, 1, false).error().kind(), VeskError::Kind::OutOfBound);
  EXPECT_EQ(t.move_item({2, 0, 0}, {1, 0}, 0, 0).error().kind(), VeskError::Kind::OutOfBound);
  ASSERT_TRUE(t.insert({2, 0, 0}, 0, RichtextChunk::text(0, 1)));
}

}  // namespace
}  // namespace vesk_internal
