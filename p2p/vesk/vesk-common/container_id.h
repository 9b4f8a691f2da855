// `ContainerID`: the identity of a document container: a root container,
// named by a string and present in every copy of the document, or a
// container created by an operation and named by that operation's `ID`;
// each with its kind. Text form ("cid:root-notes:Map", "cid:12@7:Text"),
// diagnostic form (`Root("notes" Map)`, `Normal(Text 12@7)`), byte form (the
// key of a container's stored state) and record form (see record_form.h).
// Mergeable children, whose root names derive from the parent map and key,
// are built and taken apart in mergeable.h.
//
// Plain copyable value (a root name shares its interned text); safe to share
// between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "vesk-common/container_type.h"
#include "vesk-common/error.h"
#include "vesk-common/fast_hash.h"
#include "vesk-common/id.h"
#include "vesk-common/internal_string.h"

namespace vesk_common {

struct MergeableParts;

class ContainerID {
 public:
  // A root named by the user. The name must be non-empty, free of "/" and
  // NUL, and must not start with the mergeable prefix; any other name stops
  // the program (check outside names with is_valid_root_container_name).
  static ContainerID new_root(std::string_view name, ContainerType kind);
  // A root of any name, as read back from a stored or received form.
  static ContainerID root(InternalString name, ContainerType kind) {
    return ContainerID(Root{std::move(name), kind});
  }
  static ContainerID new_normal(ID id, ContainerType kind) {
    return ContainerID(Normal{id.peer, id.counter, kind});
  }

  bool is_root() const { return std::holds_alternative<Root>(v_); }
  bool is_normal() const { return !is_root(); }
  ContainerType container_type() const;
  // Roots only.
  const InternalString& name() const;
  // Normal identifiers only.
  ID id() const;
  PeerID peer() const { return id().peer; }
  Counter counter() const { return id().counter; }

  // Normal: [code] [peer, 8 bytes LE] [counter, 4 bytes LE]; root: [0x80 |
  // code] [name length, LEB128] [name]. The byte form has seven bits for the
  // code: an unknown kind whose code does not fit is written as code 127, so
  // it can never read back as another named kind.
  std::vector<std::uint8_t> to_bytes() const;
  // Fails with DecodeError "Decode container id failed".
  static std::expected<ContainerID, VeskError> try_from_bytes(std::span<const std::uint8_t> bytes);

  // Parses the text form; no detail on failure.
  static std::optional<ContainerID> try_from(std::string_view text);

  // The mergeable child of the map `parent` under `key` (mergeable.h). A
  // parent that is not a map stops the program.
  static ContainerID new_mergeable(const ContainerID& parent, std::string_view key, ContainerType kind);
  // The parent, key and kind of a mergeable identifier; none for any other.
  std::optional<MergeableParts> parse_mergeable() const;

  std::string debug() const;
  void hash_into(FastHasher& h) const;

  friend bool operator==(const ContainerID& a, const ContainerID& b);

 private:
  struct Root {
    InternalString name;
    ContainerType kind;
  };
  struct Normal {
    PeerID peer;
    Counter counter;
    ContainerType kind;
  };
  explicit ContainerID(Root r) : v_(std::move(r)) {}
  explicit ContainerID(Normal n) : v_(n) {}
  std::variant<Root, Normal> v_;
};

struct MergeableParts {
  ContainerID parent;
  std::string key;
  ContainerType kind;
};

// Whether `name` may name a root created by the user (see new_root).
bool is_valid_root_container_name(std::string_view name);

}  // namespace vesk_common

template <>
struct fmt::formatter<vesk_common::ContainerID> : fmt::formatter<std::string_view> {
  auto format(const vesk_common::ContainerID& id, fmt::format_context& ctx) const {
    if (id.is_root()) return fmt::format_to(ctx.out(), "cid:root-{}:{}", id.name(), id.container_type());
    return fmt::format_to(ctx.out(), "cid:{}:{}", id.id(), id.container_type());
  }
};

template <>
struct std::hash<vesk_common::ContainerID> {
  std::size_t operator()(const vesk_common::ContainerID& id) const noexcept {
    vesk_common::FastHasher h;
    id.hash_into(h);
    return h.finish();
  }
};
