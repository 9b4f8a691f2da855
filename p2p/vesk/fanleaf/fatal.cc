/*
 * Writes a prefixed message to standard error and aborts; the formatting variants end in the same
 * stop.
 */
#include "fanleaf/fatal.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace fanleaf {

void fatal(std::string_view message) {
  // The precision bounds the read, as a `string_view` need not be null-terminated.
  std::fprintf(stderr, "fanleaf: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void fatal_bounds(std::size_t len, std::size_t index) {
  fatal(fmt::format("index out of bounds: the len is {} but the index is {}", len, index));
}

void fatal_not_equal(std::size_t left, std::size_t right) {
  fatal(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", left, right));
}

}  // namespace fanleaf
