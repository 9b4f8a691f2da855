// Single-thread BLAKE3 speed beside `b3sum --num-threads 1` on the same file
// (in page cache). Prints "figure: value unit" lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/blake3.h"
#include "support/encoding.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  std::vector<std::uint8_t> data(mib << 20);
  // A xorshift step maps zero to zero, so this state must start non-zero or the whole buffer would
  // stay zero.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < data.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    for (std::size_t j = 0; j < 8 && i + j < data.size(); ++j) data[i + j] = static_cast<std::uint8_t>(x >> (8 * j));
  }
  auto path = std::filesystem::temp_directory_path() / fmt::format("bench-blake3-{}", ::getpid());
  {
    // The inner scope destroys the stream, which flushes and closes the file before b3sum opens it
    // by name.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

  // The shortest of three rounds counts, which leaves out rounds slowed by page faults or other
  // load. The start value only has to exceed a real timing.
  double best = 1e9;
  std::string ours;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    ours = support::hex_encode(support::blake3(data));
    best = std::min(best, seconds_since(t0));
  }
  // Decimal megabytes, though the argument is in MiB: the default 512 gives 536,870,912 bytes, or
  // about 536.9 MB.
  double mb = static_cast<double>(data.size()) / 1e6;
  fmt::print("blake3 single thread: {:.0f} MB/s\n", mb / best);

  std::string cmd = fmt::format("b3sum --num-threads 1 --no-names '{}'", path.string());
  double ref_best = 1e9;
  std::string theirs;
  for (int round = 0; round < 3; ++round) {
    // This time covers starting the shell and b3sum, reading the file and waiting in pclose,
    // whereas the library's rounds hash memory alone.
    auto t0 = std::chrono::steady_clock::now();
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[128] = {};
    if (p == nullptr || std::fgets(buf, sizeof buf, p) == nullptr) {
      fmt::print(stderr, "b3sum did not run\n");
      return 1;
    }
    ::pclose(p);
    ref_best = std::min(ref_best, seconds_since(t0));
    // A 32-byte digest prints as 64 hex digits; taking just those drops the line feed that fgets
    // keeps.
    theirs = std::string(buf, 64);
  }
  fmt::print("b3sum single thread: {:.0f} MB/s\n", mb / ref_best);
  fmt::print("ratio to b3sum: {:.2f} x\n", ref_best / best);
  std::filesystem::remove(path);
  if (ours != theirs) {
    fmt::print(stderr, "hash mismatch: {} vs {}\n", ours, theirs);
    return 1;
  }
  return 0;
}
