// Entry of qiv-p2p. The command table and its clients grow here.
#include <cstdio>
#include <string_view>

#include "support/log.h"

namespace {
constexpr std::string_view kVersion = "2026-11-26 b88293ea";
}

int main(int argc, char** argv) {
  support::log::install_from_env();
  if (argc >= 2 && (std::string_view(argv[1]) == "version" || std::string_view(argv[1]) == "--version")) {
    std::printf("qiv-p2p %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  return 2;
}
