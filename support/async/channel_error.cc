/*
 * Turns ChannelError codes into a name and text through one shared std::error_category object.
 */
#include "support/async/channel_error.h"

#include <string>

namespace support::async {
namespace {

class ChannelCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "support.async.channel"; }
  std::string message(int code) const override {
    switch (static_cast<ChannelError>(code)) {
      case ChannelError::Full:
        return "channel full";
      case ChannelError::Empty:
        return "channel empty";
    }
    // Reached by numbers that match no enumerator, such as 0, because Full starts at 1.
    return "unknown error";
  }
};

}  // namespace

// Error codes compare their category by address, so callers must keep getting this same object.
const std::error_category& channel_category() {
  // Never destroyed (see common_category).
  static const ChannelCategory* const category = new ChannelCategory;
  return *category;
}

}  // namespace support::async
