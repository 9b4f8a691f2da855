// The records in which a document's changes travel from where they are
// computed to where they are shown.
//
// Internal side: one `InternalDiff` per changed container (the calculators'
// and states' own form), wrapped with the container's handle and the mode
// it was computed in into an `InternalContainerDiff`; the document state
// records batches of these as `InternalDocDiff`s while a commit, import or
// checkout runs. Event side: the state turns recorded batches into
// `DocDiff`s holding one `ContainerDiff` (with a user-facing `Diff`) per
// container; subscribers receive a `DiffEvent` pointing into one.
//
// Plain values, except `DiffEvent` and a borrowed `InternalDocDiff`, which
// point into records their producer keeps alive. Not synchronised.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vesk-common/container_id.h"
#include "vesk-common/id.h"
#include "vesk-common/internal_string.h"
#include "vesk-internal/arena/container_idx.h"
#include "vesk-internal/dag/diff_mode.h"
#include "vesk-internal/delta/map_delta.h"
#include "vesk-internal/delta/movable_list_delta.h"
#include "vesk-internal/delta/seq_delta.h"
#include "vesk-internal/delta/tree_delta.h"
#include "vesk-internal/event/meta.h"
#include "vesk-internal/op/slice_with_id.h"
#include "vesk-internal/version/frontiers.h"

namespace vesk_internal {

using vesk_common::InternalString;

// The internal form of one container's change.
class InternalDiff {
 public:
  enum class Kind : std::uint8_t { ListRaw, RichtextRaw, Map, Tree, MovableList, Counter, Unknown };

  InternalDiff(delta::Delta<SliceWithId> d) : v_(std::move(d)) {}     // NOLINT
  InternalDiff(RichtextRawDiff d) : v_(std::move(d)) {}               // NOLINT
  InternalDiff(delta::MapDelta d) : v_(std::move(d)) {}               // NOLINT
  InternalDiff(delta::TreeDelta d) : v_(std::move(d)) {}              // NOLINT
  InternalDiff(delta::MovableListInnerDelta d) : v_(std::move(d)) {}  // NOLINT
  static InternalDiff counter(double increment) { return InternalDiff(increment); }
  static InternalDiff unknown() { return InternalDiff(UnknownDiff{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  delta::Delta<SliceWithId>* as_list_raw() { return std::get_if<delta::Delta<SliceWithId>>(&v_); }
  const delta::Delta<SliceWithId>* as_list_raw() const {
    return std::get_if<delta::Delta<SliceWithId>>(&v_);
  }
  RichtextRawDiff* as_richtext_raw() { return std::get_if<RichtextRawDiff>(&v_); }
  const RichtextRawDiff* as_richtext_raw() const { return std::get_if<RichtextRawDiff>(&v_); }
  delta::MapDelta* as_map() { return std::get_if<delta::MapDelta>(&v_); }
  const delta::MapDelta* as_map() const { return std::get_if<delta::MapDelta>(&v_); }
  delta::TreeDelta* as_tree() { return std::get_if<delta::TreeDelta>(&v_); }
  const delta::TreeDelta* as_tree() const { return std::get_if<delta::TreeDelta>(&v_); }
  delta::MovableListInnerDelta* as_movable_list() {
    return std::get_if<delta::MovableListInnerDelta>(&v_);
  }
  const delta::MovableListInnerDelta* as_movable_list() const {
    return std::get_if<delta::MovableListInnerDelta>(&v_);
  }
  std::optional<double> as_counter() const {
    const double* d = std::get_if<double>(&v_);
    return d ? std::optional<double>(*d) : std::nullopt;
  }

  // No item, no key, no element; a counter increment equal to 0.0 (negative
  // zero too, NaN not); `Unknown` always.
  bool is_empty() const;
  // "ListRaw(...)", "Counter(2.5)", "Unknown".
  std::string debug() const;

 private:
  struct UnknownDiff {};
  explicit InternalDiff(double d) : v_(d) {}
  explicit InternalDiff(UnknownDiff u) : v_(u) {}
  std::variant<delta::Delta<SliceWithId>, RichtextRawDiff, delta::MapDelta, delta::TreeDelta,
               delta::MovableListInnerDelta, double, UnknownDiff>
      v_;
};

// The user-facing form of one container's change.
class Diff {
 public:
  enum class Kind : std::uint8_t { List, Text, Map, Tree, Counter, Unknown };

  Diff(ListDiff d) : v_(std::move(d)) {}                 // NOLINT
  Diff(TextDiff d) : v_(std::move(d)) {}                 // NOLINT
  Diff(delta::ResolvedMapDelta d) : v_(std::move(d)) {}  // NOLINT
  Diff(delta::TreeDiff d) : v_(std::move(d)) {}          // NOLINT
  static Diff counter(double increment) { return Diff(increment); }
  static Diff unknown() { return Diff(UnknownDiff{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  ListDiff* as_list() { return std::get_if<ListDiff>(&v_); }
  const ListDiff* as_list() const { return std::get_if<ListDiff>(&v_); }
  TextDiff* as_text() { return std::get_if<TextDiff>(&v_); }
  const TextDiff* as_text() const { return std::get_if<TextDiff>(&v_); }
  delta::ResolvedMapDelta* as_map() { return std::get_if<delta::ResolvedMapDelta>(&v_); }
  const delta::ResolvedMapDelta* as_map() const {
    return std::get_if<delta::ResolvedMapDelta>(&v_);
  }
  delta::TreeDiff* as_tree() { return std::get_if<delta::TreeDiff>(&v_); }
  const delta::TreeDiff* as_tree() const { return std::get_if<delta::TreeDiff>(&v_); }
  std::optional<double> as_counter() const {
    const double* d = std::get_if<double>(&v_);
    return d ? std::optional<double>(*d) : std::nullopt;
  }

  // A rope with no items (a rope of retains is not empty), no key, no item,
  // an increment equal to 0.0; `Unknown` always.
  bool is_empty() const;

  // The earlier diff followed by the later one, for two diffs of one kind
  // other than `Unknown`; any other pair hands the earlier diff back (the
  // later one is dropped).
  static std::expected<Diff, Diff> compose(Diff earlier, Diff later);

  std::string debug() const;

 private:
  struct UnknownDiff {};
  explicit Diff(double d) : v_(d) {}
  explicit Diff(UnknownDiff u) : v_(u) {}
  std::variant<ListDiff, TextDiff, delta::ResolvedMapDelta, delta::TreeDiff, double, UnknownDiff>
      v_;
};

// The diff slot of a container entry.
class DiffVariant {
 public:
  DiffVariant() = default;                           // None
  DiffVariant(InternalDiff d) : v_(std::move(d)) {}  // NOLINT
  DiffVariant(Diff d) : v_(std::move(d)) {}          // NOLINT

  bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
  InternalDiff* as_internal() { return std::get_if<InternalDiff>(&v_); }
  const InternalDiff* as_internal() const { return std::get_if<InternalDiff>(&v_); }
  Diff* as_external() { return std::get_if<Diff>(&v_); }
  const Diff* as_external() const { return std::get_if<Diff>(&v_); }

  // "None", "Internal(...)", "External(...)"; the pretty form puts the
  // value on its own indented line followed by a comma.
  std::string debug(bool pretty = false) const;

 private:
  std::variant<std::monostate, InternalDiff, Diff> v_;
};

// A user-facing change kept beside a container's diff; when present, the
// conversion to events takes it instead of converting the diff. Empty: there
// is nothing to report.
struct KeptChange {
  std::optional<Diff> diff;
};

// What produced a batch.
enum class EventTrigger : std::uint8_t { Local = 0, Import = 1, Checkout = 2 };

struct InternalContainerDiff {
  DiffVariant diff;
  std::optional<KeptChange> kept;
  ContainerIdx container;
  // Reported as created by a parent's diff within the same calculation:
  // stays in its batch even with an empty diff.
  bool revived = false;
  DiffMode mode = DiffMode::Checkout;
};

// One recorded internal batch. Its version and entries may be borrowed from
// the producer until `into_owned`.
class InternalDocDiff {
 public:
  InternalString origin;
  EventTrigger trigger = EventTrigger::Local;

  // A batch that points at the producer's version and entries, which must
  // outlive it (or its `into_owned` copy).
  static InternalDocDiff borrowed(InternalString origin, EventTrigger trigger,
                                  const Frontiers& version_after,
                                  std::span<const InternalContainerDiff> diffs) {
    return InternalDocDiff(std::move(origin), trigger, &version_after, diffs);
  }
  static InternalDocDiff owned(InternalString origin, EventTrigger trigger, Frontiers version_after,
                               std::vector<InternalContainerDiff> diffs) {
    return InternalDocDiff(std::move(origin), trigger, std::move(version_after), std::move(diffs));
  }

  const Frontiers& version_after() const;
  std::span<const InternalContainerDiff> container_diffs() const;
  bool is_owned() const;

  // A batch that borrows nothing: deep copies of every entry in order, the
  // version copied (a shared list of heads takes one more reference).
  InternalDocDiff into_owned() &&;

 private:
  using Version = std::variant<const Frontiers*, Frontiers>;
  using Diffs =
      std::variant<std::span<const InternalContainerDiff>, std::vector<InternalContainerDiff>>;
  InternalDocDiff(InternalString o, EventTrigger t, Version v, Diffs d)
      : origin(std::move(o)), trigger(t), version_(std::move(v)), diffs_(std::move(d)) {}

  std::variant<const Frontiers*, Frontiers> version_;
  std::variant<std::span<const InternalContainerDiff>, std::vector<InternalContainerDiff>> diffs_;
};

// One step of the path from a root container to another: a map key, a
// sequence position, or the tree node whose metadata map the step enters.
class Index {
 public:
  static Index key(InternalString k) { return Index(std::move(k)); }
  static Index seq(std::size_t pos) { return Index(pos); }
  static Index node(vesk_common::TreeID id) { return Index(id); }

  const InternalString* as_key() const { return std::get_if<InternalString>(&v_); }
  std::optional<std::size_t> as_seq() const {
    const std::size_t* p = std::get_if<std::size_t>(&v_);
    return p ? std::optional<std::size_t>(*p) : std::nullopt;
  }
  std::optional<vesk_common::TreeID> as_node() const {
    const auto* n = std::get_if<vesk_common::TreeID>(&v_);
    return n ? std::optional<vesk_common::TreeID>(*n) : std::nullopt;
  }

  // "Key(\"a\")", "Seq(3)", "Node(TreeID { peer: 1, counter: 0 })".
  std::string debug() const;
  friend bool operator==(const Index&, const Index&) = default;

 private:
  explicit Index(InternalString k) : v_(std::move(k)) {}
  explicit Index(std::size_t p) : v_(p) {}
  explicit Index(vesk_common::TreeID n) : v_(n) {}
  std::variant<InternalString, std::size_t, vesk_common::TreeID> v_;
};

struct ContainerDiff {
  ContainerID id;
  Diff diff;
  std::optional<KeptChange> kept;
  std::vector<std::pair<ContainerID, Index>> path;
  ContainerIdx idx;
  bool unknown_type = false;
};

// One user-facing event batch.
struct DocDiff {
  InternalString origin;
  Frontiers from_version;
  Frontiers to_version;
  std::vector<ContainerDiff> container_diffs;
  EventTrigger trigger = EventTrigger::Local;
};

// What one subscriber callback receives; valid only during the call.
struct DiffEvent {
  // The subscribed container; none for a whole-document subscriber.
  const ContainerID* target = nullptr;
  std::span<const ContainerDiff* const> container_diffs;
  const DocDiff* batch = nullptr;
};

}  // namespace vesk_internal
