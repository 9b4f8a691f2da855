// Small instances of the delta rope for tests, obeying the element rules of
// the instances the engine uses:
//
// - `TestText`, a text value: a byte range of a shared buffer, or an owned
//   string with a reserved capacity (32 bytes for the empty value). Ranges
//   merge when adjacent in the same buffer; owned strings merge, and take an
//   insert, only when the first one's capacity holds both. Lengths count
//   Unicode scalar values.
// - `FlagMeta` (one flag, composed by logical or) and `StyleMeta` (a map of
//   names to numbers, composed by overwriting), the list and text attributes.
//
// And a plain model: a sequence of (element, attributes) cells to which a
// delta is applied item by item, for comparing compositions with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fanleaf/testing/units.h"
#include "vesk-common/debug_text.h"
#include "vesk-common/panic.h"
#include "vesk-common/utf8.h"
#include "vesk-delta/delta_rope.h"

namespace vesk_delta::testing {

class TestText {
 public:
  static constexpr std::size_t kDefaultCapacity = 32;

  TestText() = default;

  static TestText owned(std::string text, std::size_t capacity = 0) {
    TestText t;
    t.cap_ = std::max(capacity, text.size());
    t.owned_ = std::move(text);
    return t;
  }
  static TestText range(std::shared_ptr<const std::string> buffer, std::uint32_t start, std::uint32_t end) {
    if (start > end || end > buffer->size()) vesk_common::panic("test text range out of its buffer");
    TestText t;
    t.buf_ = std::move(buffer);
    t.start_ = start;
    t.end_ = end;
    return t;
  }

  bool is_range() const { return buf_ != nullptr; }
  std::size_t capacity() const { return cap_; }
  std::string_view bytes() const {
    if (buf_) return std::string_view(*buf_).substr(start_, end_ - start_);
    return owned_;
  }
  // The Unicode scalar values, one string each.
  std::vector<std::string> scalars() const {
    std::vector<std::string> out;
    std::string_view b = bytes();
    for (std::size_t i = 0; i < b.size();) {
      std::size_t j = i + 1;
      while (j < b.size() && is_continuation(b[j])) ++j;
      out.emplace_back(b.substr(i, j - i));
      i = j;
    }
    return out;
  }

  std::size_t rle_len() const {
    std::string_view b = bytes();
    if (!vesk_common::is_valid_utf8(b)) vesk_common::panic("test text is not valid UTF-8");
    std::size_t n = 0;
    for (char c : b) n += is_continuation(c) ? 0 : 1;
    return n;
  }

  TestText split(std::size_t k) {
    const std::size_t at = byte_offset(k);
    if (buf_) {
      TestText right = range(buf_, start_ + static_cast<std::uint32_t>(at), end_);
      end_ = start_ + static_cast<std::uint32_t>(at);
      return right;
    }
    TestText right = owned(owned_.substr(at));
    owned_.resize(at);
    return right;
  }

  bool can_merge(const TestText& next) const {
    if (buf_ || next.buf_) return buf_ && buf_ == next.buf_ && end_ == next.start_;
    return owned_.size() + next.owned_.size() <= cap_;
  }
  void merge_right(const TestText& next) {
    if (!can_merge(next)) vesk_common::panic("test texts that do not touch merged");
    if (buf_) {
      end_ = next.end_;
    } else {
      owned_ += next.owned_;
    }
  }
  void merge_left(const TestText& prev) {
    if (!prev.can_merge(*this)) vesk_common::panic("test texts that do not touch merged");
    if (buf_) {
      start_ = prev.start_;
    } else {
      owned_ = prev.owned_ + owned_;
      cap_ = prev.cap_;
    }
  }
  std::expected<void, TestText> try_insert(std::size_t k, TestText&& other) {
    std::string_view add = other.bytes();
    if (buf_ || owned_.size() + add.size() > cap_) return std::unexpected(std::move(other));
    owned_.insert(byte_offset(k), add);
    return {};
  }

  friend bool operator==(const TestText& a, const TestText& b) { return a.bytes() == b.bytes(); }

 private:
  static bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
  std::size_t byte_offset(std::size_t k) const {
    std::string_view b = bytes();
    std::size_t i = 0;
    for (std::size_t seen = 0; i < b.size(); ++i) {
      if (is_continuation(b[i])) continue;
      if (seen == k) return i;
      ++seen;
    }
    if (k == rle_len()) return b.size();
    vesk_common::panic("test text offset beyond its end");
  }

  std::shared_ptr<const std::string> buf_;
  std::uint32_t start_ = 0;
  std::uint32_t end_ = 0;
  std::string owned_;
  std::size_t cap_ = kDefaultCapacity;
};

struct FlagMeta {
  bool from_move = false;

  bool is_empty() const { return !from_move; }
  void compose(const FlagMeta& later) { from_move = from_move || later.from_move; }
  friend bool operator==(const FlagMeta&, const FlagMeta&) = default;
};

struct StyleMeta {
  std::map<std::string, int> styles;

  static StyleMeta of(std::string name, int value) {
    StyleMeta m;
    m.styles.emplace(std::move(name), value);
    return m;
  }
  bool is_empty() const { return styles.empty(); }
  void compose(const StyleMeta& later) {
    for (const auto& [k, v] : later.styles) styles.insert_or_assign(k, v);
  }
  friend bool operator==(const StyleMeta&, const StyleMeta&) = default;
};

}  // namespace vesk_delta::testing

template <>
struct fmt::formatter<vesk_delta::testing::TestText> : vesk_common::AlternateSpec {
  template <class Ctx>
  auto format(const vesk_delta::testing::TestText& t, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", vesk_common::quoted(t.bytes()));
  }
};

template <>
struct fmt::formatter<vesk_delta::testing::FlagMeta> : vesk_common::AlternateSpec {
  template <class Ctx>
  auto format(const vesk_delta::testing::FlagMeta& m, Ctx& ctx) const {
    return fmt::format_to(
        ctx.out(), "{}",
        vesk_common::DebugStruct("FlagMeta", alternate).field("from_move", m.from_move ? "true" : "false").finish());
  }
};

template <>
struct fmt::formatter<vesk_delta::testing::StyleMeta> : vesk_common::AlternateSpec {
  template <class Ctx>
  auto format(const vesk_delta::testing::StyleMeta& m, Ctx& ctx) const {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : m.styles) {
      out += fmt::format("{}{}: {}", first ? "" : ", ", vesk_common::quoted(k), v);
      first = false;
    }
    return fmt::format_to(ctx.out(), "{}}}", out);
  }
};

namespace vesk_delta::testing {

using ListChunk = array_vec::ArrayVec<int>;
using ListRope = DeltaRope<ListChunk, FlagMeta>;
using TextRope = DeltaRope<TestText, StyleMeta>;
using PlainTextRope = DeltaRope<TestText, delta_trait::NoAttr>;

// Short names for the values the tests build deltas of.
inline TestText txt(std::string s) { return TestText::owned(std::move(s)); }
inline StyleMeta bold() { return StyleMeta::of("bold", 1); }
inline ListChunk chunk(std::vector<int> values) {
  ListChunk c;
  for (int v : values) c.push(v);
  return c;
}

// --- the plain model ------------------------------------------------------------

template <class E, class Attr>
struct Cell {
  E elem;
  Attr attr;
  friend bool operator==(const Cell&, const Cell&) = default;
  friend void PrintTo(const Cell& c, std::ostream* os) { *os << fmt::format("{}:{}", c.elem, c.attr); }
};

inline std::vector<int> elements_of(const ListChunk& v) { return std::vector<int>(v.vec.begin(), v.vec.end()); }
inline std::vector<std::string> elements_of(const TestText& v) { return v.scalars(); }

// The old sequence changed by the delta; empty (with `ok` false) when the
// delta reads past the old sequence's end.
template <class V, class Attr, class E>
std::vector<Cell<E, Attr>> apply_delta(const DeltaRope<V, Attr>& delta, const std::vector<Cell<E, Attr>>& old,
                                 bool* ok = nullptr) {
  std::vector<Cell<E, Attr>> out;
  std::size_t i = 0;
  if (ok) *ok = true;
  for (const DeltaItem<V, Attr>& item : delta.iter()) {
    if (const auto* r = item.as_retain()) {
      if (i + r->len > old.size()) {
        if (ok) *ok = false;
        return {};
      }
      for (std::size_t k = 0; k < r->len; ++k, ++i) {
        Cell<E, Attr> c = old[i];
        c.attr.compose(r->attr);
        out.push_back(std::move(c));
      }
      continue;
    }
    const auto& rep = *item.as_replace();
    if (i + rep.delete_ > old.size()) {
      if (ok) *ok = false;
      return {};
    }
    i += rep.delete_;
    for (auto& e : elements_of(rep.value)) out.push_back(Cell<E, Attr>{std::move(e), rep.attr});
  }
  out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(i), old.end());
  return out;
}

// Empty when the rope keeps its invariants: the tree's own (shape, parents,
// summaries against the items), no removable item, and a root summary equal
// to the lengths of the items.
template <class V, class Attr>
std::string check_rope(const DeltaRope<V, Attr>& rope) {
  std::string tree = fanleaf::testing::check_invariants(rope.tree());
  if (!tree.empty()) return tree;
  delta_rope::rle_tree::Len sum;
  for (const DeltaItem<V, Attr>& item : rope.iter()) {
    if (item.can_remove()) return fmt::format("removable item {}", item);
    sum.data_len += item.data_len();
    sum.delta_len += item.rle_len();
  }
  if (!(sum == rope.cache())) return fmt::format("root summary {} but items add up to {}", rope.cache(), sum);
  return "";
}

}  // namespace vesk_delta::testing

namespace vesk_delta {

// Test failures show items and ropes in their text form.
template <class V, class Attr>
void PrintTo(const DeltaItem<V, Attr>& item, std::ostream* os) {
  *os << fmt::format("{}", item);
}

}  // namespace vesk_delta
