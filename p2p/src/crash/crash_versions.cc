// crash-versions [COUNT [SEED]]: COUNT rounds of a folder kept on two
// devices whose taker is killed during arrivals (see version_crashes.h).
// One line per failure, then a summary; the exit status is 1 when anything
// failed. The seed is printed, so a failing run can be repeated.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <random>
#include <string_view>

#include "crash/version_crashes.h"

namespace {

template <class T>
bool parse(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  int count = 100;
  std::uint64_t seed = std::random_device{}();
  if (argc > 3 || (argc > 1 && (!parse(argv[1], count) || count < 1)) || (argc > 2 && !parse(argv[2], seed))) {
    std::cerr << "usage: crash-versions [COUNT [SEED]]\n";
    return 2;
  }
  std::cout << "crash-versions " << count << " " << seed << std::endl;
  std::mt19937_64 random(seed);
  qiv_crash::Report report;
  qiv_crash::version_crashes(count, random, report);
  std::cout << (report.failures() == 0 ? "ok" : "FAILED") << ": " << report.failures() << " failures in " << count
            << " rounds (seed " << seed << ")" << std::endl;
  return report.failures() == 0 ? 0 : 1;
}
