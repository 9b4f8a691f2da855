// Peers make random concurrent edits and exchange updates; then the whole
// history is cut into pieces that arrive in random orders and batches at
// fresh logs, which park what comes before its dependencies. Every log must
// end with the same changes and causal graph.
//
// The same with document states: peers edit every container kind at
// places their own state shows, each state follows its log through the
// diff calculator after every change and import, and every state ends
// equal to the others and to a replay of the whole history from nothing;
// between two random versions the diff turns one state into the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "support/xoshiro.h"
#include "vesk-internal/diff/testing/state_peer.h"
#include "vesk-internal/oplog/testing/oplog_peer.h"

namespace vesk_internal {
namespace {

using testing::history_lines;
using testing::OpLogPeer;
using vesk_common::IdLp;
using vesk_common::VeskValue;

// An insert into the movable list, under both of its names: `id` tells whether a peer's log
// already holds it, `idlp` is how a later move or set names the element.
struct Element {
  ID id;
  IdLp idlp;
};

// Peers that keep a log and no state, so edits pick places blindly. One generator feeds every
// choice, so a seed fixes the whole run; an added, dropped or reordered draw shifts the choices
// after it.
class Network {
 public:
  Network(std::uint64_t seed, std::size_t peers)
      : rng_(support::Xoshiro256PlusPlus::seed_from_u64(seed)) {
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
    // The counter and the lamport that the first op of this change will get. Both are read before
    // the commit because values and elements are named by them.
    const Counter start = p.log.vv().get(p.id).value_or(0);
    const Lamport lamport = p.log.dag().frontiers_to_next_lamport(p.log.frontiers());
    Counter at = start;
    // Counts the atoms of each op, so `at` stays the counter of the next one: from 10, a text of
    // three characters moves it to 13. A wrong count would give child containers, style anchors
    // and elements ids that belong to other ops.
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
          // The length in characters: é takes two bytes in UTF-8, so "aaé" has size 4 and length
          // 3. Atoms are counted by characters too.
          const auto len = static_cast<std::uint32_t>(s.size() - (s.ends_with("é") ? 1 : 0));
          add(p.text, ListOp{RawListInsertText{s, len, below(30)}}, len);
          break;
        }
        case 2: {
          // Any ids but a style's start anchor: no edit removes one, and
          // the import refuses it.
          const auto c = static_cast<Counter>(below(5));
          // The deletion names two ids, c and c + 1, so both are looked up; when either is a start
          // anchor, an insert of one character takes its place.
          if (style_starts_.contains(ID{p.id, c}) || style_starts_.contains(ID{p.id, c + 1})) {
            add(p.text, ListOp{RawListInsertText{"z", 1, below(30)}}, 1);
            break;
          }
          add(p.text, ListOp{DeleteSpanWithId{{p.id, c}, {1 + below(10), chance(50) ? 2 : -2}}}, 2);
          break;
        }
        case 3:
          style_starts_.insert(ID{p.id, at});
          add(p.text, ListOp{StyleStart{below(5), 6 + below(5), "bold", VeskValue::Bool(true), 4}},
              1);
          add(p.text, ListOp{StyleEnd{}}, 1);
          break;
        case 4: {
          // A child container's id is that of the atom that inserts it: the number takes `at` and
          // the container, second in the list, `at + 1`.
          std::vector<VeskValue> values{VeskValue::I64(below(100))};
          if (chance(30))
            values.push_back(VeskValue::Container(
                ContainerID::new_normal({p.id, at + 1}, vesk_common::ContainerType::Map)));
          // Taken before the call, since the values are moved out in one of its arguments.
          const std::size_t k = values.size();
          add(p.list, ListOp{RawListInsert{std::move(values), below(10)}}, k);
          break;
        }
        case 5:
          add(p.map,
              MapSet{chance(50) ? "a" : "b",
                     chance(20) ? std::nullopt : std::optional(VeskValue::I64(below(9)))},
              1);
          break;
        case 6: {
          // Lamports grow with the counters inside a change: with a first lamport of 20 and a
          // first counter of 7, the op at counter 9 has lamport 22. The element is listed for the
          // whole network from here on, though no log holds it before the commit.
          elements_.push_back({{p.id, at}, {lamport + static_cast<Lamport>(at - start), p.id}});
          add(p.mlist, ListOp{RawListInsert{{VeskValue::String("x")}, below(5)}}, 1);
          break;
        }
        case 7: {
          std::vector<IdLp> known;
          // Only elements whose insert this peer's log holds may be named, or the op would refer
          // to something outside its causal past. That also rules out elements inserted earlier in
          // this same change.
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
      style_starts_.insert(ID{p.id, at});
      add(p.text, ListOp{StyleStart{0, 3, "em", VeskValue::Null(), 2}}, 1);
      p.commit(std::move(ops), below(3));
      p.commit({{p.text, ListOp{StyleEnd{}}}}, below(3));
      return;
    }
    // With no op chosen, as when no element was known for a move, a map entry keeps the change
    // from being empty.
    if (ops.empty()) ops.emplace_back(p.map, MapSet{"c", VeskValue::I64(1)});
    p.commit(std::move(ops), below(3));
  }

  void sync(OpLogPeer& from, OpLogPeer& to) {
    // Only what `to` lacks is exported. A failed assertion here returns from this function alone,
    // so the test body has to look for the failure itself.
    auto r = to.import(from.export_from(to.log.vv()));
    ASSERT_TRUE(r) << r.error().message();
  }

  // The whole history of `source`, cut into pieces per peer, some sent
  // twice, in a random order and random batches.
  std::vector<std::vector<std::uint8_t>> shuffled_batches(const OpLogPeer& source) {
    std::vector<std::vector<std::uint8_t>> pieces;
    for (const auto& [peer, end] : source.log.vv()) {
      Counter c = 0;
      while (c < end) {
        // Pieces hold 1 to 12 counters and ends are exclusive: with end 20, c 15 and a draw of 9
        // the cut is min(20, 25) = 20. Cuts ignore the bounds of changes, so a change may arrive
        // in parts.
        const Counter next = std::min<Counter>(end, c + 1 + static_cast<Counter>(below(12)));
        const IdSpan span{peer, {c, next}};
        pieces.push_back(source.export_spans(std::span(&span, 1)));
        if (chance(15)) pieces.push_back(pieces.back());
        c = next;
      }
    }
    for (std::size_t i = pieces.size(); i > 1; --i) std::swap(pieces[i - 1], pieces[below(i)]);
    std::vector<std::vector<std::uint8_t>> batches;
    // The inner loop does the advancing. A batch is one to four exports joined end to end, which
    // the import takes as one input.
    for (std::size_t i = 0; i < pieces.size();) {
      std::vector<std::uint8_t> batch;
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
  // The style start anchors of all peers, kept because deletions must not name them.
  std::unordered_set<ID> style_starts_;
};

class Convergence : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(Convergence, EveryOrderOfArrivalEndsWithTheSameHistory) {
  const std::uint64_t seed = GetParam();
  Network net(seed, 3 + seed % 3);
  for (int round = 0; round < 60; ++round) {
    OpLogPeer& p = net.peer(net.below(static_cast<std::uint32_t>(net.size())));
    net.edit(p);
    if (net.chance(25)) {
      const auto a = net.below(static_cast<std::uint32_t>(net.size()));
      const auto b = net.below(static_cast<std::uint32_t>(net.size()));
      if (a != b) net.sync(net.peer(a), net.peer(b));
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  // After the first pass every peer has been sent every other's log, so the second runs imports
  // that bring nothing new and must change nothing.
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

  // Records that some import had to park changes; without such a case the run would say nothing
  // about parking.
  bool parked = false;
  for (int order = 0; order < 3; ++order) {
    OpLogPeer fresh(9999);
    for (const auto& batch : net.shuffled_batches(net.peer(0))) {
      auto r = fresh.import(batch);
      ASSERT_TRUE(r) << r.error().message();
      parked = parked || r->pending.has_value();
    }
    // The batches together hold the whole history, so whatever was parked must have found its
    // dependencies by now.
    EXPECT_TRUE(fresh.log.pending().empty());
    EXPECT_EQ(fresh.log.vv(), net.peer(0).log.vv());
    EXPECT_EQ(fresh.log.frontiers(), net.peer(0).log.frontiers());
    EXPECT_EQ(history_lines(fresh.log), expected) << "order " << order;
  }
  EXPECT_TRUE(parked) << "no batch arrived before its dependencies";
}

INSTANTIATE_TEST_SUITE_P(Seeds, Convergence, ::testing::Values(1, 2, 3, 4, 5, 6));

using testing::StatePeer;
using Ops = std::vector<std::pair<ContainerIdx, RawOpContent>>;

// A network whose peers keep states and edit where their states show.
class StateNetwork {
 public:
  StateNetwork(std::uint64_t seed, std::size_t peers)
      : rng_(support::Xoshiro256PlusPlus::seed_from_u64(seed)) {
    for (std::size_t i = 0; i < peers; ++i) {
      peers_.push_back(std::make_unique<StatePeer>(10 + i * 13 + (seed % 5)));
      using Imports = StatePeer::Imports;
      // Even and odd peers import in different ways, so one history runs through both and their
      // states are compared at the end.
      peers_.back()->imports = i % 2 == 0 ? Imports::Kept : Imports::Once;
    }
  }

  std::uint32_t below(std::size_t n) {
    return n == 0 ? 0 : static_cast<std::uint32_t>(rng_.next_u64() % n);
  }
  bool chance(std::uint32_t percent) { return below(100) < percent; }
  StatePeer& peer(std::size_t i) { return *peers_[i]; }
  std::size_t size() const { return peers_.size(); }

  // One local change of one to three ops, each at a place the peer's state
  // shows after the ops before it.
  void edit(StatePeer& p) {
    const std::uint32_t n = 1 + below(3);
    Ops ops;
    for (std::uint32_t i = 0; i < n; ++i) {
      // The ops already chosen are passed along because their atoms push the counter of this one.
      // An op dropped below is not counted, so it leaves no gap.
      Ops one = random_op(p, ops);
      if (one.empty()) continue;
      // Ops of one change are made against the state before the change, so
      // a change holds ops of different containers only.
      bool clash = false;
      for (const auto& [c, raw] : ops)
        for (const auto& [c2, raw2] : one) clash = clash || c == c2;
      if (clash) continue;
      for (auto& o : one) ops.push_back(std::move(o));
    }
    if (ops.empty()) ops.emplace_back(p.net.map, MapSet{"c", VeskValue::I64(below(5))});
    p.commit(std::move(ops), below(3));
  }

  void sync(StatePeer& from, StatePeer& to) {
    auto r = to.import(from.net.export_from(to.log().vv()));
    ASSERT_TRUE(r) << r.error().message();
  }

 private:
  State* state_of(StatePeer& p, ContainerIdx idx) {
    auto s = p.state.store().get_container(idx);
    return s ? *s : nullptr;
  }

  // The counter that the next op will get: a log end of 12 and a chosen text of three characters
  // give 15.
  Counter next_counter(StatePeer& p, const Ops& before) {
    Counter at = p.log().vv().get(p.net.id).value_or(0);
    for (const auto& [c, raw] : before) at += static_cast<Counter>(atoms(raw));
    return at;
  }

  // How many counters an op takes: one per inserted value or character and per deleted unit, and
  // one for the rest. The ids of new tree nodes and child containers rest on this.
  static std::size_t atoms(const RawOpContent& raw) {
    if (const auto* list = std::get_if<ListOp>(&raw)) {
      if (const auto* ins = std::get_if<RawListInsert>(list)) return ins->values.size();
      if (const auto* text = std::get_if<RawListInsertText>(list)) return text->unicode_len;
      if (const auto* del = std::get_if<DeleteSpanWithId>(list)) return del->span.len();
    }
    return 1;
  }

  FractionalIndex position() {
    return FractionalIndex::from_bytes({static_cast<std::uint8_t>(1 + below(250)), 0x80});
  }

  // Picks a kind by weight: of nine draws two each go to text, movable list and map, one each to
  // list, tree and counter. Kinds whose ops may contain their own id are given `at`.
  Ops random_op(StatePeer& p, const Ops& before) {
    const Counter at = next_counter(p, before);
    switch (below(9)) {
      case 0:
      case 1:
        return text_op(p);
      case 2:
        return list_op(p, at);
      case 3:
      case 4:
        return movable_list_op(p);
      case 5:
        return tree_op(p, at);
      case 6:
        return {{p.counter, RawCounter{static_cast<double>(below(7)) - 3.0}}};
      default:
        return map_op(p, at);
    }
  }

  Ops text_op(StatePeer& p) {
    State* s = state_of(p, p.net.text);
    // A stretch of characters with consecutive ids: `pos` is its place in the state, `id` its
    // first character.
    struct Run {
      std::size_t pos;
      ID id;
      std::size_t len;
    };
    std::vector<Run> runs;
    std::size_t len = 0;
    if (s && s->as_richtext()) {
      s->as_richtext()->for_each_elem([&](const RichtextStateChunk& c) {
        // Chunks that are not text make no run but still add to `len`, because op positions count
        // them.
        if (const TextChunk* t = c.as_text()) runs.push_back({len, t->id().id(), t->unicode_len()});
        len += c.rle_len();
      });
    }
    const std::uint32_t what = below(10);
    if (what < 5 || runs.empty()) {
      std::string text(1 + below(4), static_cast<char>('a' + below(26)));
      std::uint32_t chars = static_cast<std::uint32_t>(text.size());
      if (chance(20)) {
        text += "é";
        chars += 1;
      }
      return {{p.net.text, ListOp{RawListInsertText{text, chars, below(len + 1)}}}};
    }
    if (what < 8) {
      // A deletion stays inside one run because its span names consecutive ids. With a run at 4
      // whose first counter is 10, an offset of 2 and n = 3, it starts at id counter 12 and covers
      // places 6 to 8: {6, 3} forward, or {8, -3} from the far end, with the same first id in
      // both.
      const Run& r = runs[below(runs.size())];
      const std::size_t off = below(r.len);
      const std::size_t n = 1 + below(r.len - off);
      const ID start{r.id.peer, r.id.counter + static_cast<Counter>(off)};
      const auto pos = static_cast<std::int64_t>(r.pos + off);
      if (chance(50))
        return {{p.net.text, ListOp{DeleteSpanWithId{start, {pos, static_cast<std::int64_t>(n)}}}}};
      return {{p.net.text, ListOp{DeleteSpanWithId{
                               start, {pos + static_cast<std::int64_t>(n) - 1,
                                       -static_cast<std::int64_t>(n)}}}}};
    }
    if (len == 0) return {};
    const std::uint32_t a = below(len);
    const std::uint32_t b = a + 1 + below(len - a);
    static const char* keys[] = {"bold", "link", "comment"};
    return {{p.net.text, ListOp{StyleStart{a, b, keys[below(3)], VeskValue::I64(below(3)),
                                           static_cast<std::uint8_t>(below(2) ? 4 : 2)}}},
            {p.net.text, ListOp{StyleEnd{}}}};
  }

  Ops list_op(StatePeer& p, Counter at) {
    State* s = state_of(p, p.net.list);
    std::vector<IdFull> ids;
    if (s && s->as_list()) s->as_list()->for_each([&](const list_state::Elem& e) { ids.push_back(e.id); });
    if (ids.empty() || chance(60)) {
      std::vector<VeskValue> values{VeskValue::I64(below(100))};
      if (chance(30)) values.push_back(VeskValue::I64(below(100)));
      // The size before this push is the index the child will have, and so its offset from `at`:
      // after two numbers, the first at counter 30, its id has counter 32.
      if (chance(15))
        values.push_back(VeskValue::Container(ContainerID::new_normal(
            {p.net.id, at + static_cast<Counter>(values.size())}, ContainerType::Text)));
      return {{p.net.list, ListOp{RawListInsert{std::move(values), below(ids.size() + 1)}}}};
    }
    const std::size_t pos = below(ids.size());
    std::size_t n = 1;
    // Two items go in one deletion only if their ids follow each other on one peer, as a span
    // starts from one id and counts up.
    if (pos + 1 < ids.size() && ids[pos + 1].peer == ids[pos].peer &&
        ids[pos + 1].counter == ids[pos].counter + 1 && chance(50))
      n = 2;
    return {{p.net.list, ListOp{DeleteSpanWithId{ids[pos].id(),
                                                 {static_cast<std::int64_t>(pos),
                                                  static_cast<std::int64_t>(n)}}}}};
  }

  // The peer picks among the visible elements, as a user does; ops name
  // places by their index among all list items, the empty ones that
  // concurrent moves leave behind included, as the handler converts them.
  Ops movable_list_op(StatePeer& p) {
    State* s = state_of(p, p.net.mlist);
    struct Item {
      std::size_t slot;  // the op position
      ID id;             // the list item's
      IdLp elem;
    };
    std::vector<Item> items;
    std::size_t slots = 0;
    if (s && s->as_movable_list())
      s->as_movable_list()->for_each_item([&](const movable_list::ListItem& item) {
        // Every item takes a slot, but only those an element points to can be picked: with an
        // empty item between two visible ones, the visible slots are 0 and 2 and `slots` is 3.
        if (item.pointed_by) items.push_back({slots, item.id.id(), item.pointed_by->to_idlp()});
        ++slots;
      });
    const std::uint32_t what = below(10);
    if (items.empty() || what < 4) {
      // Before a visible element, or after all slots, trailing empty ones included.
      const std::size_t at = below(items.size() + 1);
      return {{p.net.mlist, ListOp{RawListInsert{{VeskValue::String(std::string(1, 'a' + below(26)))},
                                                 at == items.size() ? slots : items[at].slot}}}};
    }
    const std::size_t i = below(items.size());
    const Item& item = items[i];
    if (what < 6)
      return {{p.net.mlist, ListOp{DeleteSpanWithId{item.id, {static_cast<std::int64_t>(item.slot), 1}}}}};
    if (what < 8) {
      if (items.size() < 2) return {};
      std::uint32_t to = below(items.size());
      // `to` is the index among visible elements after the move, so staying put is turned into the
      // next index, wrapping round.
      if (to == i) to = static_cast<std::uint32_t>((i + 1) % items.size());
      // A move's destination counts the items left once its own is gone:
      // just before the element that ends up after it, or the end.
      std::size_t dest = slots - 1;
      // With four visible elements in slots 0 to 3, moving the first to index 2 puts it before
      // slot 3, which is 2 once its own slot is gone; moving the last to index 1 puts it before
      // slot 1, which does not shift.
      if (to + 1 < items.size()) {
        const std::size_t next = items[to < i ? to : to + 1].slot;
        dest = next > item.slot ? next - 1 : next;
      }
      return {{p.net.mlist, ListOp{ListMove{static_cast<std::uint32_t>(item.slot), item.elem,
                                            static_cast<std::uint32_t>(dest)}}}};
    }
    return {{p.net.mlist, ListOp{ListSet{item.elem, VeskValue::I64(below(9))}}}};
  }

  Ops tree_op(StatePeer& p, Counter at) {
    State* s = state_of(p, p.tree);
    std::vector<TreeID> alive;
    if (s && s->as_tree())
      for (const TreeNode& node : s->as_tree()->get_all_tree_nodes_under(TreeParentId::root()))
        alive.push_back(node.id);
    // No parent means the root. The draw does not look at the node being moved, so a move may name
    // that node or one below it.
    auto parent = [&]() -> std::optional<TreeID> {
      if (alive.empty() || chance(30)) return std::nullopt;
      return alive[below(alive.size())];
    };
    const std::uint32_t what = below(10);
    // A created node is named by the id of the op that creates it, which is why `at` must be
    // exact.
    if (alive.empty() || what < 5)
      return {{p.tree, std::make_shared<const TreeOp>(
                           TreeOp::create({p.net.id, at}, parent(), position()))}};
    const TreeID target = alive[below(alive.size())];
    if (what < 8)
      return {{p.tree, std::make_shared<const TreeOp>(TreeOp::move(target, parent(), position()))}};
    return {{p.tree, std::make_shared<const TreeOp>(TreeOp::remove(target))}};
  }

  Ops map_op(StatePeer& p, Counter at) {
    ContainerIdx target = p.net.map;
    std::vector<ContainerID> children;
    if (State* s = state_of(p, p.net.map); s && s->as_map())
      s->as_map()->for_each([&](const InternalString&, const MapValue& v) {
        // Only maps held directly by the peer's map are collected, and only that map gets new
        // ones, so nesting stops at one level.
        if (v.value)
          if (const ContainerID* c = v.value->as_container();
              c && c->container_type() == ContainerType::Map)
            children.push_back(*c);
      });
    if (!children.empty() && chance(40))
      target = p.net.arena.register_container(children[below(children.size())]);
    static const char* keys[] = {"a", "b", "c", "d", "e", "f"};
    const char* key = keys[below(6)];
    if (target == p.net.map && chance(15))
      return {{target, MapSet{key, VeskValue::Container(
                                       ContainerID::new_normal({p.net.id, at}, ContainerType::Map))}}};
    if (chance(15)) return {{target, MapSet{key, std::nullopt}}};
    return {{target, MapSet{key, VeskValue::I64(below(20))}}};
  }

  support::Xoshiro256PlusPlus rng_;
  std::vector<std::unique_ptr<StatePeer>> peers_;
};

// A version made of random changes of the history and their causal past.
VersionVector random_version(StateNetwork& net, const OpLog& log) {
  std::vector<ID> ids;
  // Each peer is left out or cut at a random op of its own; the conversion adds what those ops
  // depend on, so the result is closed under causality whatever mix is drawn.
  for (const auto& [peer, end] : log.vv())
    if (end > 0 && net.chance(60)) ids.push_back({peer, static_cast<Counter>(net.below(end))});
  auto vv = log.dag().try_frontiers_to_vv(Frontiers::from_ids(ids));
  // EXPECT rather than ASSERT, since a function that returns a value cannot use the latter.
  EXPECT_TRUE(vv && *vv);
  return vv && *vv ? **vv : VersionVector();
}

// A fresh peer of the given kind of import takes the batches in their
// order and ends at `source`'s version and lines.
void expect_fresh_peer_ends_as(StatePeer& source, const std::vector<std::vector<std::uint8_t>>& batches,
                               StatePeer::Imports imports) {
  SCOPED_TRACE(::testing::Message() << "imports " << static_cast<int>(imports));
  StatePeer fresh(9999);
  fresh.imports = imports;
  for (const auto& batch : batches) {
    auto r = fresh.import(batch);
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(fresh.log().vv(), source.log().vv());
  EXPECT_EQ(fresh.lines(), source.lines());
}

class StateConvergence : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(StateConvergence, EveryPeerAndEveryReplayEndsWithTheSameState) {
  const std::uint64_t seed = GetParam();
  StateNetwork net(seed, 3 + seed % 3);
  for (int round = 0; round < 50; ++round) {
    StatePeer& p = net.peer(net.below(net.size()));
    net.edit(p);
    if (net.chance(30)) {
      const auto a = net.below(net.size());
      const auto b = net.below(net.size());
      if (a != b) net.sync(net.peer(a), net.peer(b));
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t a = 0; a < net.size(); ++a)
      for (std::size_t b = 0; b < net.size(); ++b)
        if (a != b) net.sync(net.peer(a), net.peer(b));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  const auto expected = net.peer(0).lines();
  ASSERT_FALSE(expected.empty());
  for (std::size_t i = 1; i < net.size(); ++i) EXPECT_EQ(net.peer(i).lines(), expected) << "peer " << i;
  // A state built from the log alone, to catch peers that agree with each other but not with their
  // history.
  auto replay = testing::state_at(net.peer(0).log(), net.peer(0).log().vv());
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_EQ(testing::state_lines((*replay)->state, net.peer(0).log().arena()), expected);

  // The history again, in random pieces and batches, at a fresh peer of
  // each kind of import.
  Network pieces(seed, 1);
  // The helper network serves for its cutting and shuffling alone. All kinds of import get the
  // same batches, so a difference between them comes from the import.
  const auto batches = pieces.shuffled_batches(net.peer(0).net);
  for (const auto imports : {StatePeer::Imports::Kept, StatePeer::Imports::Once, StatePeer::Imports::Continuing})
    expect_fresh_peer_ends_as(net.peer(0), batches, imports);
}

// Many peers editing apart, their history then taken in small pieces in
// several random orders: a peer that goes on with its last import's
// trackers (most pieces are concurrent with what it holds) ends where a
// peer that takes each piece with a fresh calculator ends, and where the
// peers that made the history are.
TEST_P(StateConvergence, PiecesTakenInAnyOrderByAPeerThatKeepsItsTrackersEndTheSame) {
  const std::uint64_t seed = GetParam();
  StateNetwork net(seed + 200, 5);
  for (int round = 0; round < 80; ++round) {
    net.edit(net.peer(net.below(net.size())));
    // Syncs are rare so that long concurrent branches build up.
    if (net.chance(8)) {
      const auto a = net.below(net.size()), b = net.below(net.size());
      if (a != b) net.sync(net.peer(a), net.peer(b));
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  for (std::size_t i = 1; i < net.size(); ++i) net.sync(net.peer(i), net.peer(0));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Network pieces(seed, 1);
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(::testing::Message() << "order " << order);
    const auto batches = pieces.shuffled_batches(net.peer(0).net);
    for (const auto imports : {StatePeer::Imports::Once, StatePeer::Imports::Continuing})
      expect_fresh_peer_ends_as(net.peer(0), batches, imports);
  }
}

TEST_P(StateConvergence, TheDiffBetweenTwoVersionsTurnsOneStateIntoTheOther) {
  const std::uint64_t seed = GetParam();
  StateNetwork net(seed + 100, 3);
  for (int round = 0; round < 40; ++round) {
    net.edit(net.peer(net.below(net.size())));
    // Peers 1 and 2 send but never receive in this loop, so their edits stay concurrent while peer
    // 0 merges them; drawing peer 0 itself sends nothing new.
    if (net.chance(30)) net.sync(net.peer(net.below(3)), net.peer(0));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  for (std::size_t i = 1; i < net.size(); ++i) net.sync(net.peer(i), net.peer(0));
  const OpLog& log = net.peer(0).log();
  for (int pair = 0; pair < 6; ++pair) {
    // The two are drawn independently, so either may hold the other or they may be concurrent.
    const VersionVector a = random_version(net, log);
    const VersionVector b = random_version(net, log);
    auto at_a = testing::state_at(log, a);
    auto at_b = testing::state_at(log, b);
    ASSERT_TRUE(at_a && at_b);
    const auto lines_a = testing::state_lines((*at_a)->state, log.arena());
    const auto lines_b = testing::state_lines((*at_b)->state, log.arena());
    for (const bool persist : {false, true}) {
      DiffCalculator calc(persist ? DiffCalculatorRetainMode::Persist
                                  : DiffCalculatorRetainMode::Once);
      // A state of its own for each retain mode, as the diff is applied in place.
      auto moved = testing::state_at(log, a);
      ASSERT_TRUE(moved);
      auto r = testing::apply_diff_between((*moved)->state, calc, log, a, b);
      ASSERT_TRUE(r) << r.error().message() << " A " << a.debug() << " to B " << b.debug() << (persist ? " (kept)" : "");
      EXPECT_EQ(testing::state_lines((*moved)->state, log.arena()), lines_b)
          << "A " << a.debug() << " to B " << b.debug() << (persist ? " (kept)" : "");
      // A calculator with Once may serve one calculation only, so the way back is tried with the
      // persistent one, which still holds the calculators used on the way there.
      if (!persist) continue;
      auto back = testing::apply_diff_between((*moved)->state, calc, log, b, a);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(testing::state_lines((*moved)->state, log.arena()), lines_a)
          << "B " << b.debug() << " back to A " << a.debug();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, StateConvergence, ::testing::Values(1, 2, 3, 4, 7, 8, 12, 49, 66));

}  // namespace
}  // namespace vesk_internal
