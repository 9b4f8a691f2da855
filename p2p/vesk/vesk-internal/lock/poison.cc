/*
 * Builds the poison message and hands it to `panic`, so control does not return to the caller.
 */
#include "vesk-internal/lock/poison.h"

#include <string>

#include "vesk-common/panic.h"

namespace vesk_internal::sync {

void expect_not_poisoned(std::string_view kind) {
  std::string message = "poisoned ";
  message.append(kind);
  vesk_common::panic(message);
}

}  // namespace vesk_internal::sync
