/*
 * Answers one command line. Version, level, scan and single-step requests are settled before any
 * facts are looked at; the rest work on one facts record. That record is read from a file or
 * gathered through the providers, then goes to the step states, to a command word or to the
 * advice, in that order of precedence. `mac_facts` and `files_facts` are called without a check
 * for emptiness, so a Providers must carry both wherever facts may be gathered.
 */
#include "check/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <ostream>

#include "advice/advice.h"
#include "check/json_out.h"
#include "check/options.h"
#include "levels/channel.h"
#include "check/preflight.h"
#include "check/version.h"
#include "facts/files.h"
#include "facts/mac.h"
#include "steps/dispatch.h"
#include "steps/states.h"

namespace check {
namespace {

using facts::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage = "qiv-check [--words] [--no-files] [--facts FILE] | facts | preflight [--json]";

int not_in_build(std::ostream& err, std::string_view what) {
  err << "qiv-check: " << what << " is not in this build yet\n";
  return kNotInBuild;
}

// The steady clock never runs backwards, so the cast to unsigned cannot turn a negative span into
// a huge number.
std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Writes all of `bytes` to an existing file without creating or truncating
// it (the caller usually hands in a named pipe it reads from).
bool write_to_existing(const std::string& path, std::string_view bytes) {
  int fd;
  do {
    // No O_CREAT and no O_TRUNC: a missing path fails, and a regular file keeps whatever lies past
    // the written bytes. Opening a named pipe can block until a reader arrives, so a signal may
    // interrupt it and the open is tried again.
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too; retrying it could loop without end, since `bytes` would not
    // shrink.
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A late write error may show up only at close. An interrupted close is neither counted as
  // failure nor repeated.
  if (::close(fd) != 0 && errno != EINTR) ok = false;
  return ok;
}

// The whole file, read in steps as its bytes arrive (its reported size is
// not trusted; it may be a pipe).
std::optional<std::string> read_whole(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// --donor wins over --remove, and --remove over a bare --arg: `--donor disk4 --arg x` gives
// "donor:disk4:x", and without --arg "donor:disk4:".
int run_step(std::span<const std::string> args, const std::string& step, const Providers& p, std::ostream& out) {
  std::string arg;
  if (auto donor = option_text(args, "--donor")) {
    arg = "donor:" + *donor + ":" + option_text(args, "--arg").value_or("");
  } else if (auto remove = option_text(args, "--remove")) {
    arg = "remove:" + *remove;
  } else {
    arg = option_text(args, "--arg").value_or("");
  }
  const bool plan = has_flag(args, "--plan");
  (void)has_flag(args, "--elevate");  // accepted; it changes nothing in this version
  const Json record = p.run_step(step, arg, plan);
  // With --pipe only the writing decides the status, so a plan whose `ok` is false still returns 0
  // here.
  if (auto pipe = option_text(args, "--pipe")) {
    return write_to_existing(*pipe, compact(record)) ? 0 : 3;
  }
  out << compact(record) << '\n';
  const auto ok = record.is_object() ? record.find("ok") : record.end();
  // `ok` must be the boolean true: 1, "true", a missing member or a record that is not an object
  // all give status 1 for a plan. The type test comes before get<bool>(), which throws on another
  // type.
  const bool ok_true = record.is_object() && ok != record.end() && ok->is_boolean() && ok->get<bool>();
  return plan && !ok_true ? 1 : 0;
}

}  // namespace

Providers built_in() {
  Providers p;
  p.mac_facts = facts::mac::mac_facts;
  p.files_facts = facts::files::files_facts;
  p.advice = advice::advice;
  p.advice_words = advice::text_report;
  p.level = [](std::string_view id) { return level::get(id); };
  p.steps = level::step_states;
  p.run_step = steps::run;
  return p;
}

int run(std::span<const std::string> args, const Providers& p, std::ostream& out, std::ostream& err) {
  if (has_flag(args, "--version")) {
    out << "qiv-check " << kVersion << " (" << kBuildDate << " " << kBuildId << ")\n";
    return 0;
  }
  // Only the first argument takes this short way. A later `version` is met as the command word,
  // after the facts are gathered or read, and prints kVersion instead.
  if (!args.empty() && args[0] == "version") {
    out << "qiv-check " << kBuildDate << " " << kBuildId << "\n";
    return 0;
  }
  if (has_flag(args, "--level")) {
    if (!p.level) return not_in_build(err, "the level file (--level)");
    out << pretty(p.level("os-beside-macos")) << '\n';
    return 0;
  }
  if (has_flag(args, "--scan")) {
    out << pretty(Json{{"ok", false}, {"say", "The room scan is for Windows for now."}}) << '\n';
    return 0;
  }
  if (auto step = option_text(args, "--do")) {
    if (!p.run_step) return not_in_build(err, "running steps (--do)");
    return run_step(args, *step, p, out);
  }

  const bool steps = has_flag(args, "--steps");
  const auto word = command_word(args);
  Json record;
  bool gathered = false;
  if (auto path = option_text(args, "--facts")) {
    const auto bytes = read_whole(*path);
    auto parsed = bytes ? facts::parse_json(*bytes) : std::nullopt;
    if (!parsed) {
      err << "can't read " << *path << '\n';
      return 2;
    }
    // Unwraps the default output of an earlier run, which keeps its record under "facts"; other
    // JSON is taken as the record itself.
    if (parsed->is_object() && parsed->contains("facts")) {
      record = std::move((*parsed)["facts"]);
    } else {
      record = std::move(*parsed);
    }
  } else {
    gathered = true;
    auto start = Clock::now();
    record = p.mac_facts();
    record["look_ms"] = millis_since(start);
    // Looks through all arguments, not just the command word, so a `facts` or `preflight` in any
    // place skips the files scan.
    const bool fact_word = std::find_if(args.begin(), args.end(), [](const std::string& a) {
                             return a == "facts" || a == "preflight";
                           }) != args.end();
    if (!has_flag(args, "--no-files") && !steps && !fact_word) {
      start = Clock::now();
      record["files"] = p.files_facts();
      record["files_ms"] = millis_since(start);
    }
    record["checker"] = kVersion;
  }

  if (steps) {
    if (!p.steps) return not_in_build(err, "the step states (--steps)");
    out << pretty(p.steps(record, gathered)) << '\n';
    return 0;
  }

  if (word) {
    if (*word == "preflight") {
      const Json verdict = preflight::preflight(record);
      if (has_flag(args, "--json")) {
        out << compact(verdict) << '\n';
        return 0;
      }
      out << facts::text(verdict, "verdict").value_or("") << '\n';
      if (const Json* says = facts::at(verdict, "says"); says && says->is_array()) {
        for (const auto& s : *says) out << "  " << facts::text(&s).value_or("") << '\n';
      }
      return 0;
    }
    if (*word == "version") {
      out << "qiv-check " << kVersion << '\n';
      return 0;
    }
    if (*word == "facts") {
      out << compact(record) << '\n';
      return 0;
    }
    err << "qiv-check: no " << *word << ". " << kUsage << '\n';
    return 2;
  }

  if (!p.advice) return not_in_build(err, "the advice");
  if (has_flag(args, "--words")) {
    if (!p.advice_words) return not_in_build(err, "the advice text (--words)");
    out << p.advice_words(p.advice(record));
    return 0;
  }
  Json whole = Json::object();
  whole["advice"] = p.advice(record);
  whole["preflight"] = preflight::preflight(record);
  // Moved last, since the advice and preflight above still read the record.
  whole["facts"] = std::move(record);
  out << pretty(whole) << '\n';
  return 0;
}

}  // namespace check
