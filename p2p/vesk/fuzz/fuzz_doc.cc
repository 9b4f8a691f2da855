// fuzz-doc COUNT [SEED] [--only TARGET]: feeds COUNT mutated inputs, taken
// in turn from each target's inputs, to the document engine's decoders of
// outside bytes (fuzz/target.h). Inputs a decoder accepts join its target's
// inputs, so later mutations reach further in. The run is repeatable: the
// seed (default 1) drives the mutations and the engine's hash.
//
// fuzz-doc --replay TARGET FILE runs one input from a file.
//
// Exit status 0 when every input was refused with an error or accepted and
// checked, 1 on a finding (its text, the target and the input's number on
// standard error, the input in fuzz-doc-finding.bin), 2 on a usage error.
// An abort or a sanitizer report names the target and the input's number
// first and leaves the input in fuzz-doc-crash.bin.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "fuzz/target.h"
#include "vesk-common/fast_hash.h"

namespace {

using namespace vesk_fuzz;

constexpr std::size_t kCorpusLimit = 128;
constexpr std::size_t kInputLimit = 1 << 16;

// What the death handlers report.
struct Current {
  const char* target = "none";
  std::uint64_t index = 0;
  std::uint64_t seed = 0;
  const Bytes* input = nullptr;
};
Current g_current;
char g_target_name[64] = "none";

void write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Only calls that are safe in a signal handler.
void report_death() {
  char line[160];
  const int n =
      std::snprintf(line, sizeof line,
                    "fuzz-doc: died in %s at input %llu (seed %llu); input in fuzz-doc-crash.bin\n",
                    g_target_name, static_cast<unsigned long long>(g_current.index),
                    static_cast<unsigned long long>(g_current.seed));
  if (n > 0) write_all(2, line, static_cast<std::size_t>(n));
  if (!g_current.input) return;
  const int fd = ::open("fuzz-doc-crash.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  write_all(fd, g_current.input->data(), g_current.input->size());
  ::close(fd);
}

void on_abort(int sig) {
  report_death();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void set_current(const Target& t, std::uint64_t index, const Bytes* input) {
  g_current.index = index;
  g_current.input = input;
  if (g_current.target != t.name.data()) {
    g_current.target = t.name.data();
    const std::size_t n = std::min(t.name.size(), sizeof g_target_name - 1);
    std::memcpy(g_target_name, t.name.data(), n);
    g_target_name[n] = '\0';
  }
}

const Target* find_target(std::string_view name) {
  for (const Target& t : targets()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

void save(const char* path, const Bytes& input) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(input.data()),
            static_cast<std::streamsize>(input.size()));
}

int usage() {
  std::fputs("usage: fuzz-doc COUNT [SEED] [--only TARGET] | fuzz-doc --replay TARGET FILE\n",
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

int replay(std::string_view name, const char* path) {
  const Target* t = find_target(name);
  if (!t) return usage();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fuzz-doc: cannot read %s\n", path);
    return 2;
  }
  const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  set_current(*t, 0, &input);
  const Verdict v = t->run(input);
  if (!v) {
    std::fprintf(stderr, "fuzz-doc: finding in %s: %s\n", g_target_name, v.error().c_str());
    return 1;
  }
  std::printf("%s: %s\n", g_target_name, *v == Outcome::Accepted ? "accepted" : "refused");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGABRT, on_abort);
  std::signal(SIGSEGV, on_abort);
  if (argc == 4 && std::string_view(argv[1]) == "--replay") {
    vesk_common::set_fast_hash_seed(1);
    return replay(argv[2], argv[3]);
  }
  std::optional<std::uint64_t> count, seed;
  const Target* only = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--only" && i + 1 < argc) {
      only = find_target(argv[++i]);
      if (!only) return usage();
    } else if (!count) {
      count = number(argv[i]);
      if (!count) return usage();
    } else if (!seed) {
      seed = number(argv[i]);
      if (!seed) return usage();
    } else {
      return usage();
    }
  }
  if (!count) return usage();
  g_current.seed = seed.value_or(1);
  vesk_common::set_fast_hash_seed(g_current.seed);
  Rng rng(g_current.seed);

  std::vector<const Target*> chosen;
  for (const Target& t : targets()) {
    if (!only || only == &t) chosen.push_back(&t);
  }
  struct Tally {
    std::vector<Bytes> corpus;
    std::uint64_t inputs = 0;
    std::uint64_t accepted = 0;
    std::chrono::steady_clock::duration spent{};
  };
  std::vector<Tally> tallies(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) tallies[i].corpus = chosen[i]->seeds();

  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t n = 0; n < *count; ++n) {
    const std::size_t k = static_cast<std::size_t>(n % chosen.size());
    const Target& t = *chosen[k];
    Tally& tally = tallies[k];
    const Bytes& from = tally.corpus[rng.below(tally.corpus.size())];
    Bytes input = t.mutate(from, rng, tally.corpus);
    if (input.size() > kInputLimit) input.resize(kInputLimit);
    set_current(t, n, &input);
    const auto before = std::chrono::steady_clock::now();
    const Verdict v = t.run(input);
    tally.spent += std::chrono::steady_clock::now() - before;
    ++tally.inputs;
    if (!v) {
      save("fuzz-doc-finding.bin", input);
      std::fprintf(
          stderr,
          "fuzz-doc: finding in %s at input %llu (seed %llu): %s; input in fuzz-doc-finding.bin\n",
          g_target_name, static_cast<unsigned long long>(n),
          static_cast<unsigned long long>(g_current.seed), v.error().c_str());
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
    g_current.input = nullptr;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    fmt::print("{}: {} inputs, {} accepted, {:.1f} s\n", chosen[i]->name, tallies[i].inputs,
               tallies[i].accepted, std::chrono::duration<double>(tallies[i].spent).count());
  }
  fmt::print("fuzz-doc: {} inputs in {:.1f} s, seed {}, no finding\n", *count, seconds,
             g_current.seed);
  return 0;
}

// AddressSanitizer calls this before its report.
extern "C" void __asan_on_error() {
  report_death();
}
