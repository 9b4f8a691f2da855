// The state value codec (module `vesk_internal::state::value_decode`): the
// byte form of document values inside a container's stored state. A tagged
// value is a one-byte tag (Null 0, Bool 1, Double 2, I64 3, String 4, List 5,
// Map 6, Container 7, Binary 8) and its payload: a bool byte, a little-endian
// f64, a zigzag LEB128, a LEB128 length and UTF-8, a LEB128 count and the
// elements (a map's as key string and tagged value), a container id in its
// record form, or a LEB128 length and raw bytes. A list body and a map body
// are the payloads of tags 5 and 6 without the tag.
//
// This is not the op-value encoding of change blocks. Both directions use
// explicit stacks, so nesting depth is bounded only by memory. Map entries
// are written in ascending key order, so equal values give equal bytes;
// readers accept any order (a repeated key keeps the later value) and
// non-minimal LEB128 forms.
//
// Every read failure is VeskError::DecodeError "Decode snapshot value
// failed: <reason>"; trailing bytes after a body are handed back as the
// rest. Pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vesk-common/error.h"
#include "vesk-common/value.h"

namespace vesk_internal::state::value_decode {

using vesk_common::VeskMap;
using vesk_common::VeskResult;
using vesk_common::VeskValue;
using ByteView = std::span<const std::uint8_t>;
// A map body read into key order (ordered by the keys' bytes).
using BTreeMap = std::map<std::string, VeskValue, std::less<>>;

void encode_value(const VeskValue& value, std::vector<std::uint8_t>& out);
// A map body: the count, then per entry (ascending keys) a string and a value.
void encode_map(const VeskMap& map, std::vector<std::uint8_t>& out);
// A list body.
void encode_list(std::span<const VeskValue> items, std::vector<std::uint8_t>& out);

// One tagged value at the front of `in`; `in` moves past it.
VeskResult<VeskValue> decode_value_inner(ByteView& in);
// A list body (or a map body) at the front of `bytes`, and the rest.
VeskResult<std::pair<VeskValue, ByteView>> decode_collection(ByteView bytes, bool as_map);
VeskResult<std::pair<BTreeMap, ByteView>> decode_btree_map(ByteView bytes);

// The container id record form used in tag 7 and in wrapper headers.
void encode_container_id(const vesk_common::ContainerID& id, std::vector<std::uint8_t>& out);
// Failure reasons in the codec's words, without the prefix.
std::expected<vesk_common::ContainerID, std::string> read_container_id(ByteView& in);

}  // namespace vesk_internal::state::value_decode
