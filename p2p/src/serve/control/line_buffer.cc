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

bool LineBuffer::ready() {
  if (buffer_.find('\n', searched_) != std::string::npos) return true;
  searched_ = buffer_.size();
  return ended_ || buffer_.size() > kMaxLine;
}

support::Result<std::optional<std::string>> LineBuffer::take() {
  auto nl = buffer_.find('\n', searched_);
  if (nl != std::string::npos) {
    if (nl > kMaxLine) return support::fail(std::string(kLineTooLong));
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    searched_ = 0;
    return finished(std::move(line));
  }
  searched_ = buffer_.size();
  if (buffer_.size() > kMaxLine) return support::fail(std::string(kLineTooLong));
  if (buffer_.empty()) return std::optional<std::string>();
  std::string line = std::move(buffer_);
  buffer_.clear();
  searched_ = 0;
  return finished(std::move(line));
}

}  // namespace qiv_p2p::serve
