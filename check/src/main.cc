// qiv-check: the install-readiness checker. Everything but the reading of
// the process's arguments lives in the qiv_check library.
#include <iostream>
#include <string>
#include <vector>

#include "check/cli.h"
#include "support/utf8.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (!support::is_utf8(argv[i])) {
      std::cerr << "qiv-check: argument " << i << " is not valid UTF-8\n";
      return 101;
    }
    args.emplace_back(argv[i]);
  }
  const int status = check::run(args, check::built_in(), std::cout, std::cerr);
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "qiv-check: could not write to standard output\n";
    return 101;
  }
  return status;
}
