// Splitting a control connection's bytes into lines: what every `Lines`
// shares, whatever carries the bytes (the control socket, the page bridge,
// a test's memory). A line ends with a line feed, and a carriage return
// before it is dropped too; the bytes left at the end of the input are a
// last line. A line longer than kMaxLine is refused as soon as that is
// certain, so a client that never sends a line feed costs at most 64 MiB.
//
// A plain value used by one reader at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace qiv_p2p::serve {

// The longest request or answer line a session reads (the client caps node
// lines the same).
inline constexpr std::size_t kMaxLine = std::size_t{64} << 20;
inline constexpr std::string_view kLineTooLong = "request line over 64 MiB";

class LineBuffer {
 public:
  void add(std::string_view bytes);
  // No more bytes will come.
  void end() { ended_ = true; }

  // Whether `take` can answer now without more input.
  bool ready();
  // The next line without its ending; none at the end of the input.
  // Errors: kLineTooLong, "stream did not contain valid UTF-8". Call only
  // when `ready`.
  support::Result<std::optional<std::string>> take();

  // The bytes the buffer has searched, copied and moved so far: each byte
  // added is looked at a bounded number of times, however the input is cut
  // into pieces and lines.
  std::size_t work() const { return work_; }

 private:
  // The next line feed at or after searched_, or npos; searched_ moves up
  // to it (or to the end), so no byte is searched twice.
  std::size_t scan();
  std::size_t held() const { return buffer_.size() - start_; }

  std::string buffer_;        // what buffer_[start_, end) holds is not yet handed out
  std::size_t start_ = 0;
  std::size_t searched_ = 0;  // buffer_[start_, searched_) holds no line feed
  std::size_t work_ = 0;
  bool ended_ = false;
};

}  // namespace qiv_p2p::serve
