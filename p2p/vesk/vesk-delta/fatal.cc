/*
 * Words the panic messages of the delta rope's broken rules, putting the lengths or position at
 * fault into the text where the caller passes them.
 */
#include "vesk-delta/fatal.h"

#include <fmt/format.h>

#include "vesk-common/panic.h"

namespace vesk_delta::detail {

void fatal_merge_kinds() { vesk_common::panic("delta items of different kinds cannot merge"); }

// The limit 8 is fixed in the text, not passed in, so it must change together with the chunk's
// capacity: 6 values plus 3 reads "6 values plus 3 exceed 8".
void fatal_chunk_full(std::size_t have, std::size_t adding) {
  vesk_common::panic(fmt::format("list chunk overflow: {} values plus {} exceed 8", have, adding));
}

void fatal_chunk_split(std::size_t len, std::size_t at) {
  vesk_common::panic(fmt::format("list chunk of {} values split at {}", len, at));
}

void fatal_item_split(std::size_t len, std::size_t at) {
  vesk_common::panic(fmt::format("delta item of length {} split at {}", len, at));
}

// The texts below are the ones the composition's checks are known by.
void fatal_retain_past_delete() { vesk_common::panic("assertion failed: *len <= *left_del_len"); }

void fatal_unreachable() { vesk_common::panic("internal error: entered unreachable code"); }

void fatal_missing_cursor(std::size_t pos) {
  vesk_common::panic(fmt::format("no cursor for position {} in a non-empty delta", pos));
}

}  // namespace vesk_delta::detail
