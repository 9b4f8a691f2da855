/*
 * Reads a container kind from text, first by exact match with the six names in their two
 * spellings, then by a decimal code in parentheses, which from_code maps to a named or unknown
 * kind.
 */
#include "vesk-common/container_type.h"

#include <fmt/format.h>

#include "vesk-common/decimal.h"
#include "vesk-common/error.h"

namespace vesk_common {

std::expected<ContainerType, VeskError> ContainerType::try_from(std::string_view text) {
  struct Name {
    std::string_view upper, lower;
    ContainerType kind;
  };
  static constexpr Name kNames[] = {
      {"Map", "map", ContainerType::Map},          {"List", "list", ContainerType::List},
      {"Text", "text", ContainerType::Text},       {"Tree", "tree", ContainerType::Tree},
      {"Counter", "counter", ContainerType::Counter}, {"MovableList", "movableList", ContainerType::MovableList},
  };
  for (const Name& n : kNames) {
    if (text == n.upper || text == n.lower) return n.kind;
  }
  auto unknown = [&] {
    return std::unexpected(VeskError::DecodeError(fmt::format(
        "Unknown container type \"{}\". The valid options are Map|List|Text|Tree|MovableList.", text)));
  };
  if (!text.ends_with(')')) return unknown();
  std::size_t open = text.find('(');
  if (open == std::string_view::npos) {
    return std::unexpected(VeskError::DecodeError(fmt::format("Invalid container type string \"{}\"", text)));
  }
  // For "Unknown(9)" the parenthesis is at 7 and the size is 10, so this takes one character from
  // 8. The closing ")" is known to come after the "(", so the length cannot go below zero.
  auto code = parse_decimal<std::uint8_t>(text.substr(open + 1, text.size() - 1 - (open + 1)));
  if (!code) return unknown();
  return from_code(*code);
}

}  // namespace vesk_common
