/*
 * Settles the pictures question with a yes or no, from the environment without a prompt, or else
 * from one line read after a prompt on the error stream.
 */
#include "main/answer.h"

#include <string>

#include "base/store.h"

namespace qiv_p2p {

support::Result<bool> answer(Terminal& terminal) {
  if (auto preset = qiv_p2p_base::store::env_text("QIV_P2P_ANSWER")) {
    return !preset->empty() && preset->front() == 'y';
  }
  terminal.err << "Do the other screen's pictures match? [y/n] " << std::flush;
  std::string line;
  std::getline(terminal.in, line);
  if (terminal.in.bad()) return support::fail("could not read the answer from the terminal");
  // A last line without a newline, such as a bare "y", also sets eof but is not empty, so it still
  // counts.
  if (line.empty() && terminal.in.eof()) {
    return support::fail(
        "no answer to the pictures question (stdin is closed); run where you can type y or n, or "
        "set "
        "QIV_P2P_ANSWER=y after comparing");
  }
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = line.find_first_not_of(kSpace);
  return first != std::string::npos && line[first] == 'y';
}

}  // namespace qiv_p2p
