/*
 * Gathers inserted text in one growing buffer and keeps the byte, UTF-16 and Unicode totals in
 * step with it. `alloc` cuts the text at character boundaries and passes each piece with its
 * counts to `_alloc`, which grows the buffer if needed, appends the bytes and extends the sparse
 * index. `rollback` takes buffer, index and totals back together to an earlier checkpoint.
 */
#include "vesk-internal/arena/str_arena.h"

#include <algorithm>
#include <cstring>

#include "vesk-common/panic.h"

namespace vesk_internal {

namespace {

// Length of the UTF-8 character led by `b`.
std::size_t char_len(std::uint8_t b) {
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

}  // namespace

BytesSlice BytesSlice::from_text(std::string_view text) {
  auto buf = std::make_shared<TextBuffer>(text.size());
  if (!text.empty()) std::memcpy(buf->data(), text.data(), text.size());
  return {std::move(buf), 0, static_cast<std::uint32_t>(text.size())};
}

StrArena::StrArena() : buf_(std::make_shared<TextBuffer>(0)) {}

void StrArena::alloc(std::string_view text) {
  std::size_t piece_start = 0, i = 0;
  std::uint32_t utf16 = 0, unicode = 0;
  while (i < text.size()) {
    const std::size_t n = std::min(char_len(static_cast<std::uint8_t>(text[i])), text.size() - i);
    // A four-byte character lies outside the Basic Multilingual Plane and takes a surrogate pair
    // in UTF-16, hence two units; shorter ones take one.
    utf16 += n == 4 ? 2 : 1;
    unicode += 1;
    i += n;
    // Tested only after a whole character, so no piece splits one: 128 bytes followed by a
    // four-byte character give a piece of 132.
    if (i - piece_start > 128) {
      _alloc(text.substr(piece_start, i - piece_start), utf16, unicode);
      piece_start = i;
      utf16 = unicode = 0;
    }
  }
  if (i > piece_start) _alloc(text.substr(piece_start, i - piece_start), utf16, unicode);
}

void StrArena::_alloc(std::string_view piece, std::uint32_t utf16, std::uint32_t unicode) {
  if (len_ + piece.size() > buf_->capacity()) {
    // Slices keep the old buffer; the new one starts with the same bytes.
    auto bigger = std::make_shared<TextBuffer>(std::max({buf_->capacity() * 2, len_ + piece.size(), std::size_t{256}}));
    if (len_) std::memcpy(bigger->data(), buf_->data(), len_);
    buf_ = std::move(bigger);
  }
  if (!piece.empty()) std::memcpy(buf_->data() + len_, piece.data(), piece.size());
  len_ += piece.size();
  utf8_len_ += static_cast<std::uint32_t>(piece.size());
  utf16_len_ += utf16;
  unicode_len_ += unicode;
  // The origin entry makes `back()` valid below and gives the first distance something to be
  // measured from.
  if (index_.empty()) index_.push_back({0, 0, 0});
  if (utf8_len_ - index_.back().utf8 > 128) index_.push_back({utf8_len_, utf16_len_, unicode_len_});
}

BytesSlice StrArena::slice(std::uint32_t start, std::uint32_t end) const {
  if (start > end || end > len_) vesk_common::panic("assertion failed: start <= end && end <= self.len()");
  return {buf_, start, end};
}

void StrArena::rollback(const Checkpoint& cp) {
  // Nothing is kept, so the index loses its origin entry too; the next `_alloc` puts it back.
  if (cp.bytes_len == 0) {
    buf_ = std::make_shared<TextBuffer>(0);
    len_ = 0;
    index_.clear();
    utf8_len_ = utf16_len_ = unicode_len_ = 0;
    return;
  }
  if (cp.bytes_len < len_) {
    auto kept = std::make_shared<TextBuffer>(cp.bytes_len);
    std::memcpy(kept->data(), buf_->data(), cp.bytes_len);
    buf_ = std::move(kept);
    len_ = cp.bytes_len;
  } else if (cp.bytes_len > len_) {
    vesk_common::panic("InternalError: text arena checkpoint lies beyond the arena");
  }
  if (index_.size() > cp.index_len) index_.resize(cp.index_len);
  utf8_len_ = cp.utf8;
  utf16_len_ = cp.utf16;
  unicode_len_ = cp.unicode;
}

}  // namespace vesk_internal
