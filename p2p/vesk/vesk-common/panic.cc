/*
 * Prints a message to standard error, flushes it and aborts the process.
 */
#include "vesk-common/panic.h"

#include <cstdio>
#include <cstdlib>

namespace vesk_common {

void panic(std::string_view message) {
  // The precision bounds the output, because a string_view need not end in a NUL.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vesk_common
