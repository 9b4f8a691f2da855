// Where a client command's text goes and where typed answers come from:
// events on `out`, prompts and errors on `err`, answers from `in`. The
// program passes the process's standard streams; tests pass string streams.
// One exchange uses a Terminal at a time.
#pragma once

#include <iostream>

namespace qiv_p2p {

struct Terminal {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
};

inline Terminal standard_terminal() {
  return {std::cout, std::cerr, std::cin};
}

}  // namespace qiv_p2p
