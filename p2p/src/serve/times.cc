/*
 * Reads the test divisor from the environment once and shortens time spans by it.
 */
#include "serve/times.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace qiv_p2p::serve::times {

unsigned divisor() {
  static const unsigned value = [] {
    const char* text = std::getenv("QIV_P2P_TEST_TIME_DIVISOR");
    if (text == nullptr) return 1u;
    std::string_view view(text);
    unsigned parsed = 0;
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), parsed);
    // The whole text must be a number: "10x" parses as 10 but stops early, so it gives 1.
    if (ec != std::errc() || end != view.data() + view.size() || parsed < 2) return 1u;
    return parsed;
  }();
  return value;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds span) {
  // Whole milliseconds: 500 ms divided by 1000 is 0, raised to 1.
  return std::max(std::chrono::milliseconds(1), span / divisor());
}

}  // namespace qiv_p2p::serve::times
