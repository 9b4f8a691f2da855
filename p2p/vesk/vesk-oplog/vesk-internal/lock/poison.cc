#include "vesk-internal/lock/poison.h"

#include <cxxabi.h>

#include <string>

#include "vesk-common/panic.h"

namespace vesk_internal::sync {

void expect_not_poisoned(std::string_view kind) {
  std::string message = "poisoned ";
  message.append(kind);
  vesk_common::panic(message);
}

namespace detail {
namespace {

const EhGlobals* runtime_record() {
  return reinterpret_cast<const EhGlobals*>(abi::__cxa_get_globals());
}

bool agrees(const EhGlobals* g) {
  return static_cast<int>(g->uncaught_exceptions) == std::uncaught_exceptions();
}

// The record is read only where the runtime's own count agrees with it,
// both now and with an exception in flight.
bool layout_matches() {
  const EhGlobals* g = runtime_record();
  if (!agrees(g)) return false;
  struct Probe {
    const EhGlobals* g;
    bool& agreed;
    ~Probe() { agreed = std::uncaught_exceptions() > 0 && agrees(g); }
  };
  bool in_flight = false;
  try {
    Probe probe{g, in_flight};
    throw 0;
  } catch (int) {
  }
  return in_flight && agrees(g);
}

}  // namespace

const EhGlobals* find_eh_globals() {
  static const bool matches = layout_matches();
  tls_eh_globals = matches ? runtime_record() : &kEhGlobalsFallback;
  return tls_eh_globals;
}

}  // namespace detail
}  // namespace vesk_internal::sync
