// The engine's glue library (profiler, crash-reporter registration, memory,
// time stamps) as the launcher reaches it.
//
// Nothing is linked at build time: each operation is looked up by its C name
// in the process's global symbol scope when it is called, so it reaches the
// glue library once one of the bundle's libraries (opened with RTLD_GLOBAL)
// or a preloaded library provides it. An operation whose entry point is not
// there does nothing, and an ending operation is skipped when its beginning
// found nothing, so the engine never sees a shutdown without its start.
// The allocator falls back to the C heap; either way the memory is given
// back with free().
//
// The launcher's single thread only; the begin/end bookkeeping is unguarded.
#pragma once

#include <cstddef>

#include "launcher/bootstrap.h"

namespace paloven::glue {

// The names looked up, one per operation.
inline constexpr const char* kXmalloc = "moz_xmalloc";
inline constexpr const char* kProfilerInit = "mozglue_profiler_init";
inline constexpr const char* kProfilerShutdown = "mozglue_profiler_shutdown";
inline constexpr const char* kLabelEnter = "mozglue_profiler_label_enter";
inline constexpr const char* kLabelLeave = "mozglue_profiler_label_leave";
inline constexpr const char* kTextMarker = "mozglue_profiler_text_marker";
inline constexpr const char* kRegisterExceptionModule = "mozglue_register_runtime_exception_module";
inline constexpr const char* kUnregisterExceptionModule = "mozglue_unregister_runtime_exception_module";

// The signatures behind those names.
using XmallocFn = void* (*)(std::size_t size);
using VoidFn = void (*)();
using LabelEnterFn = void (*)(const char* label);
using TextMarkerFn = void (*)(const char* name, const char* text, TimeStamp start, TimeStamp end);

// The monotonic clock in nanoseconds.
TimeStamp now();

void profiler_init();
void profiler_shutdown();
void label_enter(const char* label);
void label_leave();
void text_marker(const char* name, const char* text, TimeStamp start, TimeStamp end);
void register_exception_module();
void unregister_exception_module();

// Never returns null: an allocation that cannot be had aborts with a message.
void* xmalloc(std::size_t size);

}  // namespace paloven::glue
