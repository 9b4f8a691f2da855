// `State`: the state of one container of any kind (List 0, MovableList 1,
// Map 2, Richtext 3, Tree 4, Counter 5, Unknown 6 in variant order; not the
// container type code), dispatching the container-state operations to the
// kind's state: local ops, diff validation and application with or without
// events, the whole state as a diff, the value, child containers, emptiness
// and the fast snapshot. A counter is one double; an unknown kind holds
// only its handle and takes only the unknown diff.
//
// Ops and diffs of another kind are broken invariants that stop the program.
// A plain value of one container; one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "vesk-internal/state/list/list_state.h"
#include "vesk-internal/state/map/map_state.h"
#include "vesk-internal/state/movable_list/movable_list_state.h"
#include "vesk-internal/state/text/text_state.h"
#include "vesk-internal/state/tree/tree_state.h"

namespace vesk_internal {

struct CounterState {
  ContainerIdx idx;
  double value = 0;
};

struct UnknownState {
  ContainerIdx idx;
};

class State {
 public:
  enum class Kind : std::uint8_t { List, MovableList, Map, Richtext, Tree, Counter, Unknown };

  State(ListState s) : v_(std::make_unique<ListState>(std::move(s))) {}                // NOLINT
  State(MovableListState s) : v_(std::make_unique<MovableListState>(std::move(s))) {}  // NOLINT
  State(MapState s) : v_(std::make_unique<MapState>(std::move(s))) {}                  // NOLINT
  State(state::RichtextState s)
      : v_(std::make_unique<state::RichtextState>(std::move(s))) {}      // NOLINT
  State(TreeState s) : v_(std::make_unique<TreeState>(std::move(s))) {}  // NOLINT
  State(CounterState s) : v_(s) {}                                       // NOLINT
  State(UnknownState s) : v_(s) {}                                       // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  ContainerIdx idx() const;
  ListState* as_list() { return get<ListState>(); }
  MovableListState* as_movable_list() { return get<MovableListState>(); }
  MapState* as_map() { return get<MapState>(); }
  state::RichtextState* as_richtext() { return get<state::RichtextState>(); }
  TreeState* as_tree() { return get<TreeState>(); }
  CounterState* as_counter() { return std::get_if<CounterState>(&v_); }
  const ListState* as_list() const { return get<ListState>(); }
  const MovableListState* as_movable_list() const { return get<MovableListState>(); }
  const MapState* as_map() const { return get<MapState>(); }
  const state::RichtextState* as_richtext() const { return get<state::RichtextState>(); }
  const TreeState* as_tree() const { return get<TreeState>(); }
  const CounterState* as_counter() const { return std::get_if<CounterState>(&v_); }

  // A tree refuses moves under missing parents and into cycles; the other
  // kinds always apply. Returns the child containers the op dropped.
  VeskResult<std::vector<ContainerID>> apply_local_op(const RawOp& raw, const Op& op);
  VeskResult<void> validate_diff(const InternalDiff& diff) const;
  void apply_diff(const InternalDiff& diff, const DiffApplyContext& ctx);
  Diff apply_diff_and_convert(const InternalDiff& diff, const DiffApplyContext& ctx);
  Diff to_diff(const DiffApplyContext& ctx);
  VeskValue get_value() const;
  std::vector<ContainerID> get_child_containers() const;
  // A counter and an unknown kind are never empty.
  bool is_empty() const;
  void encode_snapshot_fast(std::vector<std::uint8_t>& out) const;

 private:
  template <class T>
  T* get() {
    auto* p = std::get_if<std::unique_ptr<T>>(&v_);
    return p ? p->get() : nullptr;
  }
  template <class T>
  const T* get() const {
    auto* p = std::get_if<std::unique_ptr<T>>(&v_);
    return p ? p->get() : nullptr;
  }
  std::variant<std::unique_ptr<ListState>, std::unique_ptr<MovableListState>,
               std::unique_ptr<MapState>, std::unique_ptr<state::RichtextState>,
               std::unique_ptr<TreeState>, CounterState, UnknownState>
      v_;
};

// A new empty state of the index's kind.
State create_state_(ContainerIdx idx, const std::shared_ptr<Configure::StyleTable>& text_style,
                    vesk_common::PeerID peer);

}  // namespace vesk_internal
