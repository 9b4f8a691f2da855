// Builders for the structured debug forms of the tree's types: a compact form
// ("Name { a: 1, b: 2 }", "Name(x)") and an alternate multi-line form that puts
// each field on its own line, indented by four spaces, with trailing commas.
// Field values come pre-formatted in the same form; nested multi-line values
// are re-indented so that they line up under their field.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace fanleaf::debug {

struct Field {
  std::string_view name;
  std::string value;
};

std::string struct_form(bool alternate, std::string_view name, std::initializer_list<Field> fields);
std::string tuple_form(bool alternate, std::string_view name, std::string_view value);

// Parses the format spec of a debug formatter: empty (compact) or "#" (alternate).
constexpr auto parse_alternate(fmt::format_parse_context& ctx, bool& alternate) {
  auto it = ctx.begin();
  alternate = false;
  if (it != ctx.end() && *it == '#') {
    alternate = true;
    ++it;
  }
  if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid debug format spec");
  return it;
}

}  // namespace fanleaf::debug
