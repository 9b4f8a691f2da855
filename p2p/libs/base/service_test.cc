#include "base/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/service_ready.h"
#include "base/testing/env_guard.h"

namespace qiv_p2p_base::service {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using Pair = std::pair<std::string, std::string>;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void put(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}
unsigned mode_of(const fs::path& p) {
  return static_cast<unsigned>(fs::status(p).permissions()) & 0777;
}

// A temporary HOME with stand-ins for "launchctl" and "id": the launchctl
// stand-in appends each argument line to "calls" and keeps whether the
// agent is loaded in a file; "linger" makes a booted-out agent stay visible
// to that many more prints, "refuse" makes bootstrap fail.
class FakeHome {
 public:
  FakeHome() {
    char tmpl[] = "/tmp/qiv-service-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ / "home dir";
    tools_ = root_ / "tools";
    fs::create_directories(home_);
    fs::create_directories(tools_);
    put(tools_ / "launchctl",
        "#!/bin/sh\n"
        "d=\"$(dirname \"$0\")\"\n"
        "echo \"$*\" >> \"$d/calls\"\n"
        "case \"$1\" in\n"
        "  print)\n"
        "    n=$(cat \"$d/linger\" 2>/dev/null || echo 0)\n"
        "    if [ \"$n\" -gt 0 ]; then echo $((n - 1)) > \"$d/linger\"; echo lingering; exit 0; "
        "fi\n"
        "    if [ -f \"$d/loaded\" ]; then\n"
        "      printf 'gui/501/org.brannocos.qiv-p2p = {\\n\\tactive count = 1\\n\\tstate = "
        "running\\n}\\n'\n"
        "      exit 0\n"
        "    fi\n"
        "    echo 'Could not find service' >&2; exit 113;;\n"
        "  bootout) rm -f \"$d/loaded\"; exit 0;;\n"
        "  bootstrap)\n"
        "    if [ -f \"$d/refuse\" ]; then echo 'Bootstrap failed: 5: Input/output error' >&2; "
        "exit 5; fi\n"
        "    touch \"$d/loaded\"; exit 0;;\n"
        "esac\n"
        "exit 64\n",
        fs::perms(0755));
    put(tools_ / "id", "#!/bin/sh\n[ \"$1\" = -u ] && echo ' 501 '\n", fs::perms(0755));
    env_.set("HOME", home_.string());
    env_.unset("XDG_CONFIG_HOME");
    env_.set("QIV_LAUNCHCTL", (tools_ / "launchctl").string());
    env_.set("QIV_ID", (tools_ / "id").string());
    // Only this test's own node variables reach the settings file.
    for (const auto& [name, value] : node_variables()) env_.unset(name);
  }
  ~FakeHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& home() const { return home_; }
  const fs::path& tools() const { return tools_; }
  const fs::path& root() const { return root_; }
  EnvGuard& env() { return env_; }
  std::string calls() const { return slurp(tools_ / "calls"); }
  void clear_calls() const { fs::remove(tools_ / "calls"); }

 private:
  fs::path root_, home_, tools_;
  EnvGuard env_;
};

TEST(Settings, Paths) {
  EnvGuard env;
  env.set("HOME", "/h");
  env.set("USERPROFILE", "/u");
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(settings_path(), "/h/.config/Brannoc/p2p.env");
  env.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(settings_path(), "/h/.config/Brannoc/p2p.env");
  env.set("XDG_CONFIG_HOME", "/x");
  EXPECT_EQ(settings_path(), "/x/Brannoc/p2p.env");
  EXPECT_EQ(installed_bin(), "/h/.local/bin/qiv-p2p");
  EXPECT_EQ(agent_path(), "/h/Library/LaunchAgents/org.brannocos.qiv-p2p.plist");
  EXPECT_EQ(agent_log(), "/h/Library/Logs/qiv-p2p.log");
  EXPECT_EQ(background_log(), "/h/.qiv-p2p.log");
  env.unset("HOME");
  EXPECT_EQ(installed_bin(), "/u/.local/bin/qiv-p2p");
  env.unset("USERPROFILE");
  EXPECT_EQ(background_log(), ".qiv-p2p.log");
}

TEST(Settings, LineParsing) {
  using Setting = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* line;
    Setting parsed;
  };
  for (const Case& c : {
           Case{"", std::nullopt},
           Case{"   \t", std::nullopt},
           Case{"# QIV_P2P_PORT=1", std::nullopt},
           Case{"  # indented comment = too", std::nullopt},
           Case{"no equals sign", std::nullopt},
           Case{"QIV_P2P_PORT=47400", Setting{{"QIV_P2P_PORT", "47400"}}},
           Case{"  QIV_P2P_PORT = \"47400\"  ", Setting{{"QIV_P2P_PORT", "47400"}}},
           Case{"A=\"\"two\"\"", Setting{{"A", "two"}}},
           Case{"A=say \"hi\" now", Setting{{"A", "say \"hi\" now"}}},
           Case{"A=\"open", Setting{{"A", "open"}}},
           Case{"A=x=y", Setting{{"A", "x=y"}}},
           Case{"A=$HOME\\n", Setting{{"A", "$HOME\\n"}}},
           Case{"A=", Setting{{"A", ""}}},
           Case{"=value", Setting{{"", "value"}}},
       }) {
    EXPECT_EQ(parse_line(c.line), c.parsed) << c.line;
  }
  auto all = parse_settings("# c\r\nA=1\r\n\nB = 2\nC");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], Pair("A", "1"));
  EXPECT_EQ(all[1], Pair("B", "2"));
}

TEST(Settings, LoadFillsOnlyUnsetQivVariables) {
  FakeHome fake;
  fs::create_directories(settings_path().parent_path());
  put(settings_path(),
      "# node settings\n"
      "\n"
      "QIV_P2P_PORT = \"47400\"\n"
      "QIV_P2P_RELAY=x\n"
      "QIV_P2P_NAME=\"\"quoted\"\"\n"
      "QIV_P2P_ODD=a\"b\n"
      "QIV_P2P_EMPTY_SET=from file\n"
      "QIV_LOG=debug\n"
      "OTHER_NAME=1\n");
  EnvGuard& env = fake.env();
  env.set("QIV_P2P_RELAY", "https://mine.example");
  env.set("QIV_P2P_EMPTY_SET", "");
  for (const char* n : {"QIV_P2P_PORT", "QIV_P2P_NAME", "QIV_P2P_ODD", "QIV_LOG", "OTHER_NAME"})
    env.unset(n);

  load_settings();
  auto get = [](const char* n) -> std::optional<std::string> {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  EXPECT_EQ(get("QIV_P2P_PORT"), "47400");
  EXPECT_EQ(get("QIV_P2P_RELAY"), "https://mine.example");
  EXPECT_EQ(get("QIV_P2P_NAME"), "quoted");
  EXPECT_EQ(get("QIV_P2P_ODD"), "a\"b");
  EXPECT_EQ(get("QIV_P2P_EMPTY_SET"), "");
  EXPECT_EQ(get("QIV_LOG"), "debug");
  EXPECT_EQ(get("OTHER_NAME"), std::nullopt);
}

TEST(Settings, MissingFileLoadsNothing) {
  FakeHome fake;
  fake.env().unset("QIV_P2P_PORT");
  load_settings();
  EXPECT_EQ(std::getenv("QIV_P2P_PORT"), nullptr);
}

TEST(Settings, MergeKeepsOtherLinesAndPutsNewValuesLast) {
  std::string first = merged_settings("# mine\nOTHER_NAME=1\r\nQIV_P2P_PORT=1\nQIV_P2P_RELAY = r\n",
                                      {{"QIV_P2P_PORT", "47400"}});
  EXPECT_EQ(first, "# mine\nOTHER_NAME=1\nQIV_P2P_RELAY = r\nQIV_P2P_PORT=47400\n");
  std::string second = merged_settings(first, {{"QIV_P2P_PORT", "47401"}, {"QIV_P2P_RELAY", "s"}});
  EXPECT_EQ(second, "# mine\nOTHER_NAME=1\nQIV_P2P_PORT=47401\nQIV_P2P_RELAY=s\n");
  // A line without "=" naming a variable stays; values are written as they are.
  EXPECT_EQ(merged_settings("QIV_P2P_PORT\n", {{"QIV_P2P_PORT", "a \"b\""}}),
            "QIV_P2P_PORT\nQIV_P2P_PORT=a \"b\"\n");
  EXPECT_EQ(merged_settings("", {}), "\n");
}

TEST(Settings, NodeVariablesSkipLineBreaks) {
  EnvGuard env;
  for (const auto& [name, value] : node_variables()) env.unset(name);
  env.set("QIV_P2P_PORT", "47400");
  env.set("QIV_P2P_SNEAKY", "1\nQIV_P2P_HOME=/elsewhere");
  env.set("QIV_OTHER", "x");
  auto vars = node_variables();
  ASSERT_EQ(vars.size(), 1u);
  EXPECT_EQ(vars[0], Pair("QIV_P2P_PORT", "47400"));
}

TEST(Agent, PropertyList) {
  EXPECT_EQ(
      agent_plist("/Users/a/.local/bin/qiv-p2p", "/Users/a/Library/Logs/qiv-p2p.log"),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- qiv-p2p always on (qiv-p2p service install). Remove: qiv-p2p service remove. -->\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "  <key>Label</key><string>org.brannocos.qiv-p2p</string>\n"
      "  <key>ProgramArguments</key><array><string>/Users/a/.local/bin/qiv-p2p</string>"
      "<string>serve</string></array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><true/>\n"
      "  <key>ThrottleInterval</key><integer>5</integer>\n"
      "  <key>StandardErrorPath</key><string>/Users/a/Library/Logs/qiv-p2p.log</string>\n"
      "</dict></plist>\n");
  std::string odd = agent_plist("/Users/a&b/<x>/qiv-p2p", "/l\"'");
  EXPECT_NE(odd.find("<string>/Users/a&amp;b/&lt;x&gt;/qiv-p2p</string>"), std::string::npos);
  EXPECT_NE(odd.find("<string>/l&quot;&apos;</string>"), std::string::npos);
}

TEST(Run, OutputsAndFailures) {
  auto ok = run({"/bin/sh", {"-c", "printf out; printf ' err' >&2"}});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, "out err");
  auto failed = run({"/bin/sh", {"-c", "echo '  half ' ; echo broke >&2; exit 3"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "\"/bin/sh\" failed: half \nbroke");
  auto missing = run({"/nonexistent/launchctl", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "couldn't run \"/nonexistent/launchctl\"");
  EXPECT_EQ(missing.error().causes().size(), 1u);
  // An argument is one argument, whatever it holds: no shell reads it.
  auto literal = run({"/bin/echo", {"$(touch /tmp/qiv-never); a b"}});
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, "$(touch /tmp/qiv-never); a b\n");
}

TEST(Service, UnknownWordAndUserId) {
  FakeHome fake;
  std::ostringstream out;
  auto r = main("start", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "qiv-p2p service install | remove | status (not start)");
  EXPECT_EQ(uid(), "501");
  fake.env().set("QIV_ID", "/bin/false");
  EXPECT_EQ(uid(), "");
}

TEST(Service, InstallStatusRemove) {
  FakeHome fake;
  fs::path program = fake.root() / "build" / "qiv-p2p";
  fs::create_directories(program.parent_path());
  put(program, "#!/bin/sh\necho fake node\n", fs::perms(0755));
  fake.env().set("QIV_P2P_PORT", "47400");
  fake.env().set("QIV_P2P_RELAY_TOKEN", "secret-token");
  fs::create_directories(settings_path().parent_path());
  put(settings_path(), "OTHER_NAME=1\nQIV_P2P_PORT=1\n");

  std::ostringstream out;
  auto status = detail::main("", out, program);
  ASSERT_TRUE(status);
  EXPECT_EQ(out.str(), "not installed as a service\n");
  put(fake.tools() / "linger", "2");

  out.str("");
  fake.clear_calls();
  auto installed = detail::main("install", out, program);
  ASSERT_TRUE(installed) << installed.error().to_string();
  fs::path home = fake.home();
  fs::path bin = home / ".local/bin/qiv-p2p";
  fs::path plist = home / "Library/LaunchAgents/org.brannocos.qiv-p2p.plist";
  fs::path settings = home / ".config/Brannoc/p2p.env";
  EXPECT_EQ(out.str(), "qiv-p2p installed: " + bin.string() + " (launchd agent " + plist.string() +
                           "); settings " + settings.string() + "; log " +
                           (home / "Library/Logs/qiv-p2p.log").string() + "\n");
  EXPECT_EQ(slurp(bin), slurp(program));
  EXPECT_EQ(mode_of(bin), 0755u);
  EXPECT_FALSE(fs::exists(bin.string() + ".new"));
  EXPECT_EQ(slurp(plist), agent_plist(bin, home / "Library/Logs/qiv-p2p.log"));
  std::string merged = slurp(settings);
  EXPECT_TRUE(merged.starts_with("OTHER_NAME=1\n")) << merged;
  EXPECT_NE(merged.find("QIV_P2P_PORT=47400\n"), std::string::npos) << merged;
  EXPECT_NE(merged.find("QIV_P2P_RELAY_TOKEN=secret-token\n"), std::string::npos) << merged;
  EXPECT_EQ(merged.find("QIV_P2P_PORT=1\n"), std::string::npos) << merged;
  EXPECT_EQ(mode_of(settings), 0600u);
  // Unload, wait while launchd still shows the agent (twice), load.
  std::string target = "gui/501/org.brannocos.qiv-p2p";
  EXPECT_EQ(fake.calls(), "bootout " + target + "\nprint " + target + "\nprint " + target +
                              "\nprint " + target + "\nbootstrap gui/501 " + plist.string() + "\n");

  out.str("");
  ASSERT_TRUE(detail::main("status", out, program));
  EXPECT_EQ(out.str(), "installed: " + bin.string() + " (state = running)\n");

  // From the installed program itself: nothing is copied over it.
  put(program, "#!/bin/sh\necho newer build\n", fs::perms(0755));
  fake.env().set("QIV_P2P_PORT", "47401");
  out.str("");
  ASSERT_TRUE(detail::main("install", out, bin));
  EXPECT_EQ(slurp(bin), "#!/bin/sh\necho fake node\n");
  merged = slurp(settings);
  EXPECT_EQ(merged.find("47400"), std::string::npos);
  EXPECT_NE(merged.find("QIV_P2P_PORT=47401\n"), std::string::npos);

  // Removal by the installed program keeps its own file; by another removes it.
  out.str("");
  ASSERT_TRUE(detail::main("remove", out, bin));
  EXPECT_EQ(
      out.str(),
      "qiv-p2p removed. Kept: its key, devices and talks (the data folder) and the settings file " +
          settings.string() + "\n");
  EXPECT_TRUE(fs::exists(bin));
  EXPECT_FALSE(fs::exists(plist));
  ASSERT_TRUE(detail::main("remove", out, program));
  EXPECT_FALSE(fs::exists(bin));
  EXPECT_TRUE(fs::exists(settings));
  out.str("");
  ASSERT_TRUE(detail::main("status", out, program));
  EXPECT_EQ(out.str(), "not installed as a service\n");
}

TEST(Service, InstallFailures) {
  FakeHome fake;
  fs::path program = fake.root() / "qiv-p2p";
  put(program, "x", fs::perms(0755));
  std::ostringstream out;

  put(fake.tools() / "refuse", "");
  auto refused = detail::main("install", out, program);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "\"" + (fake.tools() / "launchctl").string() +
                                             "\" failed: Bootstrap failed: 5: Input/output error");
  EXPECT_EQ(out.str(), "");

  fake.env().set("QIV_LAUNCHCTL", (fake.root() / "no-launchctl").string());
  auto missing = detail::main("install", out, program);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "couldn't run \"" + (fake.root() / "no-launchctl").string() + "\"");
  // Status and removal say what they find instead of failing.
  EXPECT_TRUE(detail::main("status", out, program));
  EXPECT_TRUE(detail::main("remove", out, program));

  auto gone = detail::main("install", out, fake.root() / "no-such-program");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "copying to " + (fake.home() / ".local/bin/qiv-p2p.new").string());
}

TEST(Service, UnreadableSettingsAreNotReplaced) {
  if (::geteuid() == 0) {
    // root reads any file; make the path unreadable as a file instead.
    FakeHome fake;
    fs::create_directories(settings_path());
    fs::path program = fake.root() / "qiv-p2p";
    put(program, "x", fs::perms(0755));
    std::ostringstream out;
    auto r = detail::main("install", out, program);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("couldn't read " + settings_path().string()))
        << r.error().to_string();
    return;
  }
  FakeHome fake;
  fs::create_directories(settings_path().parent_path());
  put(settings_path(), "OTHER_NAME=keep me\n", fs::perms(0));
  fs::path program = fake.root() / "qiv-p2p";
  put(program, "x", fs::perms(0755));
  std::ostringstream out;
  ASSERT_FALSE(detail::main("install", out, program));
  fs::permissions(settings_path(), fs::perms(0600));
  EXPECT_EQ(slurp(settings_path()), "OTHER_NAME=keep me\n");
}

TEST(Background, StartsWithoutWaitingAndAppendsToTheLog) {
  FakeHome fake;
  fs::path program = fake.root() / "node";
  put(program, "#!/bin/sh\necho \"started $*\" >&2\nsleep 2\necho ended >&2\n", fs::perms(0755));
  fs::path log = fake.home() / "logs" / ".qiv-p2p.log";
  fs::create_directories(log.parent_path());
  put(log, "earlier line\n");

  auto started_at = std::chrono::steady_clock::now();
  auto pid = detail::start_background(program, log);
  ASSERT_TRUE(pid) << pid.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, std::chrono::seconds(1));
  EXPECT_EQ(::kill(*pid, 0), 0);  // still running
  EXPECT_EQ(::getsid(*pid), *pid);

  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(slurp(log), "earlier line\nstarted serve\nended\n");

  auto missing = detail::start_background(fake.root() / "none", log);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "couldn't start qiv-p2p serve");
}

// Forked children that stand for the node `serve --background` starts; each
// does only system calls and ends with _exit.
class Children {
 public:
  ~Children() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // A node: takes the lock of `home` and answers every request line on its
  // socket with a done event.
  pid_t node(const fs::path& home) {
    // Everything the child needs is made before the fork: another thread
    // of this test program may hold the allocator's lock at that moment.
    std::string lock_path = (home / "serve.lock").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (home / "sock").string();
    std::memcpy(addr.sun_path, path.data(), path.size());
    return start([&] {
      char pid[32];
      int n = std::snprintf(pid, sizeof pid, "%d", static_cast<int>(::getpid()));
      int lock = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (lock < 0 || ::write(lock, pid, static_cast<std::size_t>(n)) < 0) ::_exit(90);
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ::unlink(addr.sun_path);
      if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0)
        ::_exit(91);
      for (;;) {
        int c = ::accept(s, nullptr, nullptr);
        char buf[256];
        if (c < 0 || ::read(c, buf, sizeof buf) <= 0) ::_exit(92);
        const char answer[] = "{\"ev\":\"done\",\"id\":\"ab\",\"name\":\"mini\"}\n";
        if (::write(c, answer, sizeof answer - 1) < 0) ::_exit(93);
        ::close(c);
      }
    });
  }
  // A node that fails at start: writes `text` to `log` and exits with 1.
  pid_t failing(const fs::path& log, std::string text) {
    return start([&] {
      int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
      if (fd >= 0 && ::write(fd, text.data(), text.size()) < 0) ::_exit(90);
      ::_exit(1);
    });
  }
  // A node that never gets going.
  pid_t silent() {
    return start([] {
      for (;;) ::pause();
    });
  }
  // Forgets `pid` once the waiting reaped it.
  void reaped(pid_t pid) { std::erase(pids_, pid); }

 private:
  template <class Body>
  pid_t start(const Body& body) {
    pids_.reserve(pids_.size() + 1);
    pid_t pid = ::fork();
    if (pid == 0) body();
    pids_.push_back(pid);
    return pid;
  }
  std::vector<pid_t> pids_;
};

// A data folder and a log that holds an earlier line, in a fake home, and
// the children a test starts.
class BackgroundChild : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    put(log, "earlier line\n");
  }

  FakeHome fake;
  fs::path home = fake.root() / "data";
  fs::path log = fake.root() / "log";
  Children children;
};

TEST_F(BackgroundChild, ReadyOnceTheChildItselfAnswers) {
  pid_t node = children.node(home);
  auto started_at = std::chrono::steady_clock::now();
  auto ready = detail::await_answer(node, home, log, fs::file_size(log), std::chrono::seconds(10));
  EXPECT_TRUE(ready) << ready.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, std::chrono::seconds(5));
  EXPECT_TRUE(detail::answers_id(home / "sock", std::chrono::seconds(1)));

  // A child whose folder another node holds: that node's answers are not
  // the child's, so the wait runs out and the child is left running.
  pid_t other = children.silent();
  auto waited =
      detail::await_answer(other, home, log, fs::file_size(log), std::chrono::milliseconds(300));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().to_string(), "qiv-p2p serve (process " + std::to_string(other) +
                                            ") did not answer on " + (home / "sock").string() +
                                            " within 0.3 s; it still runs");
  EXPECT_EQ(::kill(other, 0), 0);
}

TEST_F(BackgroundChild, AChildThatEndsShowsWhatItWrote) {
  std::uintmax_t start = fs::file_size(log);
  pid_t child = children.failing(log, "Error: another qiv-p2p serve runs on x (process 7)\n");
  auto ended = detail::await_answer(child, home, log, start, std::chrono::seconds(10));
  children.reaped(child);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "qiv-p2p serve ended before it answered (exit status 1)");
  ASSERT_EQ(ended.error().causes().size(), 1u);
  EXPECT_EQ(ended.error().causes()[0].message,
            "Error: another qiv-p2p serve runs on x (process 7)");
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "the child was reaped";

  EXPECT_FALSE(detail::answers_id(home / "sock", std::chrono::seconds(1))) << "nobody listens";
}

}  // namespace
}  // namespace qiv_p2p_base::service
