// The events a state reports describe its change exactly: applying the
// event of each random diff to the old value gives the new value, and the
// state reached with events equals the one reached without them.
#include <gtest/gtest.h>

#include <random>

#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/state/state.h"

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;
using vesk_delta::delta_trait::NoAttr;

// Splits UTF-8 into one string per code point: bytes of the form 10xxxxxx continue the current
// one. For "é😀" the cuts fall after bytes 2 and 6, giving two strings.
std::vector<std::string> scalars(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i + 1;
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Replays an event on the old text, independently of the state's own code. Lengths count scalars,
// not bytes: "aé" with retain 1 and a replace that deletes 1 and inserts "b" gives "ab". `at` is
// the position in the old text, so inserted text does not move it. A retain past the end throws
// from at(), and old text after the last item is kept.
std::string apply_text_event(const std::string& old, const TextDiff& d) {
  std::vector<std::string> in = scalars(old);
  std::string out;
  std::size_t at = 0;
  for (const auto& ref : d.iter()) {
    const auto& item = ref.get();
    if (const auto* r = item.as_retain()) {
      for (std::size_t k = 0; k < r->len; ++k) out += in.at(at++);
    } else {
      const auto& rep = *item.as_replace();
      out += rep.value.as_str();
      at += rep.delete_;
    }
  }
  for (; at < in.size(); ++at) out += in[at];
  return out;
}

// The same walk over list values: retains copy, replaces add their new values and skip the deleted
// ones, and the tail is carried over unchanged.
std::vector<VeskValue> apply_list_event(std::vector<VeskValue> old, const ListDiff& d) {
  std::vector<VeskValue> out;
  std::size_t at = 0;
  for (const auto& ref : d.iter()) {
    const auto& item = ref.get();
    if (const auto* r = item.as_retain()) {
      for (std::size_t k = 0; k < r->len; ++k) out.push_back(old.at(at++));
    } else {
      const auto& rep = *item.as_replace();
      for (const ValueOrHandler& v : rep.value.vec) out.push_back(v.to_value());
      at += rep.delete_;
    }
  }
  for (; at < old.size(); ++at) out.push_back(old[at]);
  return out;
}

// Two states take the same diffs, one through apply_diff and one through the path that also builds
// an event. The seed is fixed, so a failing step number can be reproduced.
TEST(EventConsistency, TextDiffsAndTheirEvents) {
  std::mt19937_64 rng(31);
  SharedArena arena;
  Configure conf;
  StrArena text_arena;
  const ContainerIdx idx =
      arena.register_container(ContainerID::new_root("t", ContainerType::Text));
  state::RichtextState quiet(idx, conf.text_style_config());
  state::RichtextState loud(idx, conf.text_style_config());
  Counter counter = 0;
  const DiffApplyContext ctx{nullptr, &arena, DiffMode::Import};
  for (int step = 0; step < 400; ++step) {
    RichtextRawDiff d;
    const std::size_t len = loud.len_entity();
    const int kind = static_cast<int>(rng() % 5);
    // Kinds 0 to 2 insert, 3 deletes and 4 styles. A text without characters always inserts, which
    // also keeps the modulo by len_unicode in the delete branch from dividing by zero.
    if (kind < 3 || loud.len_unicode() == 0) {
      const std::string s = rng() % 2 ? "ab" : "é😀";
      // The start offset has to be taken before alloc appends the string, so that the slice covers
      // exactly the new bytes. Both strings hold two scalars, hence the counter step of 2,
      // although their byte lengths are 2 and 6.
      const auto start = static_cast<std::uint32_t>(text_arena.byte_len());
      text_arena.alloc(s);
      TextChunk chunk(text_arena.slice(start, static_cast<std::uint32_t>(text_arena.byte_len())),
                      IdFull{1 + rng() % 2, static_cast<Lamport>(counter), counter});
      counter += 2;
      d.push_retain(rng() % (len + 1), NoAttr{});
      d.push_insert(chunk, NoAttr{});
    } else if (kind == 3) {
      // A diff counts entities, style anchors included, so a random character position is first
      // translated into its entity position. Deleting at the raw number could hit an anchor
      // instead of a character.
      auto ranges =
          loud.get_mut().get_text_entity_ranges(rng() % loud.len_unicode(), 1, PosType::Unicode);
      d.push_retain(ranges.at(0).entity_start, NoAttr{});
      d.push_delete(1);
    } else {
      // Picks 0 <= a <= b <= len: with len = 5 and a = 2, b lies in 2 to 5. When a equals b, the
      // two anchors are adjacent and the style covers nothing. Both anchors share one style
      // operation.
      const std::size_t a = rng() % (len + 1);
      const std::size_t b = a + rng() % (len - a + 1);
      auto style = std::make_shared<const StyleOp>(
          StyleOp{static_cast<Lamport>(counter),
                  1,
                  counter,
                  rng() % 2 ? "bold" : "link",
                  VeskValue::I64(step),
                  {static_cast<std::uint8_t>(rng() % 2 ? 0x84 : 0x80)}});
      ++counter;
      d.push_retain(a, NoAttr{});
      d.push_insert(RichtextStateChunk::style(style, AnchorType::Start), NoAttr{});
      d.push_retain(b - a, NoAttr{});
      d.push_insert(RichtextStateChunk::style(style, AnchorType::End), NoAttr{});
    }
    const InternalDiff diff(std::move(d));
    ASSERT_TRUE(loud.validate_diff(diff));
    // Must be read before the diff is applied, as the event describes the change from this text.
    // For a style step the replayed event has to give the same characters back.
    const std::string before = loud.to_string();
    quiet.apply_diff(diff, ctx);
    Diff event = loud.apply_diff_and_convert(diff, ctx);
    ASSERT_EQ(apply_text_event(before, *event.as_text()), loud.to_string()) << step;
    ASSERT_EQ(quiet.to_string(), loud.to_string());
    // Anchors do not appear in to_string, so the entity lengths are compared as well to catch a
    // difference in them.
    ASSERT_EQ(quiet.len_entity(), loud.len_entity());
  }
}

TEST(EventConsistency, ListAndMovableListDiffsAndTheirEvents) {
  std::mt19937_64 rng(32);
  SharedArena arena;
  const ContainerIdx lidx =
      arena.register_container(ContainerID::new_root("l", ContainerType::List));
  ListState list(lidx);
  const DiffApplyContext ctx{nullptr, &arena, DiffMode::Import};
  Counter counter = 0;
  for (int step = 0; step < 300; ++step) {
    delta::Delta<SliceWithId> d;
    // `p` counts values of the old list already consumed by retains and deletes. Inserts leave it
    // alone, and the min keeps the diff inside the list: with len = 5 and p = 4, a drawn length of
    // 3 becomes 1.
    std::size_t p = 0;
    const std::size_t len = list.len();
    while (p < len && rng() % 3) {
      const std::size_t n = 1 + rng() % 3;
      if (rng() % 2) {
        d.push(delta::DeltaItem<SliceWithId>::retain(std::min(n, len - p)));
        p += std::min(n, len - p);
      } else {
        d.push(delta::DeltaItem<SliceWithId>::delete_(std::min(n, len - p)));
        p += std::min(n, len - p);
      }
      if (rng() % 2) {
        std::vector<VeskValue> v(1 + rng() % 10, VeskValue::I64(step));
        const std::size_t k = v.size();
        d.push(delta::DeltaItem<SliceWithId>::insert(
            SliceWithId{ValueSlice::make(std::move(v)),
                        std::nullopt,
                        {2, static_cast<Lamport>(counter), counter}}));
        counter += static_cast<Counter>(k);
      }
    }
    // On an empty list, or when the first draw ends the loop, the diff would have no items. This
    // single insert is also what gets the list started.
    if (d.vec.empty()) {
      d.push(delta::DeltaItem<SliceWithId>::insert(
          SliceWithId{ValueSlice::single(VeskValue::I64(-step)),
                      std::nullopt,
                      {2, static_cast<Lamport>(counter), counter}}));
      ++counter;
    }
    const InternalDiff diff(std::move(d));
    ASSERT_TRUE(list.validate_diff(diff));
    const std::vector<VeskValue> before = list.to_vec();
    Diff event = list.apply_diff_and_convert(diff, ctx);
    ASSERT_EQ(apply_list_event(before, *event.as_list()), list.to_vec()) << step;
  }

  // A movable list moved around by remote moves and sets.
  const ContainerIdx midx =
      arena.register_container(ContainerID::new_root("ml", ContainerType::MovableList));
  MovableListState ml(midx);
  for (int step = 0; step < 300; ++step) {
    delta::MovableListInnerDelta d;
    std::vector<IdLp> elems;
    ml.for_each_item([&](const MovableListState::ListItem& i) {
      // An item whose element has moved elsewhere is no longer pointed at and is passed over, so
      // elems names the elements that are currently placed.
      if (i.pointed_by) elems.push_back(i.pointed_by->to_idlp());
    });
    const IdFull item{3, static_cast<Lamport>(1000 + step), step};
    // The insert position counts dead items too, since the list part of the diff works on all
    // items and not on the visible values.
    d.list.push(delta::DeltaItem<delta::IdFullList>::retain(rng() % (ml.include_dead_len() + 1)));
    d.list.push(delta::DeltaItem<delta::IdFullList>::insert(delta::IdFullList{item}));
    if (elems.empty() || rng() % 3 == 0) {
      d.elements.emplace(CompactIdLp(3, item.lamport),
                         delta::ElementDelta{item.idlp(), VeskValue::I64(step), true, item.idlp()});
    } else {
      const IdLp e = elems[rng() % elems.size()];
      const auto& cur = ml.elements().at(CompactIdLp(e.peer, e.lamport));
      const bool set = rng() % 2;
      // Every existing element picked here moves to the new item; `set` decides whether its value
      // changes too. Otherwise the current value and its id are passed on with the flag false.
      // CompactIdLp takes the peer first, IdLp the lamport first.
      d.elements.emplace(CompactIdLp(e.peer, e.lamport),
                         delta::ElementDelta{item.idlp(), set ? VeskValue::I64(-step) : cur.value,
                                             set, set ? IdLp{item.lamport, 3} : cur.value_id});
    }
    const InternalDiff diff(std::move(d));
    ASSERT_TRUE(ml.validate_diff(diff));
    // Visible values, copied before the change. A move has to appear in the event as a removal at
    // the old place and an insertion at the new one for the replay to match.
    const std::vector<VeskValue> before = ml.get_value().as_list()->items();
    Diff event = ml.apply_diff_and_convert(diff, ctx);
    ASSERT_EQ(apply_list_event(before, *event.as_list()), ml.get_value().as_list()->items())
        << step;
  }
}

}  // namespace
}  // namespace vesk_internal
