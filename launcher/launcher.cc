#include "launcher/launcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "launcher/app_data.h"
#include "launcher/bootstrap.h"
#include "launcher/command_line.h"
#include "launcher/exe_path.h"
#include "launcher/glue.h"
#include "launcher/loader.h"

namespace paloven {
namespace {

// The one process-wide bootstrap. Its destructor runs at exit and gives back
// whatever is still held, also on the exits that skip the orderly end.
class BootstrapHolder {
 public:
  ~BootstrapHolder() { reset(nullptr); }
  Bootstrap* get() const { return bootstrap_; }
  void reset(Bootstrap* next) {
    Bootstrap* old = bootstrap_;
    bootstrap_ = next;
    if (old != nullptr) old->release();
  }

 private:
  Bootstrap* bootstrap_ = nullptr;
};
BootstrapHolder holder;

ShellData shell_data;

constexpr int kFailStatus = 255;
constexpr int kOsintRefusedStatus = 127;

bool set(const char* value) { return value != nullptr && value[0] != '\0'; }

int run_shell(int argc, char* argv[], char* envp[]) {
  // Take the shell option off, keeping the vector's ending null.
  std::memmove(&argv[1], &argv[2], static_cast<std::size_t>(argc - 1) * sizeof(char*));
  return holder.get()->shell_main(argc - 1, argv, envp, &shell_data);
}

// `app_file` empty or null: the built-in data.
int run_app(int argc, char* argv[], const char* app_file) {
  const StartupConfig config = set(app_file) ? StartupConfig{nullptr, app_file} : StartupConfig{&kAppData, kBuiltInAppPath};
  if (check_osint(argc, argv) == OsintCheck::Refused) std::exit(kOsintRefusedStatus);
  return holder.get()->app_main(argc, argv, config);
}

int run_app_option(int argc, char* argv[]) {
  if (argc < 3) {
    std::fputs("Incorrect number of arguments passed to -app", stderr);
    return kFailStatus;
  }
  char assignment[1024];
  std::snprintf(assignment, sizeof assignment, "XUL_APP_FILE=%s", argv[2]);
  // putenv keeps the text it is given, so it gets a copy that lives on.
  char* kept = strdup(assignment);
  if (kept == nullptr || putenv(kept) != 0) {
    std::free(kept);
    std::fprintf(stderr, "Couldn't set %s.\n", assignment);
    return kFailStatus;
  }
  const char* app_file = argv[2];
  argv[2] = argv[0];
  return run_app(argc - 2, argv + 2, app_file);
}

int choose_and_run(int argc, char* argv[], char* envp[]) {
  const char* app_file = std::getenv("XUL_APP_FILE");
  if (set(app_file) && argc > 1) {
    if (names_option(argv[1], "xpcshell")) return run_shell(argc, argv, envp);
    return run_app(argc, argv, app_file);
  }
  if (argc > 1 && argv[1][0] == '-') {
    if (names_option(argv[1], "app")) return run_app_option(argc, argv);
    if (names_option(argv[1], "xpcshell")) return run_shell(argc, argv, envp);
  }
  return run_app(argc, argv, set(app_file) ? app_file : nullptr);
}

// The engine is loaded and started; empty when it cannot be.
std::optional<int> start_engine() {
  if (holder.get() != nullptr) return std::nullopt;
  std::optional<std::string> exe = executable_path();
  if (!exe) {
    std::fputs("Couldn't find the application directory.\n", stderr);
    return kFailStatus;
  }
  auto bootstrap = load_engine(exe->c_str(), ReadAhead::On);
  if (!bootstrap) {
    std::fputs("Couldn't load XPCOM.\n", stderr);
    return kFailStatus;
  }
  holder.reset(*bootstrap);
  holder.get()->log_init();
  return std::nullopt;
}

}  // namespace

int run(int argc, char* argv[], char* envp[]) {
  // Make sure descriptors 0 to 2 exist, so nothing the engine opens is taken
  // for a standard stream.
  const int null_fd = open("/dev/null", O_RDONLY);
  [[maybe_unused]] const int copy1 = dup(null_fd);
  [[maybe_unused]] const int copy2 = dup(null_fd);

  const TimeStamp start = glue::now();
  glue::profiler_init();
  glue::label_enter("nsBrowserApp main");
  glue::register_exception_module();

  if (argc > 1 && argv[1][0] == '-' && names_option(argv[1], "silentmode")) {
    setenv("MOZ_APP_SILENT_START", "1", 1);
    setenv("MOZ_APP_NO_DOCK", "1", 1);
  }

  std::optional<int> status = start_engine();
  if (!status) {
    holder.get()->startup_timeline_record(kStartupEventMain, start);
    status = choose_and_run(argc, argv, envp);
    holder.get()->log_term();
    holder.get()->stop_late_write_checks();
    holder.reset(nullptr);
  }

  glue::unregister_exception_module();
  glue::label_leave();
  glue::profiler_shutdown();
  return *status;
}

}  // namespace paloven
