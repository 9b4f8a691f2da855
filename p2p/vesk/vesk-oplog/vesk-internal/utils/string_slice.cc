/*
 * Implements a text piece that is either a range of a shared arena buffer or an owned string.
 * Constructors check the bytes once, and the other methods then rely on valid UTF-8. Callers give
 * positions in scalars; byte_offset turns them into byte positions for splitting, slicing and
 * inserting. Arena pieces are cut and joined by changing their range, owned ones by copying or
 * moving bytes.
 */
#include "vesk-internal/utils/string_slice.h"

#include "vesk-common/panic.h"
#include "vesk-common/utf8.h"
#include "vesk-internal/utils/utf16.h"

namespace vesk_internal {

namespace {

using vesk_common::panic;

// The size test comes first so that s[i] is not read at the end. Bytes of the form 10xxxxxx
// continue a character.
bool is_boundary(std::string_view s, std::size_t i) {
  return i == s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

}  // namespace

StringSlice::StringSlice() : v_(std::string()) {
  std::get<std::string>(v_).reserve(kDefaultCapacity);
}

StringSlice::StringSlice(BytesSlice slice) : v_(std::move(slice)) {
  const auto& s = std::get<BytesSlice>(v_);
  // The range is checked before as_str reads through it. Without a buffer, only the empty range
  // 0..0 passes.
  if (s.start() > s.end() || (s.buffer() && s.end() > s.buffer()->capacity()) ||
      (!s.buffer() && s.end() != 0)) {
    panic("InternalError: a text slice reaches outside its buffer");
  }
  if (!vesk_common::is_valid_utf8(s.as_str()))
    panic("InternalError: a text slice is not valid UTF-8");
}

StringSlice::StringSlice(std::string text) : v_(std::move(text)) {
  if (!vesk_common::is_valid_utf8(std::get<std::string>(v_)))
    panic("InternalError: text is not valid UTF-8");
}

std::string_view StringSlice::as_str() const {
  if (const auto* a = std::get_if<BytesSlice>(&v_)) return a->as_str();
  return std::get<std::string>(v_);
}

std::size_t StringSlice::capacity() const {
  if (const auto* o = std::get_if<std::string>(&v_)) return o->capacity();
  // An arena slice reports no spare room beyond its text.
  return as_str().size();
}

std::size_t StringSlice::rle_len() const {
  return utils::utf16::count_unicode_chars(as_str());
}

// Walks from the front, so the cost grows with `at`. In "héllo", offset 2 gives byte 3, because é
// fills bytes 1 and 2.
std::size_t StringSlice::byte_offset(std::size_t at) const {
  const std::string_view s = as_str();
  std::size_t i = 0;
  for (std::size_t k = 0; k < at; ++k) {
    if (i >= s.size()) panic("InternalError: a text offset beyond its end");
    ++i;
    while (i < s.size() && !is_boundary(s, i)) ++i;
  }
  return i;
}

StringSlice StringSlice::split(std::size_t at) {
  const std::size_t b = byte_offset(at);
  if (auto* a = std::get_if<BytesSlice>(&v_)) {
    const auto cut = static_cast<std::uint32_t>(b);
    // The right part is taken before the left is shortened, since both cuts are measured on the
    // uncut slice.
    StringSlice right(a->sub(cut, static_cast<std::uint32_t>(a->size())));
    *a = a->sub(0, cut);
    return right;
  }
  auto& o = std::get<std::string>(v_);
  StringSlice right(o.substr(b));
  o.resize(b);
  return right;
}

StringSlice StringSlice::_slice(std::size_t from, std::size_t to) const {
  const std::size_t a = byte_offset(from);
  const std::size_t b = byte_offset(to);
  if (a > b) panic("InternalError: a text slice with its end before its start");
  if (const auto* s = std::get_if<BytesSlice>(&v_)) {
    return StringSlice(s->sub(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)));
  }
  return StringSlice(std::string(as_str().substr(a, b - a)));
}

std::expected<void, StringSlice> StringSlice::try_insert(std::size_t pos, StringSlice&& other) {
  auto* o = std::get_if<std::string>(&v_);
  // Room is compared in bytes, not scalars. On refusal the text goes back to the caller in the
  // error.
  if (!o || o->capacity() < o->size() + other.as_str().size())
    return std::unexpected(std::move(other));
  const std::size_t b = byte_offset(pos);
  o->insert(b, other.as_str());
  return {};
}

// Mixed kinds never merge. For arena slices order matters: this one must end exactly where `next`
// starts.
bool StringSlice::can_merge(const StringSlice& next) const {
  const auto* a = std::get_if<BytesSlice>(&v_);
  const auto* b = std::get_if<BytesSlice>(&next.v_);
  if (a && b) return a->same_buffer(*b) && a->end() == b->start();
  const auto* o = std::get_if<std::string>(&v_);
  return o && !b && o->capacity() >= o->size() + next.as_str().size();
}

void StringSlice::merge_right(const StringSlice& next) {
  if (auto* a = std::get_if<BytesSlice>(&v_)) {
    const auto* b = std::get_if<BytesSlice>(&next.v_);
    if (!b || !a->same_buffer(*b) || a->end() != b->start())
      panic("InternalError: merging text slices that do not touch");
    *a = BytesSlice(a->buffer(), a->start(), b->end());
    return;
  }
  if (next.is_arena()) return;
  // The capacity is not checked again here; a caller that wants to avoid a reallocation asks
  // can_merge first.
  std::get<std::string>(v_).append(next.as_str());
}

void StringSlice::merge_left(const StringSlice& left) {
  if (auto* a = std::get_if<BytesSlice>(&v_)) {
    const auto* l = std::get_if<BytesSlice>(&left.v_);
    if (!l) return;
    if (!a->same_buffer(*l) || l->end() != a->start())
      panic("InternalError: merging text slices that do not touch");
    *a = BytesSlice(a->buffer(), l->start(), a->end());
    return;
  }
  if (left.is_arena()) return;
  std::get<std::string>(v_).insert(0, left.as_str());
}

}  // namespace vesk_internal
