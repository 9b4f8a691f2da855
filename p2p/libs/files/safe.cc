#include "files/safe.h"

namespace qiv_p2p_files {

std::optional<std::string> safe(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  std::size_t at = 0;
  while (at < name.size()) {
    std::size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(at, end - at);
    if (part == ".") {
      // The current folder at the very start; dropped anywhere else.
      if (at == 0) return std::nullopt;
    } else if (!part.empty()) {
      if (part.front() == '.') return std::nullopt;  // "..", or a hidden name
      if (!out.empty()) out += '/';
      out += part;
    }
    at = end + 1;
  }
  return out;
}

}  // namespace qiv_p2p_files
