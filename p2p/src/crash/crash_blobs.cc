// crash-blobs [COUNT [SEED]]: COUNT kills of a node in the middle of its
// file operations and COUNT kills of a blob store whose collector runs, each
// followed by the checks of what was reported done (see node_crashes.h and
// collector_crashes.h). One line per failure, then a summary; the exit
// status is 1 when anything failed. The seed is printed, so a failing run
// can be repeated.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <string_view>

#include "crash/collector_crashes.h"
#include "crash/node_crashes.h"

namespace {

template <class T>
bool parse(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == qiv_crash::kChildFlag) {
    std::uint64_t seed = 0;
    int run = 0;
    if (!parse(argv[4], seed) || !parse(argv[5], run)) return 2;
    return qiv_crash::collector_child(argv[2], argv[3], seed, run);
  }
  int count = 100;
  std::uint64_t seed = std::random_device{}();
  if (argc > 3 || (argc > 1 && (!parse(argv[1], count) || count < 1)) || (argc > 2 && !parse(argv[2], seed))) {
    std::cerr << "usage: crash-blobs [COUNT [SEED]]\n";
    return 2;
  }
  std::cout << "crash-blobs " << count << " " << seed << std::endl;
  std::mt19937_64 random(seed);
  qiv_crash::Report report;
  qiv_crash::collector_crashes(count, random, report);
  qiv_crash::node_crashes(count, random, report);
  std::cout << (report.failures() == 0 ? "ok" : "FAILED") << ": " << report.failures() << " failures in "
            << count << " node kills and " << count << " collector kills (seed " << seed << ")" << std::endl;
  return report.failures() == 0 ? 0 : 1;
}
