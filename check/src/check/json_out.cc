/*
 * Writes a Json value as text by walking it recursively and appending to one string. The compact
 * and pretty forms share that walk and differ only in `indent`: -1 turns line breaks off, 2 sets
 * the spaces for each level. Strings and object keys pass through one escaping function, and
 * floating-point values through `number_text`, so both forms agree on them.
 */
#include "check/json_out.h"

#include <charconv>
#include <cmath>

#include "support/utf8.h"

namespace check {
namespace {

using facts::Json;

void put_text(std::string& out, const std::string& raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Texts of ours are valid UTF-8; a facts file's texts were checked by the
  // parser. The replacement only guards against a writer that slipped.
  const std::string s = support::is_utf8(raw) ? raw : support::utf8_lossy(raw);
  out.push_back('"');
  for (const char ch : s) {
    // Unsigned on purpose: where char is signed, bytes from 0x80 up are negative and would pass
    // the `< 0x20` test below, breaking UTF-8 texts.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// At level 2 with an indent of 2 this adds a line break and 4 spaces; a negative indent adds
// nothing.
void newline(std::string& out, int indent, int level) {
  if (indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

void put(std::string& out, const Json& v, int indent, int level) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_unsigned:
      // Kept apart from the signed case, as values above the int64 range would come out negative
      // there.
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_float:
      out += number_text(v.get<double>());
      return;
    case Json::value_t::string:
      put_text(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      // Never built by the checker; written as the list of its bytes.
    {
      Json bytes = Json::array();
      for (const auto b : v.get_binary()) bytes.push_back(b);
      put(out, bytes, indent, level);
      return;
    }
    case Json::value_t::array: {
      // Empty containers return early, or the pretty form would put a line break between the
      // brackets.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indent, level + 1);
        put(out, item, indent, level + 1);
      }
      // One level less than the items, so the closing bracket lines up with the line that opened
      // it.
      newline(out, indent, level);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      // nlohmann's json keeps its members in a std::map, so they already
      // come in byte order of their keys.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indent, level + 1);
        put_text(out, it.key());
        out += indent < 0 ? ":" : ": ";
        put(out, it.value(), indent, level + 1);
      }
      newline(out, indent, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string number_text(double value) {
  // JSON has no way to write infinity or NaN.
  if (!std::isfinite(value)) return "null";
  char buf[64];
  // Without a precision, to_chars picks the shortest text that reads back as the same double: 8.0
  // gives "8", 1e21 gives "1e+21".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, ec == std::errc() ? end : buf);
  const auto e = s.find('e');
  if (e == std::string::npos) {
    // "8" becomes "8.0", which keeps a whole double apart from an integer.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // "1e+21" reads as "1e21"; "1e-07" as "1e-7".
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  const bool negative = !exponent.empty() && exponent.front() == '-';
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) exponent.erase(0, 1);
  const auto nz = exponent.find_first_not_of('0');
  exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

std::string compact(const Json& value) {
  std::string out;
  put(out, value, -1, 0);
  return out;
}

std::string pretty(const Json& value) {
  std::string out;
  put(out, value, 2, 0);
  return out;
}

}  // namespace check
