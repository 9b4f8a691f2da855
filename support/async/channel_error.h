// Error codes of the non-waiting channel operations. Waiting operations fail
// only with support::CommonError (Closed, Cancelled).
//
// Thread-safety: plain values.
#pragma once

#include <system_error>

namespace support::async {

enum class ChannelError {
  Full = 1,  // "channel full": no free slot, the value was not taken
  Empty,     // "channel empty": nothing buffered yet, the channel is still open
};
const std::error_category& channel_category();
inline std::error_code make_error_code(ChannelError e) {
  return {static_cast<int>(e), channel_category()};
}

}  // namespace support::async

template <>
struct std::is_error_code_enum<support::async::ChannelError> : std::true_type {};
