/*
 * Peels trailing "/" and "." off a path one character per pass ("a/./", "a/.", "a/", "a"), then
 * judges the last component.
 */
#include "serve/answer/file_name.h"

namespace qiv_p2p::serve {

std::optional<std::string> plain_name(std::string_view path) {
  while (true) {
    if (path.ends_with('/')) {
      path.remove_suffix(1);
    } else if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  // Without a slash, npos + 1 wraps to 0 and the whole text is taken.
  std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.empty() || last == ".." || last.find('\0') != std::string_view::npos)
    return std::nullopt;
  return std::string(last);
}

}  // namespace qiv_p2p::serve
