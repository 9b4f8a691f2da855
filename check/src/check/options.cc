/*
 * Answers questions about an argument list by linear scans that keep no state, so a repeated
 * option is settled by position.
 */
#include "check/options.h"

namespace check {
namespace {

bool is_assignment(std::string_view arg, std::string_view option) {
  // The strict size test comes first, so the index at option.size() stays inside arg; "--plan="
  // passes with nothing after the sign.
  return arg.size() > option.size() && arg.starts_with(option) && arg[option.size()] == '=';
}

}  // namespace

bool has_flag(std::span<const std::string> args, std::string_view option) {
  for (const auto& a : args) {
    if (a == option || is_assignment(a, option)) return true;
  }
  return false;
}

std::optional<std::string> option_text(std::span<const std::string> args, std::string_view option) {
  // Written as i + 1 < size() because size() - 1 would wrap round on an empty list.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) return args[i + 1];
  }
  for (const auto& a : args) {
    if (is_assignment(a, option)) return a.substr(option.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::string> command_word(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--")) continue;
    if (i > 0 && args[i - 1] == "--facts") continue;
    return args[i];
  }
  return std::nullopt;
}

}  // namespace check
