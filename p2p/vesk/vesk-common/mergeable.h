// Mergeable child containers: a child created under a map key is named by a
// root identifier whose name derives only from the parent map and the key,
// "🤝:" followed by a payload (base ">" key-chain, with escapes and base-36
// numbers), so every peer derives the same identifier and their edits meet
// in one container. A map entry marks such a child with an 8-byte binary
// marker whose checksum binds it to the parent and key; readers turn the
// marker into the child container.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk-common/container_id.h"
#include "vesk-common/container_type.h"
#include "vesk-common/value.h"

namespace vesk_common {

// U+1F91D followed by ":".
inline constexpr std::string_view kMergeablePrefix = "\xF0\x9F\xA4\x9D:";
// Longest total of the ancestor names of a mergeable payload.
inline constexpr std::uint64_t kMaxMergeableAncestorBytes = 1'048'576;

// NUL -> "\0", "/" -> "\s", ">" -> "\>", "\" -> "\\".
void push_mergeable_escaped(std::string& out, std::string_view text);
// Undoes exactly those escapes; any other escape, a trailing "\" or a raw
// NUL or "/" fails.
std::optional<std::string> decode_mergeable_segment(std::string_view text);

// Lower-case base 36, most significant digit first.
void push_u64_base36(std::string& out, std::uint64_t v);
// 0 to 2^31-1, or "-" and 1 to 2^31; no leading zeros, no "+".
std::optional<std::int32_t> parse_i32_base36(std::string_view text);

bool validate_mergeable_payload(std::string_view payload);
// The total length of the names of all mergeable ancestors of a payload.
std::uint64_t mergeable_ancestor_name_bytes(std::string_view payload);
// The byte index of the last unescaped ">"; none when there is none or the
// text ends in an escape without its character.
std::optional<std::size_t> find_last_mergeable_separator(std::string_view text);

bool can_be_mergeable_parent(const ContainerID& id);

// The low 24 bits of the CRC-32 that binds a marker to (parent, key, code).
std::uint32_t mergeable_marker_crc24(const ContainerID& parent, std::string_view key, std::uint8_t code);
// The child kind when `value` is the marker of a mergeable child of
// `parent` under `key`.
std::optional<ContainerType> parse_mergeable_marker(const ContainerID& parent, std::string_view key,
                                                    const VeskValue& value);
// A marker becomes the child container; any other value stays as it is.
VeskValue translate_mergeable_marker_value(const ContainerID& parent, std::string_view key, VeskValue value);

}  // namespace vesk_common
