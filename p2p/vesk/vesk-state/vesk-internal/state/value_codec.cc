/*
 * Turns values into the bytes used in state snapshots and back. Both directions walk nested values
 * with an explicit stack, not recursion, so depth costs heap and not call stack. Encoding writes a
 * tag and the content, or a count for a collection, then the children, with map keys sorted so
 * that equal maps give equal bytes. Decoding reads through a `Cursor` that advances the caller's
 * view, and collects children in `Frame`s until their counts run out. Inner helpers report plain
 * text reasons; the value decoders wrap them into a `VeskError`.
 */
#include "vesk-internal/state/value_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>
#include <variant>

#include "support/record/record.h"
#include "vesk-common/panic.h"
#include "vesk-common/utf8.h"
#include "vesk-internal/block/leb128.h"

namespace vesk_internal::state::value_decode {

namespace {

using vesk_common::ContainerID;
using vesk_common::ContainerType;
using vesk_common::VeskError;
using Reason = std::string;

// The numbers are the format: reordering the names would change the meaning of stored bytes. The
// encoder writes a tag as one byte and the decoder reads a varint; the two agree as long as tags
// stay below 128.
enum Tag : std::uint8_t { kNull, kBool, kDouble, kI64, kString, kList, kMap, kContainer, kBinary };

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  support::record::Writer(out).varint(v);
}

// The length counts bytes, not characters.
void put_str(std::vector<std::uint8_t>& out, std::string_view s) {
  put_varint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Low byte first by shifting, so the host's byte order plays no part: 1.0 gives six zero bytes,
// then F0 3F. The bit pattern is copied as it is, so NaN payloads and the sign of zero survive.
void put_f64(std::vector<std::uint8_t>& out, double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// A scalar, string, bytes or container value, or the start of a collection.
void put_head(const VeskValue& v, std::vector<std::uint8_t>& out) {
  using K = VeskValue::Kind;
  // Lists and maps get just a tag and a count here; their elements must follow, and
  // `push_children` queues them.
  switch (v.kind()) {
    case K::Null:
      out.push_back(kNull);
      return;
    case K::Bool:
      out.push_back(kBool);
      out.push_back(*v.as_bool() ? 1 : 0);
      return;
    case K::Double:
      out.push_back(kDouble);
      put_f64(out, *v.as_double());
      return;
    case K::I64:
      out.push_back(kI64);
      // Zigzag keeps small negative numbers short: -1 becomes 1, 1 becomes 2.
      put_varint(out, support::record::zigzag(*v.as_i64()));
      return;
    case K::String:
      out.push_back(kString);
      put_str(out, v.as_string()->as_str());
      return;
    case K::Binary: {
      out.push_back(kBinary);
      const auto b = v.as_binary()->bytes();
      put_varint(out, b.size());
      out.insert(out.end(), b.begin(), b.end());
      return;
    }
    case K::Container:
      out.push_back(kContainer);
      encode_container_id(*v.as_container(), out);
      return;
    case K::List:
      out.push_back(kList);
      put_varint(out, v.as_list()->size());
      return;
    case K::Map:
      out.push_back(kMap);
      put_varint(out, v.as_map()->size());
      return;
  }
}

// Sorting makes the output independent of the map's iteration order. The pointers refer to the
// map's own entries, so the map must not change while they are in use.
std::vector<const VeskMap::value_type*> sorted_entries(const VeskMap& m) {
  std::vector<const VeskMap::value_type*> e;
  e.reserve(m.size());
  for (const auto& kv : m) e.push_back(&kv);
  std::sort(e.begin(), e.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return e;
}

// Work items of the encoder: a key to write, or a value.
using Item = std::variant<std::string_view, const VeskValue*>;

// Pushes in reverse because the stack gives back the last item first, and a value before its key
// so that the key comes out ahead of it. For {a: 1, b: 2} the pushes are 2, b, 1, a. Scalars push
// nothing. `entries` dies on return, but the items point into the map, not into that vector.
void push_children(const VeskValue& v, std::vector<Item>& stack) {
  if (const auto* l = v.as_list()) {
    const auto& items = l->items();
    for (auto it = items.rbegin(); it != items.rend(); ++it) stack.emplace_back(&*it);
  } else if (const auto* m = v.as_map()) {
    const auto entries = sorted_entries(m->entries());
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      stack.emplace_back(&(*it)->second);
      stack.emplace_back(std::string_view((*it)->first));
    }
  }
}

// Writes each value before its children, so the count stands ahead of the elements. [1, [2]] comes
// out as 5 2, 3 2, 5 1, 3 4: list of two, integer 1, list of one, integer 2, with the integers in
// zigzag form.
void encode_items(std::vector<Item>& stack, std::vector<std::uint8_t>& out) {
  while (!stack.empty()) {
    // Copied before the pop, as `push_children` may grow the stack and move its storage.
    Item it = stack.back();
    stack.pop_back();
    if (const auto* key = std::get_if<std::string_view>(&it)) {
      put_str(out, *key);
      continue;
    }
    const VeskValue& v = *std::get<const VeskValue*>(it);
    put_head(v, out);
    push_children(v, stack);
  }
}

// A cursor over the input whose failures are reasons in the codec's words.
class Cursor {
 public:
  // Holds a reference to the caller's view, which must outlive the cursor. Reads move that view
  // forward; a failed read does not rewind what was consumed before it.
  explicit Cursor(ByteView& in) : in_(in) {}

  std::expected<std::uint64_t, Reason> u64() {
    auto v = block::read_uleb64(in_);
    if (!v) return std::unexpected(Reason(v.error()));
    return *v;
  }
  std::expected<std::uint32_t, Reason> u32() {
    auto v = block::read_uleb32(in_);
    if (!v) return std::unexpected(Reason(v.error()));
    return *v;
  }
  std::expected<std::uint8_t, Reason> byte() {
    if (in_.empty()) return std::unexpected(Reason(block::kFillWholeBuffer));
    const std::uint8_t b = in_[0];
    in_ = in_.subspan(1);
    return b;
  }
  std::expected<ByteView, Reason> raw(std::uint64_t n) {
    // Compared as 64 bits before the cast, so a huge length cannot shrink into a small one where
    // `size_t` is narrower.
    if (n > in_.size()) return std::unexpected(Reason(block::kFillWholeBuffer));
    ByteView out = in_.first(static_cast<std::size_t>(n));
    in_ = in_.subspan(static_cast<std::size_t>(n));
    return out;
  }
  // `raw` checks the length against the input before a string is built, so an oversized length
  // fails without allocating.
  std::expected<std::string, Reason> str() {
    auto n = u64();
    if (!n) return std::unexpected(std::move(n).error());
    auto b = raw(*n);
    if (!b) return std::unexpected(std::move(b).error());
    if (!vesk_common::is_valid_utf8(*b))
      return std::unexpected(Reason("invalid UTF-8 in a string"));
    return std::string(reinterpret_cast<const char*>(b->data()), b->size());
  }

 private:
  ByteView& in_;
};

// Mirrors `encode_container_id`: variant 0 is a name and a type byte, variant 1 a peer, a counter
// and a type byte.
std::expected<ContainerID, Reason> read_cid(Cursor& c) {
  auto variant = c.u32();
  if (!variant) return std::unexpected(std::move(variant).error());
  if (*variant > 1)
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 2", *variant));
  if (*variant == 0) {
    auto name = c.str();
    if (!name) return std::unexpected(std::move(name).error());
    auto type = c.byte();
    if (!type) return std::unexpected(std::move(type).error());
    // The byte is mapped to a type first, and the type's code is what gets tested, so an unknown
    // kind fails here before an id is made from it.
    if (ContainerType::from_record_byte(*type).to_code() > ContainerType::kMaxCode)
      return std::unexpected(fmt::format("invalid container kind {}", *type));
    return ContainerID::root(vesk_common::InternalString(*name),
                             ContainerType::from_record_byte(*type));
  }
  auto peer = c.u64();
  if (!peer) return std::unexpected(std::move(peer).error());
  auto counter = c.u32();
  if (!counter) return std::unexpected(std::move(counter).error());
  auto type = c.byte();
  if (!type) return std::unexpected(std::move(type).error());
  if (ContainerType::from_record_byte(*type).to_code() > ContainerType::kMaxCode)
    return std::unexpected(fmt::format("invalid container kind {}", *type));
  const auto z = *counter;
  // Undoes the zigzag: the low bit selects an all-ones mask that flips the rest. 3 gives 1 xor all
  // ones, which is -2; 4 gives 2.
  const auto n = static_cast<std::int32_t>((z >> 1) ^ (0u - (z & 1u)));
  return ContainerID::new_normal({*peer, n}, ContainerType::from_record_byte(*type));
}

// What one tag read yields before nested elements: a finished value, or the
// count of a list or a map.
struct Header {
  std::optional<VeskValue> value;
  std::uint64_t count = 0;
  bool is_map = false;
};

std::expected<Header, Reason> read_header(Cursor& c) {
  auto tag = c.u32();
  if (!tag) return std::unexpected(std::move(tag).error());
  switch (*tag) {
    case kNull:
      return Header{VeskValue::Null()};
    case kBool: {
      auto b = c.byte();
      if (!b) return std::unexpected(std::move(b).error());
      // Only 0 and 1 are accepted, so a bool has a single encoding.
      if (*b > 1) return std::unexpected(fmt::format("invalid bool byte {}", *b));
      return Header{VeskValue::Bool(*b == 1)};
    }
    case kDouble: {
      auto b = c.raw(8);
      if (!b) return std::unexpected(std::move(b).error());
      std::uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits |= std::uint64_t{(*b)[i]} << (8 * i);
      return Header{VeskValue::Double(std::bit_cast<double>(bits))};
    }
    case kI64: {
      auto v = c.u64();
      if (!v) return std::unexpected(std::move(v).error());
      return Header{VeskValue::I64(support::record::unzigzag(*v))};
    }
    case kString: {
      auto s = c.str();
      if (!s) return std::unexpected(std::move(s).error());
      return Header{VeskValue::String(std::move(*s))};
    }
    case kList:
    case kMap: {
      auto n = c.u64();
      if (!n) return std::unexpected(std::move(n).error());
      // The count is passed on unchecked; one that exceeds the input fails later, when the
      // elements run out.
      return Header{std::nullopt, *n, *tag == kMap};
    }
    case kContainer: {
      auto id = read_cid(c);
      if (!id) return std::unexpected(std::move(id).error());
      return Header{VeskValue::Container(std::move(*id))};
    }
    case kBinary: {
      auto n = c.u64();
      if (!n) return std::unexpected(std::move(n).error());
      auto b = c.raw(*n);
      if (!b) return std::unexpected(std::move(b).error());
      return Header{VeskValue::Binary(std::vector<std::uint8_t>(b->begin(), b->end()))};
    }
    default:
      return std::unexpected(
          fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 9", *tag));
  }
}

// One open collection of the decoder.
struct Frame {
  std::optional<std::string> pending_key;
  std::uint64_t remaining = 0;
  std::variant<std::vector<VeskValue>, VeskMap> collection;

  // The variant starts out as an empty list, so only a map needs setting. No space is reserved for
  // `count`, which comes from the input and may be far too large.
  static Frame open(std::uint64_t count, bool is_map) {
    Frame f;
    f.remaining = count;
    if (is_map) f.collection = VeskMap{};
    return f;
  }
  bool is_map() const { return collection.index() == 1; }
  // Call only while `remaining` is above zero, or the count wraps around. A repeated key
  // overwrites the earlier value but still uses up one element, so the map may end up smaller than
  // its count.
  void push(VeskValue v) {
    if (auto* m = std::get_if<VeskMap>(&collection)) {
      if (!pending_key)
        vesk_common::panic("InternalError: a map frame got a value without its key");
      (*m)[std::move(*pending_key)] = std::move(v);
      // Moving the string out leaves the optional engaged; without the reset the missing-key check
      // would not fire for the next value.
      pending_key.reset();
    } else {
      std::get<0>(collection).push_back(std::move(v));
    }
    --remaining;
  }
  // Moves the contents out, so a frame can be finished only once.
  VeskValue finish() && {
    if (auto* m = std::get_if<VeskMap>(&collection)) return VeskValue::Map(std::move(*m));
    return VeskValue::List(std::move(std::get<0>(collection)));
  }
};

// Completes `first` and everything nested in it.
std::expected<VeskValue, Reason> decode(Cursor& c, Frame first) {
  std::vector<Frame> stack;
  stack.push_back(std::move(first));
  for (;;) {
    // Tested before any read, so an empty collection closes without consuming a byte. A finished
    // one becomes an element of the frame below, which may complete that one in turn; the last to
    // finish is the result.
    if (stack.back().remaining == 0) {
      VeskValue done = std::move(stack.back()).finish();
      stack.pop_back();
      if (stack.empty()) return done;
      stack.back().push(std::move(done));
      continue;
    }
    if (stack.back().is_map()) {
      auto key = c.str();
      if (!key) return std::unexpected(std::move(key).error());
      // Stored in the frame, not in a local, because the value may open further frames before it
      // is complete.
      stack.back().pending_key = std::move(*key);
    }
    auto h = read_header(c);
    if (!h) return std::unexpected(std::move(h).error());
    if (h->value) {
      stack.back().push(std::move(*h->value));
    } else {
      // Growing the stack can move the frames, which is why the loop calls `back()` afresh and
      // keeps no reference.
      stack.push_back(Frame::open(h->count, h->is_map));
    }
  }
}

// For bare reasons only; an error that has been through here must be passed on as it is, or the
// prefix would appear twice.
std::unexpected<VeskError> failed(const Reason& why) {
  return std::unexpected(
      VeskError::DecodeError(fmt::format("Decode snapshot value failed: {}", why)));
}

}  // namespace

void encode_container_id(const ContainerID& id, std::vector<std::uint8_t>& out) {
  if (id.is_root()) {
    put_varint(out, 0);
    put_str(out, id.name().as_str());
  } else {
    put_varint(out, 1);
    put_varint(out, id.peer());
    const auto n = id.counter();
    // Zigzag in 32 bits. The left shift is done unsigned so that no sign bit overflows, and `n >>
    // 31` is all ones for a negative counter: -2 becomes 3.
    put_varint(out, (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31));
  }
  out.push_back(id.container_type().to_record_byte());
}

// Advances `in` past the id. The error is the bare reason, without the prefix the value decoders
// add.
std::expected<ContainerID, std::string> read_container_id(ByteView& in) {
  Cursor c(in);
  return read_cid(c);
}

// Writes the tag too, so `decode_value_inner` can read the result without being told its kind. The
// value must stay unchanged during the call, as the stack only points into it.
void encode_value(const VeskValue& value, std::vector<std::uint8_t>& out) {
  std::vector<Item> stack;
  stack.emplace_back(&value);
  encode_items(stack, out);
}

// No map tag, just the count and the sorted entries, so the reader has to know that a map follows.
// The nested values do carry their tags.
void encode_map(const VeskMap& map, std::vector<std::uint8_t>& out) {
  put_varint(out, map.size());
  std::vector<Item> stack;
  const auto entries = sorted_entries(map);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    stack.emplace_back(&(*it)->second);
    stack.emplace_back(std::string_view((*it)->first));
  }
  encode_items(stack, out);
}

// The list counterpart, also without a tag; `decode_collection` with `as_map` false reads it back.
void encode_list(std::span<const VeskValue> items, std::vector<std::uint8_t>& out) {
  put_varint(out, items.size());
  std::vector<Item> stack;
  stack.reserve(items.size());
  for (auto it = items.rbegin(); it != items.rend(); ++it) stack.emplace_back(&*it);
  encode_items(stack, out);
}

// Leaves `in` just behind the value, so values can be read one after another. After a failure `in`
// may stand partway through the value.
VeskResult<VeskValue> decode_value_inner(ByteView& in) {
  Cursor c(in);
  auto h = read_header(c);
  if (!h) return failed(h.error());
  // A scalar is finished with its header and needs no frame.
  if (h->value) return std::move(*h->value);
  auto v = decode(c, Frame::open(h->count, h->is_map));
  if (!v) return failed(v.error());
  return std::move(*v);
}

// Reads what `encode_map` or `encode_list` wrote; `as_map` must match, as the bytes do not say
// which it was. The caller's view is left alone and the unread rest is returned.
VeskResult<std::pair<VeskValue, ByteView>> decode_collection(ByteView bytes, bool as_map) {
  ByteView in = bytes;
  Cursor c(in);
  auto n = c.u64();
  if (!n) return failed(n.error());
  auto v = decode(c, Frame::open(*n, as_map));
  if (!v) return failed(v.error());
  return std::pair{std::move(*v), in};
}

VeskResult<std::pair<BTreeMap, ByteView>> decode_btree_map(ByteView bytes) {
  ByteView in = bytes;
  Cursor c(in);
  auto n = c.u64();
  if (!n) return failed(n.error());
  BTreeMap out;
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto key = c.str();
    if (!key) return failed(key.error());
    // Works on the same `in` as the cursor, so the next key is read from where this value ended.
    auto v = decode_value_inner(in);
    // Already wrapped by `decode_value_inner`, so it is passed on without `failed`.
    if (!v) return std::unexpected(std::move(v).error());
    // The last of several equal keys wins, as in `Frame::push`.
    out.insert_or_assign(std::move(*key), std::move(*v));
  }
  return std::pair{std::move(out), in};
}

}  // namespace vesk_internal::state::value_decode
