/*
 * Turns op values into bytes and back. ValueWriter::write appends one payload and returns its kind
 * code; the payload itself does not hold that code, so the caller must keep it and hand it to
 * ValueReader::read. Document values nested in either direction go through the
 * write_value_type_and_content and read_value_type_and_content pair, which do start with a type
 * byte. Map and mark keys become positions in the shared key register, so the reader needs the key
 * table as it stands after writing. The reader moves a single cursor, so values must be read in
 * the order they were written.
 */
#include "vesk-internal/block/value_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "support/record/leb128.h"
#include "vesk-common/utf8.h"

namespace vesk_internal {

namespace {

using vesk_common::VeskError;
using vesk_common::VeskValue;
using K = OwnedValue::Kind;

// Converts to a VeskResult of any value type, which lets every helper below fail with the same
// expression.
std::unexpected<VeskError> corrupt() { return std::unexpected(VeskError::DecodeDataCorruptionError()); }

void put_uleb(std::vector<std::uint8_t>& out, std::uint64_t v) { support::leb128::append_unsigned(out, v); }

void put_sleb(std::vector<std::uint8_t>& out, std::int64_t v) { support::leb128::append_signed(out, v); }

// Most significant byte first, and bit for bit, so -0.0 and NaN payloads survive. 1.0 has the bits
// 0x3FF0000000000000 and gives 3F F0 followed by six zero bytes.
void put_f64(std::vector<std::uint8_t>& out, double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// The length goes first so that the reader knows where the bytes end; an empty span is the single
// byte 0.
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  put_uleb(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A ceiling for one list or map count, 268,435,456, that holds however large the section is. It is
// tested before anything is reserved.
constexpr std::uint64_t kMaxNestedCount = std::uint64_t{1} << 28;

// The index is capped at 2^31 before the cast and the sum is taken in 64 bits, so neither step can
// overflow. A counter 5 below the maximum plus index 10 stays at the maximum instead of turning
// negative.
Counter saturating_add(Counter c, std::size_t j) {
  const std::int64_t v = std::int64_t{c} + static_cast<std::int64_t>(std::min<std::size_t>(j, 1U << 31));
  return static_cast<Counter>(std::min<std::int64_t>(v, std::numeric_limits<Counter>::max()));
}

}  // namespace

// The cast relies on the enumerators for codes 0 to 16 having those codes as their values, so
// reordering them would change the format. Masking makes 0x03 and 0x83 both I64, while 0x91 leaves
// 17 and becomes Future.
OwnedValue::Kind value_kind_from_u8(std::uint8_t code) {
  const std::uint8_t c = code & 0x7F;
  if (c <= 16) return static_cast<K>(c);
  return K::Future;
}

// The order of the fields in each case is the format itself: the matching case in
// ValueReader::read consumes them in the same order, and the two must change together.
std::uint8_t ValueWriter::write(const OwnedValue& v) {
  switch (v.kind()) {
    // These kinds add no bytes; the returned code says everything.
    case K::Null:
    case K::True:
    case K::False:
    case K::DeleteOnce:
    case K::DeleteSeq: break;
    case K::I64: put_sleb(out_, v.get<std::int64_t>()); break;
    case K::DeltaInt: put_sleb(out_, v.get<std::int32_t>()); break;
    case K::F64: put_f64(out_, v.get<double>()); break;
    case K::Str: put_bytes(out_, as_bytes(*v.get<std::shared_ptr<const std::string>>())); break;
    case K::Binary: put_bytes(out_, *v.get<std::shared_ptr<const std::vector<std::uint8_t>>>()); break;
    // The bytes of a kind this engine does not know go back out as they came in, behind their
    // length, so such a value passes through a read and a write unchanged.
    case K::Future: put_bytes(out_, *v.get<OwnedFutureValue>().data); break;
    case K::ContainerIdx: put_uleb(out_, v.get<std::size_t>()); break;
    case K::VeskValue: write_value_type_and_content(v.get<VeskValue>()); break;
    case K::MarkStart: {
      const auto& m = v.get<MarkStart>();
      // Registered before the nested value is written, so a new mark key gets a lower position
      // than new keys inside that value.
      const std::size_t key = keys_.register_value(m.key);
      out_.push_back(m.info);
      put_uleb(out_, m.len);
      put_uleb(out_, key);
      write_value_type_and_content(m.value);
      break;
    }
    case K::TreeMove: {
      const auto& m = v.get<EncodedTreeMove>();
      put_uleb(out_, m.target_idx);
      out_.push_back(m.is_parent_null ? 1 : 0);
      put_uleb(out_, m.position);
      // The parent is left out when the flag says there is none: target 3 at position 9 without a
      // parent is 3, 1, 9. When there is a parent it comes after the position.
      if (!m.is_parent_null) put_uleb(out_, m.parent_idx);
      break;
    }
    case K::RawTreeMove: {
      const auto& m = v.get<RawTreeMove>();
      put_uleb(out_, m.subject_peer_idx);
      // Widened with its sign first, so -1 becomes 2^64 - 1 and takes ten bytes. The reader keeps
      // the low 32 bits, which gives -1 again.
      put_uleb(out_, static_cast<std::uint64_t>(static_cast<std::int64_t>(m.subject_cnt)));
      put_uleb(out_, m.position_idx);
      // Here the flag follows the position, whereas in TreeMove it precedes it.
      out_.push_back(m.is_parent_null ? 1 : 0);
      if (!m.is_parent_null) {
        put_uleb(out_, m.parent_peer_idx);
        put_uleb(out_, static_cast<std::uint64_t>(static_cast<std::int64_t>(m.parent_cnt)));
      }
      break;
    }
    case K::ListMove: {
      const auto& m = v.get<ListMoveValue>();
      put_uleb(out_, m.from);
      put_uleb(out_, m.from_idx);
      put_uleb(out_, m.lamport);
      break;
    }
    case K::ListSet: {
      const auto& m = v.get<ListSetValue>();
      put_uleb(out_, m.peer_idx);
      put_uleb(out_, m.lamport);
      write_value_type_and_content(m.value);
      break;
    }
  }
  // For a future kind the code has the high bit set: kind 17 returns 0x91.
  return v.kind_code();
}

// Writes the value depth first with a stack of pending items, so nesting depth costs heap memory
// and not call frames. The items point into `root`, which must stay unchanged until the loop ends.
void ValueWriter::write_value_type_and_content(const VeskValue& root) {
  struct Item {
    const VeskValue* value;  // null: a key
    std::string_view key;
    // False for the root, whose type byte is written before the loop, and true for list elements
    // and map values. Key items do not use it.
    bool type_first;
  };
  auto type_byte = [](const VeskValue& v) -> std::uint8_t {
    switch (v.kind()) {
      case VeskValue::Kind::Null: return 0;
      // A bool lives entirely in its type byte, 1 for true and 2 for false, which is why the loop
      // writes no content for it.
      case VeskValue::Kind::Bool: return *v.as_bool() ? 1 : 2;
      case VeskValue::Kind::I64: return 3;
      case VeskValue::Kind::Double: return 4;
      case VeskValue::Kind::String: return 5;
      case VeskValue::Kind::Binary: return 6;
      case VeskValue::Kind::List: return 7;
      case VeskValue::Kind::Map: return 8;
      case VeskValue::Kind::Container: return 9;
    }
    return 0;
  };
  out_.push_back(type_byte(root));
  std::vector<Item> stack{{&root, {}, false}};
  while (!stack.empty()) {
    // Copied, not referenced, because the pushes below can reallocate the stack.
    const Item item = stack.back();
    stack.pop_back();
    if (!item.value) {
      // Keys are registered when they are popped, that is, in the order they appear in the output.
      // With an empty register the map {x, z} writes positions 0 and 1, and keys of a map nested
      // under x come before z.
      put_uleb(out_, keys_.register_value(InternalString(item.key)));
      continue;
    }
    const VeskValue& v = *item.value;
    if (item.type_first) out_.push_back(type_byte(v));
    switch (v.kind()) {
      case VeskValue::Kind::Null:
      case VeskValue::Kind::Bool: break;
      case VeskValue::Kind::I64: put_sleb(out_, *v.as_i64()); break;
      case VeskValue::Kind::Double: put_f64(out_, *v.as_double()); break;
      case VeskValue::Kind::String: put_bytes(out_, as_bytes(v.as_string()->as_str())); break;
      case VeskValue::Kind::Binary: put_bytes(out_, v.as_binary()->bytes()); break;
      case VeskValue::Kind::Container: out_.push_back(v.as_container()->container_type().to_code()); break;
      case VeskValue::Kind::List: {
        const auto& items = v.as_list()->items();
        put_uleb(out_, items.size());
        // Pushed back to front, so the first element pops first and its whole content is out
        // before the second begins.
        for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back({&*it, {}, true});
        break;
      }
      case VeskValue::Kind::Map: {
        const auto& entries = v.as_map()->entries();
        put_uleb(out_, entries.size());
        // By key: the map's own order follows the process's hash seed, and
        // equal values must give equal bytes.
        std::vector<std::pair<const std::string*, const VeskValue*>> sorted;
        sorted.reserve(entries.size());
        for (const auto& [key, value] : entries) sorted.emplace_back(&key, &value);
        // Plain string order, so "k10" comes before "k2". Keys in a map are distinct, so there are
        // no ties that could leave the order open.
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return *a.first < *b.first; });
        std::vector<Item> pairs;
        pairs.reserve(entries.size() * 2);
        for (const auto& [key, value] : sorted) {
          // The view refers to the map's own key string, so it stays valid after `sorted` and
          // `pairs` are gone.
          pairs.push_back({nullptr, *key, false});
          pairs.push_back({value, {}, true});
        }
        // Reversed, so that the entries pop in key order, key first.
        for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) stack.push_back(*it);
        break;
      }
    }
  }
}

vesk_common::VeskResult<std::uint64_t> ValueReader::uleb() {
  auto v = support::leb128::read_unsigned<std::uint64_t>(in_, support::leb128::Length::Any);
  if (!v) return corrupt();
  return *v;
}

vesk_common::VeskResult<std::int64_t> ValueReader::sleb() {
  auto v = support::leb128::read_signed64(in_);
  if (!v) return corrupt();
  return *v;
}

// The empty check has to come before the index, since a span does not check its bounds.
vesk_common::VeskResult<std::uint8_t> ValueReader::byte() {
  if (in_.empty()) return corrupt();
  const std::uint8_t b = in_[0];
  in_ = in_.subspan(1);
  return b;
}

// Compared in 64 bits before narrowing, so an enormous length fails instead of being cut down to a
// small one. The result is a view into the section and copies nothing; callers copy what they
// keep. A length of 0 gives an empty span.
vesk_common::VeskResult<std::span<const std::uint8_t>> ValueReader::take(std::uint64_t n) {
  if (n > in_.size()) return corrupt();
  auto out = in_.first(static_cast<std::size_t>(n));
  in_ = in_.subspan(static_cast<std::size_t>(n));
  return out;
}

// Evaluates `expr`, returns its error from the enclosing function or lambda, and otherwise
// declares `var` with the value. It expands to several statements, so it needs a braced block
// around it: the cases below have braces because of the variables it declares, and it cannot be
// the body of a bare `if`.
#define VESK_TRY(var, expr)                                   \
  auto var##_r = (expr);                                      \
  if (!var##_r) return std::unexpected(std::move(var##_r).error()); \
  auto var = *var##_r

// A failure can leave the cursor in the middle of a value, so nothing further can be read from the
// section after one.
vesk_common::VeskResult<OwnedValue> ValueReader::read(std::uint8_t code, ID op_id) {
  const K kind = value_kind_from_u8(code);
  switch (kind) {
    case K::Null:
    case K::True:
    case K::False:
    case K::DeleteOnce:
    case K::DeleteSeq: return OwnedValue::of_kind(kind);
    case K::I64: {
      VESK_TRY(v, sleb());
      return OwnedValue::I64(v);
    }
    case K::DeltaInt: {
      VESK_TRY(v, sleb());
      // Tested before the narrowing cast: 2147483648 is refused, while -2147483648 still fits.
      if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return corrupt();
      return OwnedValue::DeltaInt(static_cast<std::int32_t>(v));
    }
    case K::F64: {
      VESK_TRY(b, take(8));
      std::uint64_t bits = 0;
      // Each step moves the earlier bytes up by eight bits, which undoes the byte order of
      // put_f64.
      for (std::uint8_t x : b) bits = (bits << 8) | x;
      return OwnedValue::F64(std::bit_cast<double>(bits));
    }
    case K::Str: {
      VESK_TRY(n, uleb());
      VESK_TRY(b, take(n));
      if (!vesk_common::is_valid_utf8(b)) return corrupt();
      return OwnedValue::Str(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case K::Binary: {
      VESK_TRY(n, uleb());
      VESK_TRY(b, take(n));
      return OwnedValue::Binary({b.begin(), b.end()});
    }
    case K::Future: {
      VESK_TRY(n, uleb());
      VESK_TRY(b, take(n));
      // Stored without the high bit, so codes 0x11 and 0x91 both give kind 17. The length prefix
      // is what lets an unknown payload be stepped over.
      return OwnedValue::Future(code & 0x7F, {b.begin(), b.end()});
    }
    case K::ContainerIdx: {
      VESK_TRY(v, uleb());
      return OwnedValue::ContainerIdx(static_cast<std::size_t>(v));
    }
    case K::VeskValue: {
      VESK_TRY(v, read_value_type_and_content(op_id));
      return OwnedValue::Value(std::move(v));
    }
    case K::MarkStart: {
      VESK_TRY(info, byte());
      VESK_TRY(len, uleb());
      VESK_TRY(key, uleb());
      VESK_TRY(value, read_value_type_and_content(op_id));
      // A position equal to the table size is already out of range: with two keys only 0 and 1
      // pass.
      if (key >= keys_.size()) return corrupt();
      return OwnedValue::Mark({static_cast<std::uint32_t>(len), keys_[key], std::move(value), info});
    }
    case K::TreeMove: {
      EncodedTreeMove m;
      VESK_TRY(target, uleb());
      VESK_TRY(null_byte, byte());
      VESK_TRY(position, uleb());
      m.target_idx = target;
      // Any nonzero byte means no parent, although the writer emits only 1.
      m.is_parent_null = null_byte != 0;
      m.position = position;
      if (!m.is_parent_null) {
        VESK_TRY(parent, uleb());
        m.parent_idx = parent;
      }
      return OwnedValue::TreeMove(m);
    }
    case K::RawTreeMove: {
      RawTreeMove m;
      VESK_TRY(subject_peer, uleb());
      VESK_TRY(subject_cnt, uleb());
      VESK_TRY(position, uleb());
      VESK_TRY(null_byte, byte());
      m.subject_peer_idx = subject_peer;
      // Keeping the low 32 bits restores the sign that the writer extended: 2^64 - 1 becomes -1.
      m.subject_cnt = static_cast<std::int32_t>(static_cast<std::uint32_t>(subject_cnt));
      m.position_idx = position;
      m.is_parent_null = null_byte != 0;
      if (!m.is_parent_null) {
        VESK_TRY(parent_peer, uleb());
        VESK_TRY(parent_cnt, uleb());
        m.parent_peer_idx = parent_peer;
        m.parent_cnt = static_cast<std::int32_t>(static_cast<std::uint32_t>(parent_cnt));
      }
      return OwnedValue::RawTree(m);
    }
    case K::ListMove: {
      VESK_TRY(from, uleb());
      VESK_TRY(from_idx, uleb());
      VESK_TRY(lamport, uleb());
      return OwnedValue::ListMove({from, from_idx, lamport});
    }
    case K::ListSet: {
      VESK_TRY(peer_idx, uleb());
      VESK_TRY(lamport, uleb());
      VESK_TRY(value, read_value_type_and_content(op_id));
      return OwnedValue::ListSet({peer_idx, static_cast<std::uint32_t>(lamport), std::move(value)});
    }
  }
  return corrupt();
}

// `open` reads one value: a scalar goes straight to `attach`, a list or map becomes a new frame.
// The loop reads the next child of the top frame, or, when none are left, closes the frame and
// attaches it to the one below. It ends when `attach` finds no frame open, which means the root is
// complete. For an op at counter 10, the bytes 7, 2, 9, 2, 9, 2 give a list of two containers at
// counters 10 and 11.
vesk_common::VeskResult<VeskValue> ValueReader::read_value_type_and_content(ID op_id) {
  struct Frame {
    bool is_map = false;
    // Children not yet started; the frame closes when this is 0.
    std::uint64_t left = 0;
    std::vector<VeskValue> items;
    vesk_common::VeskMap entries;
    // Key of the entry being read. It waits here while the entry's value is decoded, which may
    // open and close many frames above this one.
    std::string key;
    Counter counter = 0;  // the counter naming containers inside
    // Set only for a list that is the root value; only there does `index`, the number of children
    // started, affect the counter.
    bool top_list = false;
    std::size_t index = 0;
  };
  std::vector<Frame> stack;
  std::optional<VeskValue> done;

  auto attach = [&](VeskValue v) {
    if (stack.empty()) {
      done = std::move(v);
      return;
    }
    Frame& f = stack.back();
    if (f.is_map) {
      // Assigning lets a repeated key keep its last value.
      f.entries.insert_or_assign(std::move(f.key), std::move(v));
    } else {
      f.items.push_back(std::move(v));
    }
  };
  // Reads one value of `type`: a scalar is attached, a list or map opens a
  // frame.
  auto open = [&](std::uint8_t type, Counter counter, bool top) -> vesk_common::VeskResult<void> {
    switch (type) {
      case 0: attach(VeskValue::Null()); return {};
      case 1: attach(VeskValue::Bool(true)); return {};
      case 2: attach(VeskValue::Bool(false)); return {};
      case 3: {
        VESK_TRY(v, sleb());
        attach(VeskValue::I64(v));
        return {};
      }
      case 4: {
        VESK_TRY(b, take(8));
        std::uint64_t bits = 0;
        for (std::uint8_t x : b) bits = (bits << 8) | x;
        attach(VeskValue::Double(std::bit_cast<double>(bits)));
        return {};
      }
      case 5: {
        VESK_TRY(n, uleb());
        VESK_TRY(b, take(n));
        if (!vesk_common::is_valid_utf8(b)) return corrupt();
        attach(VeskValue::String(std::string(reinterpret_cast<const char*>(b.data()), b.size())));
        return {};
      }
      case 6: {
        VESK_TRY(n, uleb());
        VESK_TRY(b, take(n));
        attach(VeskValue::Binary({b.begin(), b.end()}));
        return {};
      }
      case 7: {
        VESK_TRY(n, uleb());
        // Each element takes at least its type byte, so a count above the bytes left cannot be
        // true. The budget starts at the section size and is not given back when a frame closes,
        // so nested lists cannot each claim the same remaining bytes. Sound data does not run out
        // of it, since every counted element uses at least one byte of the section.
        if (n > kMaxNestedCount || n > in_.size() || n > budget_) return corrupt();
        budget_ -= static_cast<std::size_t>(n);
        Frame f;
        f.left = n;
        f.items.reserve(static_cast<std::size_t>(n));
        f.counter = counter;
        f.top_list = top;
        stack.push_back(std::move(f));
        return {};
      }
      case 8: {
        VESK_TRY(n, uleb());
        // An entry takes at least two bytes, a key position and a type. Halving the remainder
        // avoids the overflow that doubling a huge count could cause: with 4 bytes left, 3 entries
        // are refused.
        if (n > kMaxNestedCount || n > in_.size() / 2 || n > budget_) return corrupt();
        budget_ -= static_cast<std::size_t>(n);
        Frame f;
        f.is_map = true;
        f.left = n;
        f.entries.reserve(static_cast<std::size_t>(n));
        // `top_list` stays false for a map, so containers at any depth inside it share one
        // counter.
        f.counter = counter;
        stack.push_back(std::move(f));
        return {};
      }
      case 9: {
        VESK_TRY(k, byte());
        // Checked before from_code is given the byte.
        if (k > vesk_common::ContainerType::kMaxCode) return corrupt();
        attach(VeskValue::Container(
            vesk_common::ContainerID::new_normal({op_id.peer, counter}, vesk_common::ContainerType::from_code(k))));
        return {};
      }
      // An unknown type has no length to skip by, so nothing after it could be read.
      default: return corrupt();
    }
  };

  VESK_TRY(root_type, byte());
  if (auto r = open(root_type, op_id.counter, true); !r) return std::unexpected(std::move(r).error());
  while (!done) {
    // The stack cannot be empty here: without an open frame `attach` would have set `done`.
    Frame& f = stack.back();
    if (f.left == 0) {
      // Moved out and popped first, because `attach` stores into whichever frame is then on top.
      // Testing `left` before reading also closes an empty list at once.
      Frame closed = std::move(f);
      stack.pop_back();
      attach(closed.is_map ? VeskValue::Map(std::move(closed.entries)) : VeskValue::List(std::move(closed.items)));
      continue;
    }
    // Counted before the child is opened: opening may push a frame and move the stack's storage,
    // after which `f` must not be used.
    --f.left;
    // In a root list of an op at counter 10 the elements get 10, 11 and 12. A list nested in the
    // second element passes 11 on to everything inside it, as only the root is opened with `top`
    // true.
    const Counter counter = f.top_list ? saturating_add(f.counter, f.index) : f.counter;
    ++f.index;
    if (f.is_map) {
      VESK_TRY(key, uleb());
      if (key >= keys_.size()) return corrupt();
      f.key = std::string(keys_[key].as_str());
    }
    VESK_TRY(type, byte());
    if (auto r = open(type, counter, false); !r) return std::unexpected(std::move(r).error());
  }
  return std::move(*done);
}

#undef VESK_TRY

}  // namespace vesk_internal
