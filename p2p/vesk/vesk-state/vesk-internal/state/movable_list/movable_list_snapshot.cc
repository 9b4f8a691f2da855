// The fast snapshot of a movable list: the visible values (a list body), the
// peer table, then the byte 4 and four tables: items (a sentinel row, then
// one row per visible item: invisible items after it, whether its element id
// is the item's id, whether its last-set id is the element id), every list
// item's id, the element ids that differ from their item's, and the last-set
// ids that differ from their element's.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vesk-common/decode_budget.h"
#include "vesk-internal/block/value_register.h"
#include "vesk-internal/state/column_tables.h"
#include "vesk-internal/state/decode_helpers.h"
#include "vesk-internal/state/movable_list/movable_list_state.h"
#include "vesk-internal/state/value_codec.h"

namespace vesk_internal {

namespace {

using vesk_common::VeskError;

constexpr std::string_view kContext = "Decode movable list state failed";

// The two flags say whether an id can be derived. Only a false flag has a row in the matching id
// table, so the common case costs no id.
struct ItemRow {
  std::uint64_t invisible_after = 0;
  bool pos_is_elem = true;
  bool elem_is_last_set = true;
  using Columns = strevel::Columns<strevel::DeltaRleColumn<&ItemRow::invisible_after>,
                                   strevel::BoolRleColumn<&ItemRow::pos_is_elem>,
                                   strevel::BoolRleColumn<&ItemRow::elem_is_last_set>>;
};
struct IdFullRow {
  std::uint64_t peer_idx = 0;
  std::int32_t counter = 0;
  // Lamport time minus counter: 10 and 7 give 3. While both rise together the difference stays the
  // same, which suits a delta column.
  std::int32_t lamport_sub_counter = 0;
  using Columns = strevel::Columns<strevel::DeltaRleColumn<&IdFullRow::peer_idx>,
                                   strevel::DeltaRleColumn<&IdFullRow::counter>,
                                   strevel::DeltaRleColumn<&IdFullRow::lamport_sub_counter>>;
};
// Serves both the element ids and the last-set ids, which are known by Lamport time and peer,
// without a counter.
struct IdRow {
  std::uint64_t peer_idx = 0;
  std::uint32_t lamport = 0;
  using Columns = strevel::Columns<strevel::DeltaRleColumn<&IdRow::peer_idx>,
                                   strevel::DeltaRleColumn<&IdRow::lamport>>;
};

std::unexpected<VeskError> fail(std::string_view why) {
  return std::unexpected(state::state_decode_error(fmt::format("{}: {}", kContext, why)));
}

}  // namespace

// One walk over the items fills all the tables and registers the peers. Nothing is written until
// it ends, since the peer table stands before the rows that use its indexes.
void MovableListState::encode_snapshot_fast(std::vector<std::uint8_t>& out) const {
  ValueRegister<vesk_common::PeerID> peers;
  std::vector<VeskValue> values;
  // The sentinel gives invisible items at the front a row to be counted in. One invisible item, a
  // visible one, then two invisible ones make the rows 1 and 2.
  std::vector<ItemRow> items{ItemRow{0, true, true}};
  std::vector<IdFullRow> item_ids;
  std::vector<IdRow> elem_ids;
  std::vector<IdRow> set_ids;
  auto id_full_row = [&](const IdFull& id) {
    return IdFullRow{peers.register_value(id.peer), id.counter,
                     static_cast<std::int32_t>(static_cast<std::uint32_t>(id.lamport) -
                                               static_cast<std::uint32_t>(id.counter))};
  };
  for_each_item([&](const ListItem& item) {
    // An item that no element points to gets no row of its own; it adds to the count of the row
    // before it but still records its id.
    if (!item.pointed_by) {
      ++items.back().invisible_after;
      item_ids.push_back(id_full_row(item.id));
      return;
    }
    const Element& e = elements_.at(*item.pointed_by);
    const IdLp elem = item.pointed_by->to_idlp();
    const bool pos_is_elem = elem == item.id.idlp();
    const bool last_set_is_elem = e.value_id == elem;
    items.push_back({0, pos_is_elem, last_set_is_elem});
    item_ids.push_back(id_full_row(item.id));
    // The id tables hold rows only for false flags, in item order, and the decoder takes a row
    // from them on the same condition.
    if (!pos_is_elem) elem_ids.push_back({peers.register_value(elem.peer), elem.lamport});
    if (!last_set_is_elem)
      set_ids.push_back({peers.register_value(e.value_id.peer), e.value_id.lamport});
    values.push_back(e.value);
  });
  state::value_decode::encode_list(values, out);
  state::encode_peer_table(peers.values(), out);
  // The number of tables that follow, which the decoder requires to be 4.
  out.push_back(4);
  strevel::write_table(out, std::span<const ItemRow>(items));
  strevel::write_table(out, std::span<const IdFullRow>(item_ids));
  strevel::write_table(out, std::span<const IdRow>(elem_ids));
  strevel::write_table(out, std::span<const IdRow>(set_ids));
}

VeskResult<MovableListState> MovableListState::decode_snapshot_fast(
    ContainerIdx idx, const VeskValue& value, std::span<const std::uint8_t> bytes,
    const VersionVector* within) {
  // Each position is an op of the history: a list holds no more of them
  // than the version has ops, and each one costs from the decode's budget
  // before it is made.
  std::uint64_t positions_left = std::numeric_limits<std::uint64_t>::max();
  if (within) {
    // The sum of the version's counters is the limit: ends of 3 and 5 allow 8 positions. A
    // negative end counts as 0.
    positions_left = 0;
    for (const auto& [peer, end] : *within) positions_left += static_cast<std::uint64_t>(std::max<Counter>(end, 0));
  }
  const auto take_positions = [&](std::uint64_t n) {
    // The version's limit is tested first, so a count beyond it takes nothing from the budget, and
    // the subtraction below cannot go under zero.
    if (n > positions_left || !vesk_common::DecodeBudget::take_elements(n)) return false;
    positions_left -= n;
    return true;
  };
  // These ids have no counter to compare, so the check is only that the version holds some op of
  // the peer.
  const auto peer_within = [&](vesk_common::PeerID peer) {
    return !within || within->get(peer).value_or(0) > 0;
  };
  // A counter must lie from 0 up to, but not including, the peer's end: with an end of 3, counters
  // 0 to 2 pass.
  const auto id_within = [&](const IdFull& id) {
    return !within || (id.counter >= 0 && id.counter < within->get(id.peer).value_or(0));
  };
  state::ByteView cursor = bytes;
  auto peers = state::decode_peer_table(cursor, kContext);
  if (!peers) return std::unexpected(std::move(peers).error());
  MovableListState s(idx);
  support::record::Reader r(cursor);
  auto metadata = [](const strevel::ColumnarError& e) {
    return fail(fmt::format("invalid metadata: {}", e.message()));
  };
  if (auto n = strevel::read_field_count(r, 4); !n) return metadata(n.error());
  auto items = state::read_table<ItemRow>(r);
  if (!items) return metadata(items.error());
  auto item_ids = state::read_table<IdFullRow>(r);
  if (!item_ids) return metadata(item_ids.error());
  auto elem_ids = state::read_table<IdRow>(r);
  if (!elem_ids) return metadata(elem_ids.error());
  auto set_ids = state::read_table<IdRow>(r);
  if (!set_ids) return metadata(set_ids.error());
  const vesk_common::VeskListValue* list = value.as_list();
  if (!list) return fail("value is not a list");
  const auto& values = list->items();
  std::size_t next_value = 0;

  // Each reader names its table in the failure texts.
  auto item_id = [&](std::string_view missing, std::string_view invalid) -> VeskResult<IdFull> {
    // The outer result tells of a row that cannot be read, the inner one of a table that has run
    // out, and each gets its own message.
    auto row = item_ids->next();
    if (!row) return fail(fmt::format("{}: {}", invalid, row.error().message()));
    if (!*row) return fail(missing);
    auto peer = state::decode_peer_from_table(*peers, (*row)->peer_idx, kContext);
    if (!peer) return std::unexpected(std::move(peer).error());
    auto lamport =
        state::decode_lamport_from_delta((*row)->counter, (*row)->lamport_sub_counter, kContext);
    if (!lamport) return std::unexpected(std::move(lamport).error());
    const IdFull id{*peer, *lamport, (*row)->counter};
    if (!id_within(id)) return fail("a list item id beyond the version");
    return id;
  };
  auto id_of = [&](strevel::TableIter<IdRow>& t, std::string_view missing,
                   std::string_view invalid) -> VeskResult<IdLp> {
    auto row = t.next();
    if (!row) return fail(fmt::format("{}: {}", invalid, row.error().message()));
    if (!*row) return fail(missing);
    auto peer = state::decode_peer_from_table(*peers, (*row)->peer_idx, kContext);
    if (!peer) return std::unexpected(std::move(peer).error());
    if (!peer_within(*peer)) return fail("an id of a peer beyond the version");
    return IdLp{(*row)->lamport, *peer};
  };
  auto invisible = [&](std::uint64_t n) -> VeskResult<void> {
    // The whole count is paid for before the loop, so a huge number in a small input is refused
    // before any item is made.
    if (!take_positions(n)) return fail("more positions than the version holds ops");
    for (std::uint64_t i = 0; i < n; ++i) {
      auto id = item_id("missing invisible list item id", "invalid invisible list item id");
      if (!id) return std::unexpected(std::move(id).error());
      s.push_inner(*id, std::nullopt);
    }
    return {};
  };

  // The first row stands for no item: its flags are ignored and only its invisible count is used.
  bool sentinel = true;
  for (;;) {
    auto row = items->next();
    if (!row) return fail(fmt::format("invalid item: {}", row.error().message()));
    if (!*row) break;
    if (!sentinel) {
      if (!take_positions(1)) return fail("more positions than the version holds ops");
      auto item = item_id("missing list item id", "invalid list item id");
      if (!item) return std::unexpected(std::move(item).error());
      // Undoes the encoder's flags: the element id starts as the item's id, and the last-set id
      // starts as the final element id. With both flags true, neither id table is read.
      IdLp elem = item->idlp();
      if (!(*row)->pos_is_elem) {
        auto e = id_of(*elem_ids, "missing element id", "invalid element id");
        if (!e) return std::unexpected(std::move(e).error());
        elem = *e;
      }
      IdLp last_set = elem;
      if (!(*row)->elem_is_last_set) {
        auto e = id_of(*set_ids, "missing last set id", "invalid last set id");
        if (!e) return std::unexpected(std::move(e).error());
        last_set = *e;
      }
      // Each visible item takes the next value in order, so running out here means more visible
      // rows than values.
      if (next_value >= values.size()) return fail("missing list value");
      auto compact = CompactIdLp::try_from(elem);
      if (!compact) return fail("element id with the largest Lamport time");
      // Tested before the push, so a repeated element id ends the decode and never reaches
      // push_inner.
      if (s.elements_.contains(*compact)) return fail("duplicate element id");
      if (s.item_leaves_.contains(item->idlp())) return fail("duplicate list item id");
      s.push_inner(*item, std::tuple{*compact, values[next_value++], last_set});
    }
    sentinel = false;
    if (auto ok = invisible((*row)->invisible_after); !ok)
      return std::unexpected(std::move(ok).error());
  }
  // Still true only if the item table had no rows at all; even an empty list has its sentinel row.
  if (sentinel) return fail("missing sentinel item");
  // From here on each side table must be used up exactly. A row left over would mean that the
  // flags and the tables disagree, and an unreadable one is reported separately.
  if (auto e = elem_ids->next(); !e) {
    return fail(fmt::format("invalid extra element id: {}", e.error().message()));
  } else if (*e) {
    return fail("unused element id");
  }
  if (auto e = item_ids->next(); !e) {
    return fail(fmt::format("invalid extra list item id: {}", e.error().message()));
  } else if (*e) {
    return fail("unused list item id");
  }
  if (auto e = set_ids->next(); !e) {
    return fail(fmt::format("invalid extra last set id: {}", e.error().message()));
  } else if (*e) {
    return fail("unused last set id");
  }
  // The loop catches too few values; this catches too many.
  if (next_value < values.size()) return fail("unused list value");
  return s;
}

}  // namespace vesk_internal
