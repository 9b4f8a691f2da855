// The fast snapshot of a list: the values as a list body, the peer table,
// then the byte 1 (one table) and the id table of (peer index, counter,
// Lamport minus counter) rows, one per element in list order.
#include <fmt/format.h>

#include "vesk-internal/block/value_register.h"
#include "vesk-internal/state/column_tables.h"
#include "vesk-internal/state/decode_helpers.h"
#include "vesk-internal/state/list/list_state.h"
#include "vesk-internal/state/value_codec.h"

namespace vesk_internal {

namespace {

// Also passed to the shared decode helpers, so their errors can name the same context as those
// made by fail.
constexpr std::string_view kContext = "Decode list state failed";

// Storing the Lamport time as its distance from the counter suits runs of inserts: counters 10,
// 11, 12 with Lamport times 20, 21, 22 give the distance 10 in each row.
struct ListIdRow {
  std::uint64_t peer_idx = 0;
  std::int32_t counter = 0;
  std::int32_t lamport_sub_counter = 0;
  using Columns = strevel::Columns<strevel::DeltaRleColumn<&ListIdRow::peer_idx>,
                                   strevel::DeltaRleColumn<&ListIdRow::counter>,
                                   strevel::DeltaRleColumn<&ListIdRow::lamport_sub_counter>>;
};

std::unexpected<vesk_common::VeskError> fail(std::string_view why) {
  return std::unexpected(state::state_decode_error(fmt::format("{}: {}", kContext, why)));
}

}  // namespace

void ListState::encode_snapshot_fast(std::vector<std::uint8_t>& out) const {
  const std::vector<VeskValue> values = to_vec();
  state::value_decode::encode_list(values, out);
  ValueRegister<vesk_common::PeerID> peers;
  std::vector<ListIdRow> rows;
  rows.reserve(values.size());
  // This pass also fills the peer register, so the peer table can be written only after it.
  for_each([&](const Elem& e) {
    // Unsigned subtraction wraps where signed subtraction could overflow: Lamport 3 and counter 5
    // give 4294967294, stored as -2.
    rows.push_back({peers.register_value(e.id.peer), e.id.counter,
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(e.id.lamport) -
                                              static_cast<std::uint32_t>(e.id.counter))});
  });
  state::encode_peer_table(peers.values(), out);
  out.push_back(1);
  strevel::write_table(out, std::span<const ListIdRow>(rows));
}

VeskResult<ListState> ListState::decode_snapshot_fast(ContainerIdx idx, const VeskValue& value,
                                                      std::span<const std::uint8_t> bytes) {
  const vesk_common::VeskListValue* list = value.as_list();
  if (!list) return fail("value is not a list");
  state::ByteView cursor = bytes;
  auto peers = state::decode_peer_table(cursor, kContext);
  if (!peers) return std::unexpected(std::move(peers).error());
  support::record::Reader r(cursor);
  auto tables = r.usize();
  // An unreadable count and a count of zero both fail here, before any row is read.
  if (!tables || *tables == 0) {
    const strevel::ColumnarError e =
        tables ? strevel::ColumnarError::Serialize(strevel::SerdeKind::DeserializeCustom)
               : strevel::ColumnarError::from_record(tables.error());
    return fail(fmt::format("invalid id table: {}", e.message()));
  }
  auto rows = state::read_table<ListIdRow>(r);
  if (!rows) return fail(fmt::format("invalid id table: {}", rows.error().message()));
  ListState s(idx);
  const auto& items = list->items();
  // The loop follows the rows, not the values, so both mismatches are caught: rows that end early,
  // and a surplus row, which is refused before items[i] is indexed.
  for (std::size_t i = 0;; ++i) {
    auto row = rows->next();
    if (!row) return fail(fmt::format("invalid id table: {}", row.error().message()));
    if (!*row) {
      if (i != items.size()) return fail("id/value length mismatch");
      break;
    }
    if (i >= items.size()) return fail("id/value length mismatch");
    // The row holds only an index into the peer table; an index that cannot be resolved ends the
    // decoding with an error.
    auto peer = state::decode_peer_from_table(*peers, (*row)->peer_idx, kContext);
    if (!peer) return std::unexpected(std::move(peer).error());
    auto lamport =
        state::decode_lamport_from_delta((*row)->counter, (*row)->lamport_sub_counter, kContext);
    if (!lamport) return std::unexpected(std::move(lamport).error());
    // At this point i equals the current length, so each insert appends, and the fifth one moves
    // the list into its tree form.
    s.insert(i, items[i], IdFull{*peer, *lamport, (*row)->counter});
  }
  return s;
}

}  // namespace vesk_internal
