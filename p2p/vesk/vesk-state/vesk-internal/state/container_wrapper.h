// `ContainerWrapper`: one container's entry of the state key-value store,
// in memory. Its bytes: the kind code (Map 0, List 1, Text 2, Tree 3,
// MovableList 4, Counter 5, any other byte an unknown kind), the depth
// (LEB128), the parent (0, or 1 and the id in record form), then the kind's
// fast snapshot, which starts with the value section (except a tree's).
//
// A wrapper made from a decoded state writes those bytes when asked; one made
// from stored bytes stays bytes and answers the value, one map entry, one
// list item, the list length and the text lengths by decoding only the value
// section (cached), decoding the whole state only when asked. Stored bytes
// that do not decode give the kind decoder's error; the readers without an
// error result answer none (or 0) for them.
//
// A plain value owned by the inner store; one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "vesk-common/container_id.h"
#include "vesk-common/error.h"
#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/settings/configure.h"
#include "vesk-internal/state/state.h"
#include "vesk-internal/state/value_codec.h"
#include "vesk-internal/version/version_vector.h"
#include "vesk-kv-store/mem_store.h"

namespace vesk_internal {

using vesk_kv_store::SharedBytes;

struct ContainerHeader {
  std::optional<ContainerID> parent;
  std::uint64_t depth = 0;
  std::size_t payload_offset = 0;
  vesk_common::ContainerType kind = vesk_common::ContainerType::Map;
};

// What a wrapper needs to decode: the document's settings and its peer.
struct DecodeContext {
  const Configure* config = nullptr;
  vesk_common::PeerID peer = 0;
  // The version of the history the stored states belong to, while a
  // snapshot is taken in: the ids they name must lie within it.
  const VersionVector* within = nullptr;
};

class ContainerWrapper {
 public:
  struct TextValue {
    std::size_t unicode_len = 0;
    std::size_t utf16_len = 0;
    VeskValue value;
  };
  struct MapValue {
    state::value_decode::BTreeMap entries;
    mutable std::optional<VeskValue> cached;  // the whole map, built once
  };
  using LazyDecodedValue = std::variant<VeskValue, TextValue, MapValue>;
  struct LazyContainerData {
    std::optional<std::size_t> value_offset;
    std::optional<std::size_t> state_offset;
    std::optional<LazyDecodedValue> value;
    std::optional<SharedBytes> bytes;
  };

  // A decoded state, its parent and depth taken from the arena.
  static ContainerWrapper new_(State state, const SharedArena& arena);
  static VeskResult<ContainerWrapper> try_new_from_bytes(SharedBytes bytes);
  // "Decode container state failed" for every fault of the header.
  static VeskResult<ContainerHeader> decode_header(std::span<const std::uint8_t> bytes);

  const std::optional<ContainerID>& parent() const { return parent_; }
  std::uint64_t depth() const { return depth_; }
  vesk_common::ContainerType kind() const { return kind_; }
  bool flushed() const { return flushed_; }
  void set_flushed(bool f) { flushed_ = f; }
  bool is_decoded() const { return std::holds_alternative<State>(state_); }
  bool has_cached_value() const;
  State* state() { return std::get_if<State>(&state_); }
  const State* state() const { return std::get_if<State>(&state_); }

  bool queued = false;
  bool referenced = false;

  // The bytes of this wrapper; a lazy wrapper hands out its stored bytes
  // (it must be flushed).
  SharedBytes encode() const;

  VeskResult<void> decode_value(ContainerIdx idx, const DecodeContext& ctx);
  VeskResult<void> decode_state(ContainerIdx idx, const DecodeContext& ctx);
  VeskResult<VeskValue> try_get_value(ContainerIdx idx, const DecodeContext& ctx);
  std::optional<VeskValue> map_get(ContainerIdx idx, const DecodeContext& ctx,
                                   std::string_view key);
  std::optional<VeskValue> list_get(ContainerIdx idx, const DecodeContext& ctx, std::size_t pos);
  std::size_t list_len(ContainerIdx idx, const DecodeContext& ctx);
  std::optional<std::size_t> text_utf8_len(ContainerIdx idx, const DecodeContext& ctx);
  std::optional<std::size_t> text_utf16_len(ContainerIdx idx, const DecodeContext& ctx);
  std::optional<std::size_t> text_unicode_len(ContainerIdx idx, const DecodeContext& ctx);

  static bool is_deleted_root_value_cleared(vesk_common::ContainerType kind,
                                            const VeskValue& value);

 private:
  ContainerWrapper() = default;
  static VeskValue to_vesk_value(const LazyDecodedValue& v);
  std::optional<std::size_t> text_len(ContainerIdx idx, const DecodeContext& ctx, int unit);

  std::optional<ContainerID> parent_;
  std::variant<State, LazyContainerData> state_ = LazyContainerData{};
  std::uint64_t depth_ = 0;
  vesk_common::ContainerType kind_ = vesk_common::ContainerType::Map;
  bool flushed_ = false;
};

// The counter's value section: empty is 0.0, 8 bytes a little-endian f64.
VeskResult<double> decode_counter_value(std::span<const std::uint8_t> bytes);

}  // namespace vesk_internal
