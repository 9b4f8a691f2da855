// A stand-in for the browser engine's main library: exports XRE_GetBootstrap
// and writes down every bootstrap call with what it was given (the command
// line, the start-up configuration, the launcher's environment variables).
// The application and shell mains return PALOVEN_STAND_IN_STATUS (else 0).
#include <cstdlib>
#include <string>

#include "launcher/bootstrap.h"
#include "launcher/testing/own_name.h"
#include "launcher/testing/record.h"

using paloven::testing::record;

namespace {

// Takes the address of a function in this library, so the lookup finds the file this copy was
// loaded from.
std::string self() { return paloven::testing::own_file_name(reinterpret_cast<const void*>(&self)); }

// Quotes real strings, so that an empty one, "", reads differently from a null pointer.
std::string text(const char* s) { return s == nullptr ? "(none)" : "\"" + std::string(s) + "\""; }

// Reads argv[argc] as well, so argv must have argc + 1 slots; the line tells whether the last one
// is null, as main's own argv guarantees.
void record_args(const char* what, int argc, char** argv) {
  std::string line = std::string(what) + " argc=" + std::to_string(argc);
  for (int i = 0; i < argc; ++i) line += " " + text(argv[i]);
  line += argv[argc] == nullptr ? " (null-ended)" : " (not null-ended)";
  record(line);
}

void record_env(const char* name) { record(std::string("env ") + name + "=" + text(std::getenv(name))); }

// Read at each call, so a test can change it between runs; text that isn't a number gives 0.
int status() {
  const char* s = std::getenv("PALOVEN_STAND_IN_STATUS");
  return s == nullptr ? 0 : std::atoi(s);
}

class StandInBootstrap final : public paloven::Bootstrap {
 public:
  // The object was made with new in XRE_GetBootstrap and frees itself here, so it must not be used
  // after release.
  void release() override {
    record("release");
    delete this;
  }
  void log_init() override { record("log init"); }
  void log_term() override { record("log term"); }
  // Notes just whether a time was given, since the ticks differ from run to run and couldn't be
  // compared.
  void startup_timeline_record(int event, paloven::TimeStamp when) override {
    record("timeline " + std::to_string(event) + (when.ticks != 0 ? " stamped" : " unstamped"));
  }
  int app_main(int argc, char* argv[], const paloven::StartupConfig& config) override {
    record_args("app main", argc, argv);
    record("app path " + text(config.app_path));
    if (const paloven::StaticAppData* d = config.app_data) {
      record("app data " + text(d->vendor) + " " + text(d->name) + " " + text(d->remoting_name) + " " +
             text(d->version) + " " + text(d->build_id) + " " + text(d->id) + " " + text(d->entry_7) + " " +
             std::to_string(d->flags) + " " + text(d->min_version) + " " + text(d->max_version) + " " +
             text(d->text_11) + " " + text(d->entry_12) + " " + text(d->entry_13) + " " + text(d->entry_14) +
             " " + text(d->source_stamp) + " " + text(d->text_16));
    } else {
      record("app data (none)");
    }
    // Read while app_main runs, so these lines show what the launcher had set by then.
    record_env("XUL_APP_FILE");
    record_env("MOZ_APP_SILENT_START");
    record_env("MOZ_APP_NO_DOCK");
    return status();
  }
  void stop_late_write_checks() override { record("stop late write checks"); }
  int shell_main(int argc, char** argv, char** envp, paloven::ShellData* shell_data) override {
    record_args("shell main", argc, argv);
    record(std::string("shell env ") + (envp != nullptr ? "given" : "missing") + ", shell data " +
           (shell_data != nullptr ? "given" : "missing"));
    return status();
  }
};

}  // namespace

// Runs while the loader brings the library in, so the "load" line comes before "get bootstrap".
__attribute__((constructor)) static void on_load() { record("load " + self()); }
__attribute__((destructor)) static void on_unload() { record("unload " + self()); }

// extern "C" keeps the name unmangled for lookup by name; the caller gets ownership and gives it
// back through release.
extern "C" __attribute__((visibility("default"))) void XRE_GetBootstrap(paloven::Bootstrap** out) {
  record("get bootstrap");
  *out = new StandInBootstrap;
}
