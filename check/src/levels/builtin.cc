#include "levels/builtin.h"

#include <cstdio>
#include <cstdlib>

namespace level {

namespace texts {
extern const std::string_view os_beside_windows;
extern const std::string_view os_beside_macos;
}  // namespace texts

namespace {

constexpr std::string_view kMacId = "os-beside-macos";

facts::Json parse_or_stop(std::string_view text) {
  facts::Json v = facts::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    // A level file that does not parse is a broken build, not bad input.
    std::fputs("levels/os-beside-*.json is JSON\n", stderr);
    std::abort();
  }
  return v;
}

}  // namespace

std::string_view builtin_text(std::string_view id) {
  return id == kMacId ? texts::os_beside_macos : texts::os_beside_windows;
}

const facts::Json& builtin(std::string_view id) {
  if (id == kMacId) {
    static const facts::Json mac = parse_or_stop(texts::os_beside_macos);
    return mac;
  }
  static const facts::Json windows = parse_or_stop(texts::os_beside_windows);
  return windows;
}

}  // namespace level
