#include "vesk-internal/lock/lock_order.h"

#include <fmt/format.h>

#include <vector>

#include "vesk-common/panic.h"

namespace vesk_internal::lock::detail {

#ifdef NDEBUG
const bool kCheckLockOrder = false;
#else
const bool kCheckLockOrder = true;
#endif

namespace {

struct Held {
  const void* group;
  std::uint8_t kind;
};

// Documents may outlive this thread's list (one of static storage taken
// down at exit still commits): past the list's end the order is no longer
// checked. The flag is trivially destructible, so it stays readable.
thread_local bool held_gone = false;
struct HeldList {
  std::vector<Held> v;
  ~HeldList() { held_gone = true; }
};
thread_local HeldList held_list;

}  // namespace

void note_lock(const void* group, std::uint8_t kind) {
  if (held_gone) return;
  std::vector<Held>& held = held_list.v;
  for (const Held& h : held) {
    if (h.group == group && h.kind >= kind) {
      vesk_common::panic(fmt::format(
          "lock order: a document lock of kind {} taken while this thread holds kind {}", kind,
          h.kind));
    }
  }
  held.push_back({group, kind});
}

void note_unlock(const void* group, std::uint8_t kind) {
  if (held_gone) return;
  std::vector<Held>& held = held_list.v;
  for (auto it = held.end(); it != held.begin();) {
    --it;
    if (it->group == group && it->kind == kind) {
      held.erase(it);
      return;
    }
  }
}

}  // namespace vesk_internal::lock::detail
