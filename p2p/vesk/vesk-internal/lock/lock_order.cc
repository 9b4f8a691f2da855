/*
 * Tracks the document locks each thread holds and stops the program when one is taken out of
 * order. Within a group, kinds must strictly rise.
 */
#include "vesk-internal/lock/lock_order.h"

#include <fmt/format.h>

#include <vector>

#include "vesk-common/panic.h"

namespace vesk_internal::lock::detail {
namespace {

struct Held {
  const void* group;
  std::uint8_t kind;
};

thread_local std::vector<Held> held;

}  // namespace

void note_lock(const void* group, std::uint8_t kind) {
  for (const Held& h : held) {
    // Holding kind 2, a thread may take 3 but not 1 or 2; other groups are not compared.
    if (h.group == group && h.kind >= kind) {
      vesk_common::panic(fmt::format(
          "lock order: a document lock of kind {} taken while this thread holds kind {}", kind,
          h.kind));
    }
  }
  held.push_back({group, kind});
}

void note_unlock(const void* group, std::uint8_t kind) {
  // Locks may be released in any order, so the newest match is searched for, not assumed last.
  for (auto it = held.end(); it != held.begin();) {
    --it;
    if (it->group == group && it->kind == kind) {
      held.erase(it);
      return;
    }
  }
}

}  // namespace vesk_internal::lock::detail
