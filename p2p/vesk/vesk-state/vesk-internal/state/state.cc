/*
 * Forwards each container operation to the concrete state held in a variant, and handles counters
 * and unknown kinds in place. Each method switches on kind(), which is the variant's index, so the
 * enum and the variant must keep the same order or the accessors would return null for the chosen
 * case. Diffs go through validate_diff as a check that returns errors, and through the apply
 * methods, which change the state and panic on a mismatch found here. create_state_ picks the
 * alternative that later calls dispatch on.
 */
#include "vesk-internal/state/state.h"

#include <bit>

#include "vesk-common/panic.h"

namespace vesk_internal {

using vesk_common::panic;

ContainerIdx State::idx() const {
  return std::visit(
      [](const auto& s) -> ContainerIdx {
        // The larger states sit behind unique_ptr and answer through idx(), while the counter and
        // unknown structs expose a plain field. The test is made at compile time for each
        // alternative, so both shapes share one visitor.
        if constexpr (requires { s->idx(); }) {
          return s->idx();
        } else {
          return s.idx;
        }
      },
      v_);
}

// Children dropped by the op come back to the caller; a counter has none and returns an empty
// list. An unknown kind cannot interpret any local op, so it leaves the switch and panics.
VeskResult<std::vector<ContainerID>> State::apply_local_op(const RawOp& raw, const Op& op) {
  switch (kind()) {
    case Kind::List:
      return as_list()->apply_local_op(raw, op);
    case Kind::MovableList:
      return as_movable_list()->apply_local_op(raw, op);
    case Kind::Map:
      return as_map()->apply_local_op(raw, op);
    case Kind::Richtext:
      return as_richtext()->apply_local_op(raw, op);
    case Kind::Tree: {
      const TreeOp* t = op.content.as_tree();
      if (!t) panic("InternalError: a tree state got an op of another kind");
      // A tree takes its own op type and only the id of the raw op, unlike the kinds above that
      // receive both arguments whole.
      return as_tree()->apply_local_op(*t, raw.id);
    }
    case Kind::Counter: {
      const FutureInnerContent* f = op.content.as_future();
      // Two checks fold into one pointer: it is null if the content is not a future op, and also
      // if that op is not a counter op.
      const double* d = f ? f->as_counter() : nullptr;
      if (!d) panic("InternalError: a counter state got an op of another kind");
      as_counter()->value += *d;
      return std::vector<ContainerID>{};
    }
    case Kind::Unknown:
      break;
  }
  panic("InternalError: a local op on a container of an unknown kind");
}

// Only the two list kinds and rich text check anything. For the other kinds success does not even
// mean that the diff has the right kind, and apply_diff can still panic on it.
VeskResult<void> State::validate_diff(const InternalDiff& diff) const {
  switch (kind()) {
    case Kind::List:
      return as_list()->validate_diff(diff);
    case Kind::MovableList:
      return as_movable_list()->validate_diff(diff);
    case Kind::Richtext:
      return as_richtext()->validate_diff(diff);
    default:
      return {};
  }
}

void State::apply_diff(const InternalDiff& diff, const DiffApplyContext& ctx) {
  switch (kind()) {
    case Kind::List:
      as_list()->apply_diff(diff, ctx);
      return;
    case Kind::MovableList:
      as_movable_list()->apply_diff(diff, ctx);
      return;
    // A map is changed through its converting method and the event is thrown away, so this path
    // costs as much as asking for the event.
    case Kind::Map:
      (void)as_map()->apply_diff_and_convert(diff, ctx);
      return;
    case Kind::Richtext:
      as_richtext()->apply_diff(diff, ctx);
      return;
    case Kind::Tree: {
      const delta::TreeDelta* t = diff.as_tree();
      if (!t) panic("InternalError: a tree state got a diff of another kind");
      as_tree()->apply_diff(*t, ctx.mode);
      return;
    }
    case Kind::Counter: {
      auto c = diff.as_counter();
      if (!c) panic("InternalError: a counter state got a diff of another kind");
      as_counter()->value += *c;
      return;
    }
    case Kind::Unknown:
      // With no content to update, a matching diff is a no-op; the panic prints the diff itself.
      if (diff.kind() != InternalDiff::Kind::Unknown) panic(diff.debug());
      return;
  }
}

Diff State::apply_diff_and_convert(const InternalDiff& diff, const DiffApplyContext& ctx) {
  switch (kind()) {
    case Kind::List:
      return as_list()->apply_diff_and_convert(diff, ctx);
    case Kind::MovableList:
      return as_movable_list()->apply_diff_and_convert(diff, ctx);
    case Kind::Map:
      return as_map()->apply_diff_and_convert(diff, ctx);
    case Kind::Richtext:
      return as_richtext()->apply_diff_and_convert(diff, ctx);
    case Kind::Tree: {
      const delta::TreeDelta* t = diff.as_tree();
      if (!t) panic("InternalError: a tree state got a diff of another kind");
      return Diff(as_tree()->apply_diff_and_convert(*t, ctx.mode));
    }
    case Kind::Counter: {
      auto c = diff.as_counter();
      if (!c) panic("InternalError: a counter state got a diff of another kind");
      as_counter()->value += *c;
      // The event carries the change, not the total: a counter at 5 that gets 2 holds 7 and
      // reports 2. For the same counter to_diff would then report 7.
      return Diff::counter(*c);
    }
    case Kind::Unknown:
      break;
  }
  // Only the unknown kind gets here, as every other case returns or panics.
  if (diff.kind() != InternalDiff::Kind::Unknown) panic(diff.debug());
  return Diff::unknown();
}

Diff State::to_diff(const DiffApplyContext& ctx) {
  switch (kind()) {
    case Kind::List:
      return as_list()->to_diff(ctx);
    case Kind::MovableList:
      return as_movable_list()->to_diff(ctx);
    case Kind::Map:
      return as_map()->to_diff(ctx);
    case Kind::Richtext:
      return as_richtext()->to_diff();
    case Kind::Tree:
      return Diff(as_tree()->to_diff());
    case Kind::Counter:
      // The whole value serves as the diff, which amounts to the change from a new counter at 0.
      return Diff::counter(as_counter()->value);
    case Kind::Unknown:
      break;
  }
  return Diff::unknown();
}

VeskValue State::get_value() const {
  switch (kind()) {
    case Kind::List:
      return as_list()->get_value();
    case Kind::MovableList:
      return as_movable_list()->get_value();
    case Kind::Map:
      return as_map()->get_value();
    case Kind::Richtext:
      return as_richtext()->get_value();
    case Kind::Tree:
      return as_tree()->get_value();
    case Kind::Counter:
      return VeskValue::Double(as_counter()->value);
    case Kind::Unknown:
      break;
  }
  return VeskValue::Null();
}

std::vector<ContainerID> State::get_child_containers() const {
  switch (kind()) {
    case Kind::List:
      return as_list()->get_child_containers();
    case Kind::MovableList:
      return as_movable_list()->get_child_containers();
    case Kind::Map:
      return as_map()->get_child_containers();
    case Kind::Tree:
      return as_tree()->get_child_containers();
    // Rich text, counters and unknown kinds report no children. A kind added later lands here as
    // well, so it needs its own case if it can hold containers.
    default:
      return {};
  }
}

bool State::is_empty() const {
  switch (kind()) {
    case Kind::List:
      return as_list()->is_empty();
    case Kind::MovableList:
      return as_movable_list()->is_empty();
    case Kind::Map:
      return as_map()->is_empty();
    case Kind::Richtext:
      return as_richtext()->is_empty();
    case Kind::Tree:
      return as_tree()->is_empty();
    default:
      return false;
  }
}

void State::encode_snapshot_fast(std::vector<std::uint8_t>& out) const {
  switch (kind()) {
    case Kind::List:
      as_list()->encode_snapshot_fast(out);
      return;
    case Kind::MovableList:
      as_movable_list()->encode_snapshot_fast(out);
      return;
    case Kind::Map:
      as_map()->encode_snapshot_fast(out);
      return;
    case Kind::Richtext:
      as_richtext()->encode_snapshot_fast(out);
      return;
    case Kind::Tree:
      as_tree()->encode_snapshot_fast(out);
      return;
    case Kind::Counter: {
      // Copying the bit pattern keeps every double exact, including negative zero and NaN.
      const auto bits = std::bit_cast<std::uint64_t>(as_counter()->value);
      // Shifts put the lowest byte first whatever the host's byte order: 1.0 is 0x3FF0000000000000
      // and gives six zero bytes, then F0 and 3F. The bytes are appended, so earlier content of
      // `out` stays.
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
      return;
    }
    case Kind::Unknown:
      return;
  }
}

// The style table is used for text alone and the peer for trees alone. Each return converts to
// State through its implicit constructors.
State create_state_(ContainerIdx idx, const std::shared_ptr<Configure::StyleTable>& text_style,
                    vesk_common::PeerID peer) {
  using K = vesk_common::ContainerType::Kind;
  // Container type codes and State kinds are numbered differently, so the mapping is spelled out
  // and must not become a cast.
  switch (idx.get_type().kind()) {
    case K::Map:
      return MapState(idx);
    case K::List:
      return ListState(idx);
    case K::Text:
      return state::RichtextState(idx, text_style);
    case K::Tree:
      return TreeState(idx, peer);
    case K::MovableList:
      return MovableListState(idx);
    case K::Counter:
      return CounterState{idx, 0};
    case K::Unknown:
      break;
  }
  // An unrecognised type still gets a state, which keeps the handle so that idx() works.
  return UnknownState{idx};
}

}  // namespace vesk_internal
