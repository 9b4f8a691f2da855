#include "facts/chosen.h"

#include <fstream>
#include <sstream>

#include "dirs/dirs.h"

namespace mac_steps {

std::filesystem::path chosen_path() { return qiv_dirs::qiv() / "beside-disk"; }

std::optional<std::string> chosen() {
  std::ifstream in(chosen_path(), std::ios::binary);
  if (!in) return std::nullopt;
  // The file holds one container id; anything longer is not ours.
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  constexpr const char* kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace mac_steps
