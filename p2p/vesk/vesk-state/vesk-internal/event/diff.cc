/*
 * Carries out the operations on change records that depend on which form a record holds:
 * emptiness, joining two diffs, debug text, and reading or copying a batch. `kind()` is the
 * variant's index cast to the enum, so the enumerators must stay in the order of the alternatives;
 * the switches rely on this when they dereference an `as_...` result without a check. A batch
 * holds its version and entries either borrowed or owned, and the accessors hide which.
 * `into_owned` must run while the producer's records still exist, since it reads them.
 */
#include "vesk-internal/event/diff.h"

#include <fmt/format.h>

#include "vesk-common/debug_text.h"
#include "vesk-common/value.h"

namespace vesk_internal {
namespace {

// The engine's text of a float: 2.5, 0.0, -3.0.
std::string float_text(double d) {
  const std::string v = vesk_common::VeskValue::Double(d).debug();  // "Double(...)"
  // Drops the 7 characters of `Double(` and the closing bracket: `Double(2.5)` has 11 characters,
  // so 3 are taken from offset 7, giving `2.5`.
  return v.substr(7, v.size() - 8);
}

std::string tuple(std::string_view name, const std::string& inner) {
  return vesk_common::debug_tuple(name, inner, false);
}

}  // namespace

bool InternalDiff::is_empty() const {
  switch (kind()) {
    case Kind::ListRaw:
      return as_list_raw()->is_empty();
    case Kind::RichtextRaw:
      return as_richtext_raw()->is_empty();
    case Kind::Map:
      return as_map()->is_empty();
    case Kind::Tree:
      return as_tree()->is_empty();
    case Kind::MovableList:
      return as_movable_list()->is_empty();
    case Kind::Counter:
      return *as_counter() == 0.0;
    case Kind::Unknown:
      break;
  }
  return true;
}

std::string InternalDiff::debug() const {
  switch (kind()) {
    case Kind::ListRaw:
      return tuple("ListRaw", as_list_raw()->debug());
    case Kind::RichtextRaw:
      return tuple("RichtextRaw", as_richtext_raw()->debug_text(false));
    case Kind::Map:
      return tuple("Map", as_map()->debug());
    case Kind::Tree:
      return tuple("Tree", as_tree()->debug());
    case Kind::MovableList:
      return tuple("MovableList", as_movable_list()->debug());
    case Kind::Counter:
      return tuple("Counter", float_text(*as_counter()));
    case Kind::Unknown:
      break;
  }
  return "Unknown";
}

bool Diff::is_empty() const {
  switch (kind()) {
    case Kind::List:
      return as_list()->is_empty();
    case Kind::Text:
      return as_text()->is_empty();
    case Kind::Map:
      return as_map()->is_empty();
    case Kind::Tree:
      return as_tree()->is_empty();
    case Kind::Counter:
      return *as_counter() == 0.0;
    case Kind::Unknown:
      break;
  }
  return true;
}

std::expected<Diff, Diff> Diff::compose(Diff earlier, Diff later) {
  if (earlier.kind() != later.kind() || earlier.kind() == Kind::Unknown) {
    // Value and error are both a `Diff`, so `std::unexpected` is what marks this as a refusal; a
    // plain return would read as success.
    return std::unexpected(std::move(earlier));
  }
  switch (earlier.kind()) {
    case Kind::List:
      earlier.as_list()->compose(*later.as_list());
      break;
    case Kind::Text:
      earlier.as_text()->compose(*later.as_text());
      break;
    case Kind::Map:
      *earlier.as_map() = std::move(*earlier.as_map()).compose(std::move(*later.as_map()));
      break;
    case Kind::Tree:
      *earlier.as_tree() = std::move(*earlier.as_tree()).compose(std::move(*later.as_tree()));
      break;
    case Kind::Counter:
      // The sum may be 0.0, as for 2.5 and -2.5, so a successful compose can give an empty diff.
      earlier.v_ = *earlier.as_counter() + *later.as_counter();
      break;
    case Kind::Unknown:
      break;
  }
  return earlier;
}

std::string Diff::debug() const {
  switch (kind()) {
    case Kind::List:
      return tuple("List", as_list()->debug_text(false));
    case Kind::Text:
      return tuple("Text", as_text()->debug_text(false));
    case Kind::Map:
      return tuple("Map", as_map()->debug());
    case Kind::Tree:
      return tuple("Tree", as_tree()->debug());
    case Kind::Counter:
      return tuple("Counter", float_text(*as_counter()));
    case Kind::Unknown:
      break;
  }
  return "Unknown";
}

std::string DiffVariant::debug(bool pretty) const {
  if (const InternalDiff* d = as_internal()) {
    // `pretty` shapes just this wrapper; the diff's own `debug` takes no such flag.
    return vesk_common::debug_tuple("Internal", d->debug(), pretty);
  }
  if (const Diff* d = as_external())
    return vesk_common::debug_tuple("External", d->debug(), pretty);
  return "None";
}

const Frontiers& InternalDocDiff::version_after() const {
  if (const Frontiers* const* borrowed = std::get_if<const Frontiers*>(&version_)) {
    return **borrowed;
  }
  return std::get<Frontiers>(version_);
}

std::span<const InternalContainerDiff> InternalDocDiff::container_diffs() const {
  if (const auto* borrowed = std::get_if<std::span<const InternalContainerDiff>>(&diffs_)) {
    return *borrowed;
  }
  // The span points into this batch's own vector, so it must not outlive the batch.
  return std::get<std::vector<InternalContainerDiff>>(diffs_);
}

bool InternalDocDiff::is_owned() const {
  return std::holds_alternative<Frontiers>(version_) &&
         std::holds_alternative<std::vector<InternalContainerDiff>>(diffs_);
}

InternalDocDiff InternalDocDiff::into_owned() && {
  std::span<const InternalContainerDiff> from = container_diffs();
  // Copies the entries even when the batch already owns them, so the source keeps its entries and
  // gives up only its origin.
  std::vector<InternalContainerDiff> copies(from.begin(), from.end());
  return owned(std::move(origin), trigger, version_after(), std::move(copies));
}

std::string Index::debug() const {
  if (const InternalString* k = as_key()) return tuple("Key", vesk_common::quoted(k->as_str()));
  if (auto p = as_seq()) return tuple("Seq", fmt::to_string(*p));
  // An index holds one of three alternatives, so with key and position ruled out the node is set.
  return tuple("Node", fmt::format("{}", *as_node()));
}

}  // namespace vesk_internal
