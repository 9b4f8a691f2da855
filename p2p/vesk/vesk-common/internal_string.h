// `InternalString`: the engine's string for names and keys (map keys, root
// container names, style keys). A text of at most 7 bytes lives inside the
// value's one 64-bit word; a longer one is interned: one shared,
// reference-counted body per distinct text in the process, kept in a
// process-wide set, so equal texts share memory and copies cost a count.
//
// The set forgets a text when its last user lets go of it; a sweep, run when
// the set's capacity reaches a doubling threshold (65,536 at first), removes
// the texts that this rule missed when two threads let go at once.
//
// Thread-safety: values are created, copied and dropped on any thread; the
// set is behind one mutex and reference counts are atomic.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vesk-common/debug_text.h"
#include "vesk-common/fast_hash.h"

namespace vesk_common {

static_assert(std::endian::native == std::endian::little, "the inline form assumes a little-endian word");

class InternalString {
 public:
  static constexpr std::size_t kMaxInline = 7;

  InternalString() noexcept : word_(kInlineTag) {}
  InternalString(std::string_view text);  // NOLINT: strings convert implicitly
  InternalString(const std::string& text) : InternalString(std::string_view(text)) {}
  InternalString(const char* text) : InternalString(std::string_view(text)) {}
  InternalString(const InternalString& other) noexcept;
  InternalString(InternalString&& other) noexcept : word_(other.word_) { other.word_ = kInlineTag; }
  InternalString& operator=(const InternalString& other) noexcept;
  InternalString& operator=(InternalString&& other) noexcept;
  ~InternalString() { release(); }

  std::string_view as_str() const noexcept;
  std::size_t size() const noexcept { return as_str().size(); }
  bool empty() const noexcept { return size() == 0; }
  bool is_inline() const noexcept { return (word_ & kInlineTag) != 0; }

  friend bool operator==(const InternalString& a, const InternalString& b) noexcept {
    return a.word_ == b.word_ || a.as_str() == b.as_str();
  }
  friend std::strong_ordering operator<=>(const InternalString& a, const InternalString& b) noexcept {
    return a.as_str() <=> b.as_str();
  }
  friend bool operator==(const InternalString& a, std::string_view b) noexcept { return a.as_str() == b; }

  // "InternalString(\"notes\")"
  std::string debug() const;

 private:
  struct Body;
  friend InternalString make_interned(Body* body) noexcept;
  static constexpr std::uintptr_t kInlineTag = 1;
  explicit InternalString(std::uintptr_t word) noexcept : word_(word) {}
  Body* body() const noexcept { return reinterpret_cast<Body*>(word_); }
  void release() noexcept;
  friend struct StringSetAccess;

  // Inline: bit 0 set, the length in bits 4 to 7, the text in bytes 1 to 7.
  // Interned: a pointer to the body (aligned, so bit 0 is clear).
  std::uintptr_t word_;
};

namespace internal_string {

// The interned string for `text`, creating the set's body when there is
// none. Texts of 7 bytes or less have no body and come back inline, so that
// equal texts always share one form.
InternalString get_or_init_internalized_string(std::string_view text);

// Diagnostics of the process-wide set.
struct StringSetStats {
  std::size_t len = 0;              // live entries
  std::size_t capacity = 0;         // entries it holds before it must grow
  std::size_t sweep_threshold = 0;
};
StringSetStats string_set_stats();
bool string_set_contains(std::string_view text);

}  // namespace internal_string
}  // namespace vesk_common

template <>
struct std::hash<vesk_common::InternalString> {
  std::size_t operator()(const vesk_common::InternalString& s) const noexcept {
    return vesk_common::fast_hash_str(s.as_str());
  }
};

// Display: the text, honouring width, fill and precision.
template <>
struct fmt::formatter<vesk_common::InternalString> : fmt::formatter<std::string_view> {
  auto format(const vesk_common::InternalString& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.as_str(), ctx);
  }
};
