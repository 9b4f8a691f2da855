// Entry of qiv-p2p: fixes the start instant of the log stamps, switches on
// structured diagnostics when QIV_LOG asks for them (before the command word
// is read, so it covers every command), and runs the command line.
#include <string>
#include <vector>

#include "base/stamp.h"
#include "main/command_line.h"
#include "support/log.h"

int main(int argc, char** argv) {
  qiv_p2p_base::stamp::fix_start();
  support::log::install_from_env();
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  qiv_p2p::Terminal terminal = qiv_p2p::standard_terminal();
  return qiv_p2p::run(words, terminal);
}
