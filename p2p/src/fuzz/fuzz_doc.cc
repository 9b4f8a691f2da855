// fuzz-doc COUNT [SEED] [--only TARGET] [--memory-mb N] [--seconds N]:
// feeds COUNT mutated inputs, taken in turn from each target's inputs, to
// the document engine's decoders of outside bytes (fuzz/target.h). Inputs
// a decoder accepts join its target's inputs, so later mutations reach
// further in. The run is repeatable: the seed (default 1) drives the
// mutations and the engine's hash.
//
// fuzz-doc --replay TARGET FILE [--memory-mb N] [--seconds N] runs one
// input from a file.
//
// The inputs run in a child process that a watchdog parent keeps within
// bounds: the child's address space is capped (its size at the start plus
// N MB, 2048 by default), the parent kills it when its resident memory
// passes N MB or one input runs longer than the time budget (10 s by
// default), so that an input which costs memory or time out of proportion
// is a finding and never takes the machine down.
//
// Exit status 0 when every input was refused with an error or accepted and
// checked, 1 on a finding (its text, the target, the input's number and
// the seed on standard error, the input in fuzz-doc-finding.bin; an abort,
// a sanitizer report, an allocation failure under the cap, a kill for
// memory or time alike), 2 on a usage error.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "fuzz/target.h"
#include "vesk-common/fast_hash.h"

namespace {

using namespace vesk_fuzz;

constexpr std::size_t kCorpusLimit = 128;
constexpr std::size_t kInputLimit = 1 << 16;
constexpr std::uint64_t kDefaultMemoryMb = 2048;
constexpr std::uint64_t kDefaultSeconds = 10;

// What the child tells the watchdog, in memory both share.
struct Progress {
  std::atomic<std::uint64_t> index{0};
  // Steady-clock nanoseconds at which the current input started; 0 between
  // inputs.
  std::atomic<std::int64_t> started{0};
  // The child reported its own outcome (a finding or the tallies).
  std::atomic<bool> reported{false};
  std::atomic<std::uint32_t> input_len{0};
  char target[64] = {};
  std::uint8_t input[kInputLimit] = {};
};

struct Options {
  std::optional<std::uint64_t> count, seed;
  const Target* only = nullptr;
  std::uint64_t memory_mb = kDefaultMemoryMb;
  std::uint64_t seconds = kDefaultSeconds;
  const Target* replay = nullptr;
  const char* replay_file = nullptr;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void save(const char* path, const std::uint8_t* data, std::size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}

const Target* find_target(std::string_view name) {
  for (const Target& t : targets()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

int usage() {
  std::fputs(
      "usage: fuzz-doc COUNT [SEED] [--only TARGET] [--memory-mb N] [--seconds N]\n"
      "       fuzz-doc --replay TARGET FILE [--memory-mb N] [--seconds N]\n",
      stderr);
  std::fputs("targets:", stderr);
  for (const Target& t : targets())
    std::fprintf(stderr, " %.*s", static_cast<int>(t.name.size()), t.name.data());
  std::fputs("\n", stderr);
  return 2;
}

std::optional<std::uint64_t> number(const char* s) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0') return std::nullopt;
  return v;
}

// Pages of the process's address space and of its resident set.
std::optional<std::pair<std::uint64_t, std::uint64_t>> statm(pid_t pid) {
  const std::string path = pid == 0 ? "/proc/self/statm" : fmt::format("/proc/{}/statm", pid);
  std::ifstream in(path);
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return std::nullopt;
  return std::pair{size, resident};
}

// The child's own cap: what it holds now plus the budget. (Under
// AddressSanitizer most of the heap lies inside regions reserved at start,
// which this cap does not see; the watchdog's resident-memory check does.)
void cap_address_space(std::uint64_t memory_mb) {
  auto m = statm(0);
  if (!m) return;
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const rlim_t limit = m->first * page + (memory_mb << 20);
  const rlimit r{limit, limit};
  if (::setrlimit(RLIMIT_AS, &r) != 0) std::perror("fuzz-doc: setrlimit");
}

class Runner {
 public:
  Runner(const Options& o, Progress& p) : o_(o), p_(p) {}

  // One input under the watchdog's eyes.
  Verdict run(const Target& t, std::uint64_t index, const Bytes& input) {
    if (current_ != &t) {
      const std::size_t n = std::min(t.name.size(), sizeof p_.target - 1);
      std::memcpy(p_.target, t.name.data(), n);
      p_.target[n] = '\0';
      current_ = &t;
    }
    p_.index.store(index);
    std::memcpy(p_.input, input.data(), input.size());
    p_.input_len.store(static_cast<std::uint32_t>(input.size()));
    p_.started.store(now_ns());
    Verdict v = Outcome::Refused;
    try {
      v = t.run(input);
    } catch (const std::bad_alloc&) {
      v = finding(fmt::format("an allocation failed under the {} MB address-space cap", o_.memory_mb));
    }
    p_.started.store(0);
    return v;
  }

  void report_finding(std::uint64_t index, const std::string& text) {
    save("fuzz-doc-finding.bin", p_.input, p_.input_len.load());
    std::fprintf(stderr,
                 "fuzz-doc: finding in %s at input %llu (seed %llu): %s; input in "
                 "fuzz-doc-finding.bin\n",
                 p_.target, static_cast<unsigned long long>(index),
                 static_cast<unsigned long long>(o_.seed.value_or(1)), text.c_str());
    p_.reported.store(true);
  }

 private:
  const Options& o_;
  Progress& p_;
  const Target* current_ = nullptr;
};

int replay(const Options& o, Progress& p) {
  std::ifstream in(o.replay_file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fuzz-doc: cannot read %s\n", o.replay_file);
    p.reported.store(true);
    return 2;
  }
  Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (input.size() > kInputLimit) input.resize(kInputLimit);
  Runner runner(o, p);
  const Verdict v = runner.run(*o.replay, 0, input);
  if (!v) {
    std::fprintf(stderr, "fuzz-doc: finding in %s: %s\n", p.target, v.error().c_str());
    p.reported.store(true);
    return 1;
  }
  std::printf("%s: %s\n", p.target, *v == Outcome::Accepted ? "accepted" : "refused");
  p.reported.store(true);
  return 0;
}

int fuzz(const Options& o, Progress& p) {
  Rng rng(o.seed.value_or(1));
  std::vector<const Target*> chosen;
  for (const Target& t : targets()) {
    if (o.only ? o.only == &t : !t.open) chosen.push_back(&t);
  }
  struct Tally {
    std::vector<Bytes> corpus;
    std::uint64_t inputs = 0;
    std::uint64_t accepted = 0;
    std::chrono::steady_clock::duration spent{};
  };
  std::vector<Tally> tallies(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) tallies[i].corpus = chosen[i]->seeds();

  Runner runner(o, p);
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t n = 0; n < *o.count; ++n) {
    const std::size_t k = static_cast<std::size_t>(n % chosen.size());
    const Target& t = *chosen[k];
    Tally& tally = tallies[k];
    const Bytes& from = tally.corpus[rng.below(tally.corpus.size())];
    Bytes input = t.mutate(from, rng, tally.corpus);
    if (input.size() > kInputLimit) input.resize(kInputLimit);
    const auto before = std::chrono::steady_clock::now();
    const Verdict v = runner.run(t, n, input);
    tally.spent += std::chrono::steady_clock::now() - before;
    ++tally.inputs;
    if (!v) {
      runner.report_finding(n, v.error());
      return 1;
    }
    if (*v == Outcome::Accepted) {
      ++tally.accepted;
      if (tally.corpus.size() < kCorpusLimit) {
        tally.corpus.push_back(std::move(input));
      } else {
        tally.corpus[rng.below(kCorpusLimit)] = std::move(input);
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    fmt::print("{}: {} inputs, {} accepted, {:.1f} s\n", chosen[i]->name, tallies[i].inputs,
               tallies[i].accepted, std::chrono::duration<double>(tallies[i].spent).count());
  }
  fmt::print("fuzz-doc: {} inputs in {:.1f} s, seed {}, no finding\n", *o.count, seconds,
             o.seed.value_or(1));
  std::fflush(stdout);
  p.reported.store(true);
  return 0;
}

// The parent's side: waits for the child, killing it past the memory cap
// or the time budget of one input, and reports how it ended when the child
// could not.
int watch(pid_t child, const Options& o, Progress& p) {
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::int64_t budget = static_cast<std::int64_t>(o.seconds) * 1'000'000'000;
  std::string killed_for;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) break;
    if (r < 0 && errno != EINTR) {
      std::perror("fuzz-doc: waitpid");
      return 1;
    }
    if (killed_for.empty()) {
      const std::int64_t since = p.started.load();
      if (auto m = statm(child); m && m->second * page > (o.memory_mb << 20)) {
        killed_for = fmt::format("resident memory above {} MB", o.memory_mb);
      } else if (since != 0 && now_ns() - since > budget) {
        killed_for = fmt::format("one input ran longer than {} s", o.seconds);
      }
      if (!killed_for.empty()) ::kill(child, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (p.reported.load() && killed_for.empty()) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  std::string how = killed_for;
  if (how.empty()) {
    how = WIFSIGNALED(status) ? fmt::format("the run died by signal {}", WTERMSIG(status))
                              : fmt::format("the run died with status {}", WEXITSTATUS(status));
  }
  save("fuzz-doc-finding.bin", p.input, std::min<std::size_t>(p.input_len.load(), kInputLimit));
  std::fprintf(stderr,
               "fuzz-doc: finding in %s at input %llu (seed %llu): %s; input in "
               "fuzz-doc-finding.bin\n",
               p.target[0] ? p.target : "none", static_cast<unsigned long long>(p.index.load()),
               static_cast<unsigned long long>(o.seed.value_or(1)), how.c_str());
  return 1;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--only" && has_value) {
      o.only = find_target(argv[++i]);
      if (!o.only) return std::nullopt;
    } else if (a == "--replay" && i + 2 < argc) {
      o.replay = find_target(argv[++i]);
      o.replay_file = argv[++i];
      if (!o.replay) return std::nullopt;
    } else if ((a == "--memory-mb" || a == "--seconds") && has_value) {
      auto v = number(argv[++i]);
      if (!v || *v == 0) return std::nullopt;
      (a == "--seconds" ? o.seconds : o.memory_mb) = *v;
    } else if (!o.count && !o.replay) {
      o.count = number(argv[i]);
      if (!o.count) return std::nullopt;
    } else if (!o.seed && !o.replay) {
      o.seed = number(argv[i]);
      if (!o.seed) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!o.count && !o.replay) return std::nullopt;
  if (o.replay && (o.count || o.only)) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) return usage();
  void* shared = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    std::perror("fuzz-doc: mmap");
    return 1;
  }
  Progress* progress = new (shared) Progress();
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fuzz-doc: fork");
    return 1;
  }
  if (child == 0) {
    // The run ends with the watchdog, however that goes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    cap_address_space(options->memory_mb);
    vesk_common::set_fast_hash_seed(options->seed.value_or(1));
    const int code = options->replay ? replay(*options, *progress) : fuzz(*options, *progress);
    // Through exit, so that the targets' temporary folders are removed.
    std::exit(code);
  }
  return watch(child, *options, *progress);
}
