// Building blocks of the engine's diagnostic forms: quoted, escaped text and
// the struct and tuple layouts, plain ("Name { a: 1 }") and pretty (one field
// a line, indented by four blanks, each followed by a comma). Pure functions.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vesk_common {

// The text between double quotes, with \", \\, \n, \r, \t and \0 escaped and
// other control characters written as \u{hex}.
std::string quoted(std::string_view text);

// "Name { a: 1, b: 2 }", or in pretty form "Name {\n    a: 1,\n    b: 2,\n}".
// Field texts made in pretty form may span lines; they are indented along.
class DebugStruct {
 public:
  DebugStruct(std::string_view name, bool pretty);
  DebugStruct& field(std::string_view name, std::string_view value);
  std::string finish();

 private:
  std::string out_;
  bool pretty_;
  bool any_ = false;
};

// "Name(value)", or in pretty form "Name(\n    value,\n)".
std::string debug_tuple(std::string_view name, std::string_view value, bool pretty);

}  // namespace vesk_common

namespace vesk_common {

// Format spec of the types that have a pretty form: "{}" or "{:#}".
struct AlternateSpec {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format spec");
    return it;
  }
};

}  // namespace vesk_common
