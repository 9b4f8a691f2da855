/*
 * Measures, cuts and joins text runs without copying their bytes: each operation picks a new byte
 * range of the shared buffer and adjusts id and lengths to match. Callers count in characters, so
 * the offset methods translate to bytes and UTF-16 units first, and the cutting methods build on
 * them. Both cached lengths must stay exact, since they also select the shortcuts that skip
 * walking the text. The rope element at the end forwards to the run and turns style anchors away
 * from cutting and merging.
 */
#include "vesk-internal/op/text_chunk.h"

#include <algorithm>
#include <limits>

#include "vesk-common/debug_text.h"
#include "vesk-common/panic.h"
#include "vesk-common/utf8.h"
#include "vesk-internal/utils/utf16.h"

namespace vesk_internal {

namespace {

using vesk_common::panic;

// Needs the first byte of a character in valid UTF-8, which is why runs are validated when made;
// 0xC3 gives 2. A continuation byte would give a wrong width.
std::size_t char_width(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The id of the character `k` places later. The sum is taken in 64 bits and the counter stops at
// its maximum instead of overflowing.
IdFull advanced(IdFull id, std::size_t k) {
  const std::int64_t c = std::int64_t{id.counter} + static_cast<std::int64_t>(k);
  id.counter = static_cast<vesk_common::Counter>(
      std::min<std::int64_t>(c, std::numeric_limits<vesk_common::Counter>::max()));
  id.lamport = static_cast<vesk_common::Lamport>(id.lamport + k);
  return id;
}

// A slice without a buffer passes only as 0..0. This has to come before any read of the text, as
// the later checks go through its bytes.
bool slice_ok(const BytesSlice& s) {
  if (s.start() > s.end()) return false;
  if (!s.buffer()) return s.end() == 0;
  return s.end() <= s.buffer()->capacity();
}

}  // namespace

TextChunk::TextChunk() : id_{std::numeric_limits<PeerID>::max(), 0, 0} {}

TextChunk::TextChunk(BytesSlice text, IdFull id) : text_(std::move(text)), id_(id) {
  if (!slice_ok(text_)) panic("InternalError: a text slice reaches outside its buffer");
  if (!vesk_common::is_valid_utf8(text_.as_str()))
    panic("InternalError: a text chunk is not valid UTF-8");
  unicode_len_ = static_cast<std::uint32_t>(utils::utf16::count_scalars_unchecked(text_.as_str()));
  utf16_len_ = static_cast<std::uint32_t>(utils::utf16::count_utf16_len(text_.as_str()));
}

std::optional<TextChunk::Counts> TextChunk::measure(const BytesSlice& text) {
  if (!slice_ok(text)) return std::nullopt;
  const std::string_view s = text.as_str();
  // Plain ASCII, what nearly every keystroke inserts, is valid UTF-8 with
  // every count its length: one look at the bytes instead of three passes.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // An empty slice also ends up here, with both counts 0.
    const auto n = static_cast<std::uint32_t>(s.size());
    return Counts{n, n};
  }
  if (!vesk_common::is_valid_utf8(s)) return std::nullopt;
  return Counts{static_cast<std::uint32_t>(utils::utf16::count_scalars_unchecked(s)),
                static_cast<std::uint32_t>(utils::utf16::count_utf16_len(s))};
}

std::optional<TextChunk> TextChunk::try_new(BytesSlice text, IdFull id) {
  const std::optional<Counts> c = measure(text);
  if (!c) return std::nullopt;
  return with_counts(std::move(text), id, *c);
}

// With "a", "é" and a four-byte emoji (7 bytes, 3 characters, 4 UTF-16 units), character 2 starts
// at byte 1 + 2 = 3. `k` equal to the length gives the end, 7.
std::size_t TextChunk::byte_offset_of(std::size_t k) const {
  if (k > unicode_len_) panic("InternalError: a character offset beyond its text chunk");
  // As many bytes as characters means each takes one byte, so the index is the offset.
  if (is_ascii()) return k;
  const std::string_view s = as_str();
  std::size_t i = 0;
  for (std::size_t n = 0; n < k; ++n) i += char_width(static_cast<unsigned char>(s[i]));
  return i;
}

std::size_t TextChunk::utf16_offset_of(std::size_t k) const {
  if (k > unicode_len_) panic("InternalError: a character offset beyond its text chunk");
  // Equal lengths mean no character needs a surrogate pair, so index and UTF-16 offset agree.
  if (is_bmp()) return k;
  const std::string_view s = as_str();
  std::size_t i = 0;
  std::size_t units = 0;
  for (std::size_t n = 0; n < k; ++n) {
    const std::size_t w = char_width(static_cast<unsigned char>(s[i]));
    // Exactly the four-byte characters lie above U+FFFF and take two UTF-16 units.
    units += w == 4 ? 2 : 1;
    i += w;
  }
  return units;
}

std::pair<std::size_t, bool> TextChunk::utf8_offset_to_unicode(std::size_t offset) const {
  if (is_ascii()) return {offset, offset <= text_.size()};
  if (offset == 0) return {0, true};
  const std::string_view s = as_str();
  std::size_t i = 0;
  for (std::size_t n = 0; n < unicode_len_; ++n) {
    if (offset == i) return {n, true};
    const std::size_t w = char_width(static_cast<unsigned char>(s[i]));
    // Inside a character the answer is that character's index with false: in the text of 1, 2 and
    // 4 bytes, offset 2 gives {1, false} and offset 3 gives {2, true}.
    if (offset < i + w) return {n, false};
    i += w;
  }
  return {unicode_len_, offset == s.size()};
}

std::pair<std::size_t, bool> TextChunk::utf16_offset_to_unicode(std::size_t offset) const {
  if (is_bmp()) return {offset, offset <= unicode_len_};
  if (offset == 0) return {0, true};
  const std::string_view s = as_str();
  std::size_t i = 0;
  std::size_t units = 0;
  for (std::size_t n = 0; n < unicode_len_; ++n) {
    if (offset == units) return {n, true};
    const std::size_t w = char_width(static_cast<unsigned char>(s[i]));
    const std::size_t u = w == 4 ? 2 : 1;
    // Falls between the halves of a surrogate pair: with units 1, 1 and 2, offset 3 gives {2,
    // false}.
    if (offset < units + u) return {n, false};
    units += u;
    i += w;
  }
  return {unicode_len_, offset == utf16_len_};
}

TextChunk TextChunk::split(std::size_t at) {
  // Both offsets are worked out while text and lengths still belong together; the shortcuts would
  // misjudge a half-changed run. `at` may be 0 or the full length, leaving one side empty, but
  // beyond that this call stops the program.
  const std::size_t b = byte_offset_of(at);
  const std::size_t u16 = utf16_offset_of(at);
  TextChunk right(
      text_.sub(static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(text_.size())),
      advanced(id_, at), static_cast<std::uint32_t>(unicode_len_ - at),
      static_cast<std::uint32_t>(utf16_len_ - u16));
  text_ = text_.sub(0, static_cast<std::uint32_t>(b));
  unicode_len_ = static_cast<std::uint32_t>(at);
  utf16_len_ = static_cast<std::uint32_t>(u16);
  return right;
}

TextChunk TextChunk::_slice(std::size_t from, std::size_t to) const {
  if (from >= to || to > unicode_len_)
    panic("InternalError: an empty or outside slice of a text chunk");
  const std::size_t b0 = byte_offset_of(from);
  const std::size_t b1 = byte_offset_of(to);
  const std::size_t u0 = utf16_offset_of(from);
  const std::size_t u1 = utf16_offset_of(to);
  return TextChunk(text_.sub(static_cast<std::uint32_t>(b0), static_cast<std::uint32_t>(b1)),
                   advanced(id_, from), static_cast<std::uint32_t>(to - from),
                   static_cast<std::uint32_t>(u1 - u0));
}

// Checks both ends in 64 bits, so a sum near the type's limit cannot wrap into a false match. A
// run of 3 characters at counter 10, Lamport 20 accepts only a neighbour at 13 and 23.
bool TextChunk::can_merge(const TextChunk& next) const {
  return text_.same_buffer(next.text_) && text_.end() == next.text_.start() &&
         id_.peer == next.id_.peer &&
         std::int64_t{id_.counter} + unicode_len_ == next.id_.counter &&
         std::int64_t{id_.lamport} + unicode_len_ == next.id_.lamport;
}

void TextChunk::merge_right(const TextChunk& next) {
  if (!can_merge(next)) panic("InternalError: merging text chunks that do not continue each other");
  text_.extend_to(next.text_.end());
  unicode_len_ += next.unicode_len_;
  utf16_len_ += next.utf16_len_;
}

bool TextChunk::can_merge_slice(const BytesSlice& next, const IdFull& next_id) const {
  return text_.same_buffer(next) && text_.end() == next.start() && id_.peer == next_id.peer &&
         std::int64_t{id_.counter} + unicode_len_ == next_id.counter &&
         std::int64_t{id_.lamport} + unicode_len_ == next_id.lamport;
}

// Makes no check of its own: `can_merge_slice` must have held for this slice, and `c` must be its
// counts.
void TextChunk::merge_right_slice(const BytesSlice& next, Counts c) {
  text_.extend_to(next.end());
  unicode_len_ += c.unicode;
  utf16_len_ += c.utf16;
}

void TextChunk::truncate(std::size_t at) {
  if (at == 0 || at > unicode_len_) panic("InternalError: a text chunk cut to nothing or beyond its end");
  if (text_.empty()) {
    unicode_len_ = static_cast<std::uint32_t>(at);
    return;
  }
  const std::size_t b = byte_offset_of(at);
  const std::size_t u16 = utf16_offset_of(at);
  // `extend_to` takes a position in the buffer, not in the run, hence the added start; here it
  // pulls the end back.
  text_.extend_to(static_cast<std::uint32_t>(text_.start() + b));
  unicode_len_ = static_cast<std::uint32_t>(at);
  utf16_len_ = static_cast<std::uint32_t>(u16);
}

void TextChunk::merge_left(const TextChunk& prev) {
  if (!prev.can_merge(*this))
    panic("InternalError: merging text chunks that do not continue each other");
  // The joined run begins where `prev` did, so its id has to become that of `prev` too.
  text_ = BytesSlice(text_.buffer(), prev.text_.start(), text_.end());
  id_ = prev.id_;
  unicode_len_ += prev.unicode_len_;
  utf16_len_ += prev.utf16_len_;
}

std::optional<TextChunk> TextChunk::delete_by_entity_index(std::size_t offset, std::size_t len) {
  if (offset + len > unicode_len_) panic("InternalError: deleting beyond a text chunk");
  if (len == 0) return std::nullopt;
  // `with_counts` can make a run that has a length but no bytes; there is nothing to slice, and
  // walking it would read past the text.
  if (text_.empty()) {
    unicode_len_ -= static_cast<std::uint32_t>(len);
    return std::nullopt;
  }
  // Handled apart because `_slice` refuses an empty range. The emptied run takes the id just after
  // the removed characters.
  if (offset == 0 && len == unicode_len_) {
    *this = TextChunk(BytesSlice(), advanced(id_, len), 0, 0);
    return std::nullopt;
  }
  if (offset == 0) {
    *this = _slice(len, unicode_len_);
    return std::nullopt;
  }
  if (offset + len == unicode_len_) {
    *this = _slice(0, offset);
    return std::nullopt;
  }
  // The right part must be taken before this run is overwritten. Removing 1 character at offset 1
  // from 4 characters at counter 10 leaves counter 10 here and returns 2 characters from counter
  // 12.
  TextChunk right = _slice(offset + len, unicode_len_);
  *this = _slice(0, offset);
  return right;
}

std::optional<RichtextStateChunk> RichtextStateChunk::try_new(BytesSlice text, IdFull id) {
  auto c = TextChunk::try_new(std::move(text), id);
  if (!c) return std::nullopt;
  return RichtextStateChunk(std::move(*c));
}

RichtextStateChunk RichtextStateChunk::split(std::size_t at) {
  if (auto* t = as_text()) return RichtextStateChunk(t->split(at));
  panic("InternalError: a style anchor cannot be split");
}

RichtextStateChunk RichtextStateChunk::_slice(std::size_t from, std::size_t to) const {
  if (const auto* t = as_text()) return RichtextStateChunk(t->_slice(from, to));
  // An anchor has length 1, so 0..1 is its one valid range; the copy shares the style op.
  if (from != 0 || to != 1) panic("InternalError: a style anchor sliced other than whole");
  return *this;
}

// False whenever an anchor is involved, so asking first avoids the stops in the two merges below.
bool RichtextStateChunk::can_merge(const RichtextStateChunk& next) const {
  const TextChunk* a = as_text();
  const TextChunk* b = next.as_text();
  return a && b && a->can_merge(*b);
}

void RichtextStateChunk::merge_right(const RichtextStateChunk& next) {
  if (!as_text() || !next.as_text()) panic("InternalError: a style anchor cannot be merged");
  as_text()->merge_right(*next.as_text());
}

void RichtextStateChunk::merge_left(const RichtextStateChunk& prev) {
  if (!as_text() || !prev.as_text()) panic("InternalError: a style anchor cannot be merged");
  as_text()->merge_left(*prev.as_text());
}

// Runs compare by text and id, not by where their bytes lie, so equal text in different buffers is
// equal. A run never equals an anchor.
bool operator==(const RichtextStateChunk& a, const RichtextStateChunk& b) {
  const TextChunk* x = a.as_text();
  const TextChunk* y = b.as_text();
  if (x && y) return x->as_str() == y->as_str() && x->id() == y->id();
  if (x || y) return false;
  return a.as_style()->anchor_type == b.as_style()->anchor_type &&
         same_style(a.as_style()->style, b.as_style()->style);
}

std::string debug_text_chunk(const TextChunk& c) {
  vesk_common::DebugStruct s("TextChunk", false);
  s.field("text", vesk_common::quoted(c.as_str()))
      .field("unicode_len", fmt::to_string(c.unicode_len()))
      .field("utf16_len", fmt::to_string(c.utf16_len()))
      .field("id", fmt::format("{}", c.id()));
  return s.finish();
}

// Reads the style op's fields directly, so an anchor printed here must hold one.
std::string debug_chunk(const RichtextStateChunk& c) {
  if (const auto* t = c.as_text()) return fmt::format("Text({})", debug_text_chunk(*t));
  const StyleAnchor& a = *c.as_style();
  vesk_common::DebugStruct op("StyleOp", false);
  op.field("lamport", fmt::to_string(a.style->lamport))
      .field("peer", fmt::to_string(a.style->peer))
      .field("cnt", fmt::to_string(a.style->cnt))
      .field("key", a.style->key.debug())
      .field("value", a.style->value.debug())
      .field("info", fmt::format("{}", a.style->info));
  vesk_common::DebugStruct s("Style", false);
  s.field("style", op.finish()).field("anchor_type", fmt::format("{}", a.anchor_type));
  return s.finish();
}

}  // namespace vesk_internal
