#include "base/unique.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "support/utf8.h"

namespace qiv_p2p_base::unique {

namespace {

bool free_at(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) != 0;
}

}  // namespace

std::filesystem::path unique(const std::filesystem::path& folder, std::string_view name) {
  std::filesystem::path first = folder / std::string(name);
  if (free_at(first)) return first;

  // A leading dot starts a hidden name, not an extension.
  std::string_view stem = name, ext;
  bool has_ext = false;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
    has_ext = true;
  }
  std::string stem_text = support::utf8_lossy(stem);
  std::string ext_part = has_ext ? "." + support::utf8_lossy(ext) : std::string();
  for (std::uint64_t n = 1;; ++n) {
    std::filesystem::path candidate = folder / fmt::format("{} ({}){}", stem_text, n, ext_part);
    if (free_at(candidate)) return candidate;
  }
}

}  // namespace qiv_p2p_base::unique
