/*
 * Reads back the id of the chosen disk container from a small file; an absent, unreadable or blank
 * file all count as no choice.
 */
#include "facts/chosen.h"

#include <fstream>
#include <sstream>

#include "dirs/dirs.h"
#include "support/encoding.h"

namespace mac_steps {

std::filesystem::path chosen_path() { return qiv_dirs::qiv() / "beside-disk"; }

std::optional<std::string> chosen() {
  std::ifstream in(chosen_path(), std::ios::binary);
  if (!in) return std::nullopt;
  // The file holds one container id; anything longer is not ours.
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the fail bit too, so only bad() means an error.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  const std::string_view id = support::trim_ascii_space(text);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace mac_steps
