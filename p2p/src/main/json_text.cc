/*
 * Serializes JSON for a terminal in two passes, a compact dump and then a byte scan that escapes
 * what the dump leaves raw, and trims the library's prefix from parse errors.
 */
#include "main/json_text.h"

#include <fmt/format.h>

namespace qiv_p2p {

std::string json_text(const nlohmann::json& value) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD instead of throwing.
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto b = static_cast<unsigned char>(raw[i]);
    if (b == 0x7F) {
      out += "\\u007f";
    } else if (b == 0xC2 && i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) <= 0x9F &&
               static_cast<unsigned char>(raw[i + 1]) >= 0x80) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(raw[i + 1]));
      ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

std::string parse_message(const nlohmann::json::parse_error& e) {
  std::string_view what = e.what();
  if (auto close = what.find("] ");
      what.starts_with("[json.exception.") && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace qiv_p2p
