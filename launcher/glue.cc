/*
 * Forwards the launcher's glue calls to functions looked up with dlsym at the moment of each call,
 * so a call that does nothing early in the run can reach the library later. The beginning
 * functions set a flag once their entry point has been called. The matching ending function tests
 * and clears that flag before its own lookup, so a second ending in a row does nothing.
 */
#include "launcher/glue.h"

#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace paloven::glue {
namespace {

// Nothing checks `Fn` against the function found, so each name must be paired with its own
// signature from glue.h.
template <class Fn>
Fn find(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

// Whether each beginning reached the glue library.
bool profiler_started = false;
// A flag, not a depth: two enters followed by two leaves make one leave call.
bool label_entered = false;
bool module_registered = false;

}  // namespace

TimeStamp now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return TimeStamp{static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec)};
}

void profiler_init() {
  if (auto fn = find<VoidFn>(kProfilerInit)) {
    fn();
    profiler_started = true;
  }
}

void profiler_shutdown() {
  if (!profiler_started) return;
  profiler_started = false;
  if (auto fn = find<VoidFn>(kProfilerShutdown)) fn();
}

void label_enter(const char* label) {
  if (auto fn = find<LabelEnterFn>(kLabelEnter)) {
    fn(label);
    label_entered = true;
  }
}

void label_leave() {
  if (!label_entered) return;
  label_entered = false;
  if (auto fn = find<VoidFn>(kLabelLeave)) fn();
}

void text_marker(const char* name, const char* text, TimeStamp start, TimeStamp end) {
  if (auto fn = find<TextMarkerFn>(kTextMarker)) fn(name, text, start, end);
}

void register_exception_module() {
  if (auto fn = find<VoidFn>(kRegisterExceptionModule)) {
    fn();
    module_registered = true;
  }
}

void unregister_exception_module() {
  if (!module_registered) return;
  module_registered = false;
  if (auto fn = find<VoidFn>(kUnregisterExceptionModule)) fn();
}

void* xmalloc(std::size_t size) {
  void* p = nullptr;
  if (auto fn = find<XmallocFn>(kXmalloc)) {
    p = fn(size);
  } else {
    p = std::malloc(size);
  }
  if (p == nullptr) {
    std::fprintf(stderr, "paloven: out of memory (%zu bytes)\n", size);
    std::abort();
  }
  return p;
}

}  // namespace paloven::glue
