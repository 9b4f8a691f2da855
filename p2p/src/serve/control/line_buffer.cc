/*
 * Keeps the input in one string with two offsets, where start_ never passes searched_. Both ready
 * and take go through scan, which resumes at searched_, so asking again costs no second search.
 */
#include "serve/control/line_buffer.h"

#include "support/utf8.h"

namespace qiv_p2p::serve {

namespace {

support::Result<std::optional<std::string>> finished(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!support::is_utf8(line)) return support::fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(line));
}

}  // namespace

void LineBuffer::add(std::string_view bytes) {
  // What was handed out goes once it is at least as long as what is left,
  // so each byte is moved at most once for every time its length came in.
  if (start_ > 0 && start_ >= held()) {
    buffer_.erase(0, start_);
    work_ += buffer_.size();
    searched_ -= start_;
    start_ = 0;
  }
  const std::size_t capacity = buffer_.capacity();
  buffer_.append(bytes);
  // A changed capacity means the append moved the older bytes too.
  if (buffer_.capacity() != capacity) work_ += buffer_.size() - bytes.size();
  work_ += bytes.size();
}

std::size_t LineBuffer::scan() {
  const std::size_t nl = buffer_.find('\n', searched_);
  const std::size_t stop = nl == std::string::npos ? buffer_.size() : nl;
  work_ += stop - searched_;
  searched_ = stop;
  return nl;
}

bool LineBuffer::ready() {
  if (scan() != std::string::npos) return true;
  return ended_ || held() > kMaxLine;
}

support::Result<std::optional<std::string>> LineBuffer::take() {
  const std::size_t nl = scan();
  if (nl != std::string::npos) {
    // A refused line isn't consumed, so calling again gives the same error.
    if (nl - start_ > kMaxLine) return support::fail(std::string(kLineTooLong));
    std::string line = buffer_.substr(start_, nl - start_);
    work_ += line.size();
    // With "one\r\ntwo" the feed is at 4: the line is "one\r", and both offsets move to 5.
    start_ = searched_ = nl + 1;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = searched_ = 0;
    }
    return finished(std::move(line));
  }
  if (held() > kMaxLine) return support::fail(std::string(kLineTooLong));
  // None means the end of the input; an empty line ended by a feed comes out above as an empty
  // string.
  if (held() == 0) return std::optional<std::string>();
  std::string line = buffer_.substr(start_);
  work_ += line.size();
  buffer_.clear();
  start_ = searched_ = 0;
  return finished(std::move(line));
}

}  // namespace qiv_p2p::serve
