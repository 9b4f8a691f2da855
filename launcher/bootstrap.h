// The few browser-engine types that the launcher hands over or calls, as the
// launcher sees them: the application-data record, the start-up
// configuration, the shell data and the bootstrap object that the engine's
// `XRE_GetBootstrap` gives out.
//
// Only the parts the launcher touches are declared. The engine library and
// the launcher must be built against the same declarations; the stand-in
// engine of the tests is.
//
// Plain declarations; no state.
#pragma once

#include <cstdint>

namespace paloven {

// A point in time of the engine's clock, passed by value.
struct TimeStamp {
  std::uint64_t ticks = 0;
};

// The engine's static application-data layout. The meaning of the entries the
// launcher leaves empty belongs to the engine.
struct StaticAppData {
  const char* vendor;
  const char* name;
  const char* remoting_name;
  const char* version;
  const char* build_id;
  const char* id;
  const char* entry_7;
  std::uint32_t flags;
  const char* min_version;
  const char* max_version;
  const char* text_11;
  const char* entry_12;
  const char* entry_13;
  const char* entry_14;
  const char* source_stamp;
  const char* text_16;
};

// What the application main starts: the built-in data with the path
// "browser", or no data and the application file as the path.
struct StartupConfig {
  const StaticAppData* app_data;
  const char* app_path;
};

// The engine's shell data; the launcher passes it through untouched.
struct ShellData {
  void* reserved = nullptr;
};

// The start-up time-line event the launcher records.
inline constexpr int kStartupEventMain = 1;

// The engine's bootstrap, in the order of the engine's interface. The
// launcher owns the object from `XRE_GetBootstrap` and gives it back with
// `release`.
class Bootstrap {
 public:
  virtual void release() = 0;
  virtual void log_init() = 0;
  virtual void log_term() = 0;
  virtual void startup_timeline_record(int event, TimeStamp when) = 0;
  virtual int app_main(int argc, char* argv[], const StartupConfig& config) = 0;
  virtual void stop_late_write_checks() = 0;
  virtual int shell_main(int argc, char** argv, char** envp, ShellData* shell_data) = 0;

 protected:
  ~Bootstrap() = default;
};

// The engine's exported entry point: fills `*out` with a new bootstrap.
using GetBootstrapFn = void (*)(Bootstrap** out);
inline constexpr const char* kGetBootstrapName = "XRE_GetBootstrap";

}  // namespace paloven
