// The text arena of a document: one append-only UTF-8 buffer into which
// the text of every insert is copied, handed out as `BytesSlice` ranges
// that share the buffer, with running byte, UTF-16 and Unicode totals and a
// sparse index of those three positions every ~128 bytes.
//
// The buffer never moves under a slice: when it is full a larger one takes
// its place and slices keep the old one alive; a rollback copies the kept
// prefix into a fresh buffer for the same reason. So slices can be read on
// any thread while the arena grows. `StrArena` itself belongs to one caller
// at a time (the shared arena guards it with a mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_internal {

// Fixed-size storage of the text arena; bytes below the arena's length are
// never written again.
class TextBuffer {
 public:
  explicit TextBuffer(std::size_t capacity) : data_(new std::uint8_t[capacity ? capacity : 1]), cap_(capacity) {}
  std::size_t capacity() const { return cap_; }
  const std::uint8_t* data() const { return data_.get(); }
  std::uint8_t* data() { return data_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t cap_;
};

// A byte range of one text buffer.
class BytesSlice {
 public:
  BytesSlice() = default;
  BytesSlice(std::shared_ptr<const TextBuffer> buf, std::uint32_t start, std::uint32_t end)
      : buf_(std::move(buf)), start_(start), end_(end) {}
  // A slice over its own buffer holding a copy of `text` (tests, detached
  // content).
  static BytesSlice from_text(std::string_view text);

  std::uint32_t start() const { return start_; }
  std::uint32_t end() const { return end_; }
  std::size_t size() const { return end_ - start_; }
  bool empty() const { return end_ == start_; }
  std::span<const std::uint8_t> bytes() const { return {buf_ ? buf_->data() + start_ : nullptr, size()}; }
  std::string_view as_str() const { return {reinterpret_cast<const char*>(bytes().data()), size()}; }
  const std::shared_ptr<const TextBuffer>& buffer() const { return buf_; }
  bool same_buffer(const BytesSlice& o) const { return buf_ == o.buf_; }
  // Bytes [from, to) of this slice, on the same buffer.
  BytesSlice sub(std::uint32_t from, std::uint32_t to) const { return {buf_, start_ + from, start_ + to}; }
  // The slice ending at `end` of its buffer (a run typed on, or cut back),
  // without the buffer handle's copy a new slice would make.
  void extend_to(std::uint32_t end) { end_ = end; }

 private:
  std::shared_ptr<const TextBuffer> buf_;
  std::uint32_t start_ = 0;
  std::uint32_t end_ = 0;
};

class StrArena {
 public:
  struct Index {
    std::uint32_t utf8 = 0;
    std::uint32_t utf16 = 0;
    std::uint32_t unicode = 0;
    friend bool operator==(const Index&, const Index&) = default;
  };
  struct Checkpoint {
    std::size_t bytes_len = 0;
    std::size_t index_len = 0;
    std::uint32_t utf8 = 0;
    std::uint32_t utf16 = 0;
    std::uint32_t unicode = 0;
  };

  StrArena();

  // Appends `text` (valid UTF-8) in pieces of at most 132 bytes.
  void alloc(std::string_view text);
  // Appends one piece with its UTF-16 and Unicode counts.
  void _alloc(std::string_view piece, std::uint32_t utf16, std::uint32_t unicode);

  std::uint32_t utf8_len() const { return utf8_len_; }
  std::uint32_t utf16_len() const { return utf16_len_; }
  std::uint32_t unicode_len() const { return unicode_len_; }
  std::size_t byte_len() const { return len_; }
  const std::vector<Index>& index() const { return index_; }
  // Bytes [start, end) of the current buffer; the range must lie within.
  BytesSlice slice(std::uint32_t start, std::uint32_t end) const;

  Checkpoint rollback_point() const { return {len_, index_.size(), utf8_len_, utf16_len_, unicode_len_}; }
  void rollback(const Checkpoint& cp);

 private:
  std::shared_ptr<TextBuffer> buf_;
  std::size_t len_ = 0;
  std::vector<Index> index_;
  std::uint32_t utf8_len_ = 0;
  std::uint32_t utf16_len_ = 0;
  std::uint32_t unicode_len_ = 0;
};

}  // namespace vesk_internal
