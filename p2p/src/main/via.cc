/*
 * Builds the one-line text from the record's fields.
 */
#include "main/via.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "main/fields.h"

namespace qiv_p2p {

std::string via(const nlohmann::json& path) {
  if (path.is_null()) return "-";
  const nlohmann::json& how = member(path, "via");
  // get_ref throws on a value of another type, so the string check comes first.
  std::string how_text = how.is_string() ? clean(how.get_ref<const std::string&>()) : "?";
  return fmt::format("{} {} ({} ms)", how_text, text(path, "addr"),
                     fixed(number(path, "rtt_ms"), 1));
}

}  // namespace qiv_p2p
