// Runs the built launcher inside a test bundle that carries the stand-in
// glue and engine libraries, and checks what the engine was handed, the
// messages and the exit status.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::Contains;
using Lines = std::vector<std::string>;

// A file that cannot be opened gives empty text; `run` relies on this when the child wrote no
// record.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text is complete before a launcher is started.
void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

struct Outcome {
  int status = -1;  // exit status, or -1 when the child did not exit
  std::string err;
  std::vector<std::string> record;
};

// The launcher's environment variables a test sets or must not inherit.
const char* const kOwnVariables[] = {"XUL_APP_FILE", "MOZ_RUN_GTEST", "MOZ_APP_SILENT_START", "MOZ_APP_NO_DOCK",
                                     "PALOVEN_STAND_IN_RECORD", "PALOVEN_STAND_IN_STATUS"};

// Gives each test its own temporary folder with a working bundle in it. The bundle lasts for the
// whole test, so a changed list also holds for later `run` calls, while the record starts afresh
// each time.
class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/paloven-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so `templ` has to be a writable array.
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    lay_out(root_ / "Paloven.app");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Sets `contents_` first, because `exe`, `macos`, `list` and `run` all derive their paths from
  // it; a later call with another folder therefore moves them all to the new bundle. The same
  // folder cannot be laid out twice, as copy_file refuses an existing target.
  void lay_out(const fs::path& app) {
    contents_ = app / "Contents";
    fs::create_directories(contents_ / "MacOS");
    fs::create_directories(contents_ / "Resources");
    // A copy and not a symbolic link: the launcher finds its bundle through /proc/self/exe, which
    // would name the link's target outside this folder.
    fs::copy_file(PALOVEN_PROGRAM, exe());
    fs::permissions(exe(), fs::perms::owner_all);
    fs::copy_file(PALOVEN_STAND_IN_GLUE, macos() / "libmozglue.so");
    fs::copy_file(PALOVEN_STAND_IN_ENGINE, macos() / "libxul.so");
    list("libmozglue.so\nlibxul.so\n");
  }

  fs::path exe() const { return contents_ / "MacOS" / "paloven"; }
  fs::path macos() const { return contents_ / "MacOS"; }
  void list(const std::string& text, const char* name = "dependentlibs.list") {
    write(contents_ / "Resources" / name, text);
  }

  // Runs the bundle's launcher as a child process and waits for it. `args` follow the program
  // path, and `env` is laid over the inherited environment. The engine is told to return 42, which
  // differs from the launcher's own 255 and 127, so 42 shows that the engine ran and its status
  // was passed through.
  Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    const fs::path record = root_ / "record";
    const fs::path err = root_ / "stderr";
    // A launcher that fails before any library is loaded writes no record, and the lines of an
    // earlier run must not be taken for its own.
    fs::remove(record);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool own = false;
      // The "=" makes the whole name count: "XUL_APP_FILE=" does not match a variable called
      // XUL_APP_FILE_2.
      for (const char* v : kOwnVariables) own = own || entry.starts_with(std::string(v) + "=");
      // A variable the test sets replaces the inherited one: getenv reads the first entry.
      for (const auto& [k, v] : env) own = own || entry.starts_with(k + "=");
      if (!own) env_text.push_back(entry);
    }
    env_text.push_back("PALOVEN_STAND_IN_RECORD=" + record.string());
    env_text.push_back("PALOVEN_STAND_IN_STATUS=42");
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);

    std::vector<std::string> argv_text = {exe().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // These pointers lead into the strings of `argv_text` and `env_text`, so neither vector may
    // change from here until the child has been started.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      execve(argv[0], argv.data(), envp.data());
      // Reached only when execve fails. _exit keeps the child from running the test program's exit
      // handlers or writing its buffered output again, and no test expects 99.
      _exit(99);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    Outcome out;
    // A child ended by a signal, such as an abort, has no exit status and shows as -1.
    out.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    out.err = slurp(err);
    std::istringstream lines(slurp(record));
    for (std::string line; std::getline(lines, line);) out.record.push_back(line);
    return out;
  }

  std::string quoted(const std::string& s) const { return "\"" + s + "\""; }

  fs::path root_;
  fs::path contents_;
};

// Compared as a whole line, so a change to the launcher's built-in data has to be made here as
// well.
const std::string kBuiltInData =
    "app data \"Tessary Desktop\" \"paloven\" \"paloven-default\" \"161.0\" \"20261125121935\" "
    "\"{ec8030f7-c20a-464f-9b0e-13a3a9e97384}\" (none) 2 \"161.0\" \"161.0\" \"\" (none) (none) (none) "
    "\"b00bde68873aedb80bea5c3ff8eba8344b50d3b4\" \"\"";

TEST_F(Bundle, LoadsTheListedLibrariesAndHandsOverTheBuiltInData) {
  // A comment, an empty line and a last line without its line feed.
  list("# the engine\nlibmozglue.so\n\nlibxul.so");
  Outcome out = run({"--SilentMode", "x"});
  EXPECT_EQ(out.status, 42);
  EXPECT_EQ(out.err, "");
  // The libraries stay loaded; the system unloads them at exit, in its own order.
  std::erase_if(out.record, [](const std::string& line) { return line.starts_with("unload"); });
  const std::string exe_arg = quoted(exe().string());
  // ElementsAre fixes the order as well as the lines. The first library has no marker and no
  // profiler lines, because those entry points only arrive with that library. It does have "alloc
  // 16", since its list node, two pointers of 8 bytes, is allocated after it is open. The silent
  // option stays in the arguments, hence argc=3.
  EXPECT_THAT(out.record, ElementsAre(
      "load libmozglue.so", "alloc 16",
      "marker ReadAheadLib " + (macos() / "libxul.so").string(),
      "load libxul.so", "alloc 16",
      "get bootstrap", "log init", "timeline 1 stamped",
      "app main argc=3 " + exe_arg + " \"--SilentMode\" \"x\" (null-ended)",
      "app path \"browser\"", kBuiltInData,
      "env XUL_APP_FILE=(none)", "env MOZ_APP_SILENT_START=\"1\"", "env MOZ_APP_NO_DOCK=\"1\"",
      "log term", "stop late write checks", "release"));
}

TEST_F(Bundle, SilentModeCountsOnlyAsTheFirstArgument) {
  const Outcome out = run({"x", "-silentmode"});
  EXPECT_EQ(out.status, 42);
  // IsSupersetOf ignores order and other lines. "(none)" can be expected only because `run` drops
  // these variables from the inherited environment.
  EXPECT_THAT(out.record, IsSupersetOf(Lines{"env MOZ_APP_SILENT_START=(none)", "env MOZ_APP_NO_DOCK=(none)"}));
}

TEST_F(Bundle, TestRunsReadTheGtestList) {
  list("libmozglue.so\nlibxul.so\n", "dependentlibs.list.gtest");
  // The plain list now names a library that does not exist, so a status of 42 proves that the
  // ".gtest" list was read instead.
  list("libmissing.so\n");
  const Outcome out = run({}, {{"MOZ_RUN_GTEST", "1"}});
  EXPECT_EQ(out.status, 42);
  EXPECT_THAT(out.record, Contains("app path \"browser\""));
}

TEST_F(Bundle, ALibraryThatDoesNotOpenUnloadsTheOthers) {
  list("libmozglue.so\nlibmissing.so\nlibxul.so\n");
  const std::string missing = (macos() / "libmissing.so").string();
  // The system loader's wording differs between systems, so the test fails to open the same path
  // itself and expects the launcher to print that same text.
  ASSERT_EQ(dlopen(missing.c_str(), RTLD_LAZY), nullptr);
  const std::string loader_text = dlerror();
  const Outcome out = run({});
  EXPECT_EQ(out.status, 255);
  EXPECT_EQ(out.err, "XPCOMGlueLoad error for file " + missing + ":\n" + loader_text + "\nCouldn't load XPCOM.\n");
  // The marker for the missing library is there because reading ahead comes before dlopen.
  // libxul.so leaves no line, as loading stops at the first failure.
  EXPECT_THAT(out.record, ElementsAre("load libmozglue.so", "alloc 16", "marker ReadAheadLib " + missing,
                                      "unload libmozglue.so"));
}

TEST_F(Bundle, LoaderFailuresEndWith255) {
  struct Case {
    const char* what;
    std::optional<std::string> list;
  };
  // The long name is 1020 characters, 1021 with its line feed: within the 1023 allowed for a line,
  // but over 1024 once the library folder is put before it. The last case passes its length, 29,
  // because the string would otherwise end at the NUL. Unless refused, that line would open as
  // plain libxul.so.
  const Case cases[] = {
      {"no list file", std::nullopt},
      {"an empty list", "# nothing\n\n"},
      // The entry point is looked up in the library opened last.
      {"no entry point in the last library", "libxul.so\nlibmozglue.so\n"},
      {"a library path that is too long", "libmozglue.so\n" + std::string(1020, 'x') + "\n"},
      {"a line holding a NUL byte", std::string("libmozglue.so\nlibxul.so\0junk\n", 29)},
  };
  for (const Case& c : cases) {
    // Clears the list of the previous case, so that the first case and any other without a list
    // really has none.
    fs::remove(contents_ / "Resources" / "dependentlibs.list");
    if (c.list) list(*c.list);
    const Outcome out = run({});
    EXPECT_EQ(out.status, 255) << c.what;
    EXPECT_EQ(out.err, "Couldn't load XPCOM.\n") << c.what;
    EXPECT_THAT(out.record, Not(Contains("get bootstrap"))) << c.what;
  }
}

TEST_F(Bundle, AnOverLongCommentIsSkippedWhole) {
  // Were the comment cut into pieces, its rest would be taken for a library.
  list("#" + std::string(1500, 'c') + "\nlibmozglue.so\nlibxul.so\n");
  // The comment is 1501 characters. The reader keeps the first 1023, which still start with "#",
  // and the loader skips comments before it checks for an over-long line.
  EXPECT_EQ(run({}).status, 42);
}

TEST_F(Bundle, AnUnfindableExecutablePathEndsWith255) {
  // A bundle whose executable path does not fit the launcher's limit.
  fs::path deep = root_;
  while (deep.string().size() < 1100) deep /= std::string(60, 'd');
  // Each step of the loop adds 61 characters, so the 24 of the root grow to 1122 after 18 steps.
  // The link text then fills the launcher's 1024-byte buffer, which it takes as a sign of a cut
  // path.
  lay_out(deep / "Paloven.app");
  const Outcome out = run({});
  EXPECT_EQ(out.status, 255);
  EXPECT_EQ(out.err, "Couldn't find the application directory.\n");
  // The path is looked up before any library is opened, so no record file exists at all.
  EXPECT_THAT(out.record, ElementsAre());
}

TEST_F(Bundle, AppOption) {
  const std::string exe_arg = quoted(exe().string());
  {
    const Outcome out = run({"-app"});
    EXPECT_EQ(out.status, 255);
    EXPECT_EQ(out.err, "Incorrect number of arguments passed to -app");
    // The engine was started, so it is ended in order.
    EXPECT_THAT(out.record, IsSupersetOf(Lines{"log term", "stop late write checks", "release"}));
    EXPECT_THAT(out.record, Not(Contains(HasSubstr("app main"))));
  }
  {
    // The launcher copies argv[0] over the file name and moves the vector's start there, which
    // takes two entries off: argc goes from 4 to 2.
    const Outcome out = run({"--APP", "/some/app.ini", "-foo"});
    EXPECT_EQ(out.status, 42);
    EXPECT_THAT(out.record, IsSupersetOf(Lines{"app main argc=2 " + exe_arg + " \"-foo\" (null-ended)",
                                          "app path \"/some/app.ini\"", "app data (none)",
                                          "env XUL_APP_FILE=\"/some/app.ini\""}));
  }
  {
    // An empty application file means the built-in data.
    const Outcome out = run({"-app", ""});
    EXPECT_EQ(out.status, 42);
    EXPECT_THAT(out.record, IsSupersetOf(Lines{"app main argc=1 " + exe_arg + " (null-ended)", "app path \"browser\"",
                                          kBuiltInData}));
  }
}

TEST_F(Bundle, ApplicationFileFromTheEnvironment) {
  const std::string exe_arg = quoted(exe().string());
  {
    // With XUL_APP_FILE set, -app is an argument for the engine.
    const Outcome out = run({"-app", "OTHER"}, {{"XUL_APP_FILE", "/from/env.ini"}});
    EXPECT_EQ(out.status, 42);
    EXPECT_THAT(out.record, IsSupersetOf(Lines{"app main argc=3 " + exe_arg + " \"-app\" \"OTHER\" (null-ended)",
                                          "app path \"/from/env.ini\"", "app data (none)"}));
  }
  {
    const Outcome out = run({}, {{"XUL_APP_FILE", "/from/env.ini"}});
    EXPECT_THAT(out.record, IsSupersetOf(Lines{"app path \"/from/env.ini\"", "app data (none)"}));
  }
  {
    // A variable that is set but empty counts as not set.
    const Outcome out = run({}, {{"XUL_APP_FILE", ""}});
    EXPECT_THAT(out.record, Contains("app path \"browser\""));
  }
}

TEST_F(Bundle, ShellOption) {
  const std::string exe_arg = quoted(exe().string());
  const std::string shell_line = "shell main argc=3 " + exe_arg + " \"a\" \"-b\" (null-ended)";
  // The shell option is recognised in two separate branches, one for when XUL_APP_FILE is set and
  // one for when it is not; both must give the same result. The option is taken off, so argc goes
  // from 4 to 3, and the ending null moves down with the arguments.
  for (const auto& env : {std::map<std::string, std::string>{}, {{"XUL_APP_FILE", "/from/env.ini"}}}) {
    const Outcome out = run({"--XPCShell", "a", "-b"}, env);
    EXPECT_EQ(out.status, 42);
    EXPECT_THAT(out.record, IsSupersetOf(Lines{shell_line, "shell env given, shell data given", "release"}));
    EXPECT_THAT(out.record, Not(Contains(HasSubstr("app main"))));
  }
}

TEST_F(Bundle, OsintCommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool allowed;
  };
  const Case cases[] = {
      {{"-osint", "-url", "VALUE"}, true},
      {{"-osint=anything", "-osint"}, true},
      {{"-osint", "-url", "-VALUE"}, false},
      {{"-osint", "-url", "VALUE", "extra"}, false},
      {{"-url", "VALUE", "-osint"}, false},
      {{"-osint", "-search", "VALUE"}, false},
  };
  for (const Case& c : cases) {
    const Outcome out = run(c.args);
    const std::string shown = ::testing::PrintToString(c.args);
    if (c.allowed) {
      EXPECT_EQ(out.status, 42) << shown;
      EXPECT_THAT(out.record, Contains(HasSubstr("app main"))) << shown;
    } else {
      // Refused at once: no engine call and no orderly end, only the
      // holder's release as the process exits.
      EXPECT_EQ(out.status, 127) << shown;
      // A refusal prints nothing, unlike the failures that end with 255, so the status is its only
      // sign to the caller.
      EXPECT_EQ(out.err, "") << shown;
      EXPECT_THAT(out.record, Not(Contains(HasSubstr("app main")))) << shown;
      EXPECT_THAT(out.record, Not(Contains("log term"))) << shown;
      EXPECT_THAT(out.record, Contains("release")) << shown;
    }
  }
}

TEST_F(Bundle, GlueThatIsThereFromTheStartIsEndedInOrder) {
  // Preloaded, the glue library answers the calls made before the bundle's
  // libraries are opened, so their ends are made too.
  list("libxul.so\n");
  std::map<std::string, std::string> env = {{"LD_PRELOAD", (macos() / "libmozglue.so").string()}};
  // The sanitizer runtime must come first among the preloaded libraries.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // `run` replaces an inherited variable with the one given here, so the options already in force
  // are carried over by hand.
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  const Outcome out = run({}, env);
  EXPECT_EQ(out.status, 42);
  std::vector<std::string> glue_calls;
  for (const auto& line : out.record) {
    if (line.starts_with("profiler") || line.starts_with("label") || line.starts_with("crash") ||
        line == "release") {
      glue_calls.push_back(line);
    }
  }
  // The engine is released first, then the three endings come in the reverse order of their
  // beginnings.
  EXPECT_THAT(glue_calls, ElementsAre("profiler init", "label enter nsBrowserApp main", "crash register", "release",
                                      "crash unregister", "label leave", "profiler shutdown"));
}

}  // namespace
