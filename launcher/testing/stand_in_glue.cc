// A stand-in for the engine's glue library: the allocator and the profiler
// and crash-reporter entry points the launcher looks up, each writing down
// that it was called. Its loading and unloading are written down too.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "launcher/bootstrap.h"
#include "launcher/testing/own_name.h"
#include "launcher/testing/record.h"

using paloven::testing::record;

namespace {
std::string self() { return paloven::testing::own_file_name(reinterpret_cast<const void*>(&self)); }
}  // namespace

__attribute__((constructor)) static void on_load() { record("load " + self()); }
__attribute__((destructor)) static void on_unload() { record("unload " + self()); }

extern "C" {

__attribute__((visibility("default"))) void* moz_xmalloc(std::size_t size) {
  record("alloc " + std::to_string(size));
  return std::malloc(size);
}

__attribute__((visibility("default"))) void mozglue_profiler_init() { record("profiler init"); }
__attribute__((visibility("default"))) void mozglue_profiler_shutdown() { record("profiler shutdown"); }
__attribute__((visibility("default"))) void mozglue_profiler_label_enter(const char* label) {
  record(std::string("label enter ") + label);
}
__attribute__((visibility("default"))) void mozglue_profiler_label_leave() { record("label leave"); }
__attribute__((visibility("default"))) void mozglue_profiler_text_marker(const char* name, const char* text,
                                                                          paloven::TimeStamp start,
                                                                          paloven::TimeStamp end) {
  record(std::string("marker ") + name + " " + text + (end.ticks >= start.ticks ? "" : " (ends before it starts)"));
}
__attribute__((visibility("default"))) void mozglue_register_runtime_exception_module() { record("crash register"); }
__attribute__((visibility("default"))) void mozglue_unregister_runtime_exception_module() {
  record("crash unregister");
}
}
