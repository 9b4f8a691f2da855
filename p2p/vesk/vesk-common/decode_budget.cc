/*
 * Keeps one current budget per thread, which the static calls charge.
 */
#include "vesk-common/decode_budget.h"

#include <limits>

namespace vesk_common {

namespace {

thread_local DecodeBudget* current = nullptr;

}  // namespace

DecodeBudget::DecodeBudget(std::size_t input_bytes)
    : bytes_(kBytesBeyond + kBytesPerInputByte * input_bytes),
      elements_(kElementsBeyond + kElementsPerInputByte * input_bytes),
      outer_(current) {
  // Under an outer budget this one is never installed, and its own sums go unused.
  if (!outer_) current = this;
}

DecodeBudget::~DecodeBudget() {
  // A nested budget is not current, so its end leaves the outer one in force.
  if (current == this) current = outer_;
}

std::uint64_t DecodeBudget::bytes_left() {
  return current ? current->bytes_ : std::numeric_limits<std::uint64_t>::max();
}

bool DecodeBudget::take_bytes(std::uint64_t n) {
  if (!current) return true;
  // Comparing before subtracting keeps the unsigned remainder from wrapping.
  if (n > current->bytes_) return false;
  current->bytes_ -= n;
  return true;
}

bool DecodeBudget::take_elements(std::uint64_t n) {
  if (!current) return true;
  if (n > current->elements_) return false;
  current->elements_ -= n;
  return true;
}

}  // namespace vesk_common
