/*
 * Lays the advice record out as plain text: findings, machine line, ways in, then the numbered
 * steps of the recommended way, or the top-level ones if no way matches.
 */
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "advice/advice.h"
#include "advice/findings.h"

namespace check::advice {
namespace {

using facts::Json;

std::string_view text_of(const Json* v, const char* key) { return facts::text(member(v, key)).value_or(""); }

const Json& list_of(const Json* v, const char* key) {
  // Static because the function returns a reference, which must outlive the call.
  static const Json kEmpty = Json::array();
  const Json* l = member(v, key);
  return l && l->is_array() ? *l : kEmpty;
}

// Each label is six characters wide, so the titles line up with the nine-space indent below them.
std::string_view label(std::string_view level) {
  if (level == "good") return "  ok  ";
  if (level == "note") return " note ";
  if (level == "stop") return " STOP ";
  return "      ";
}

}  // namespace

std::string text_report(const Json& a) {
  std::string out = "What this computer has\n";
  for (const auto& f : list_of(&a, "findings")) {
    out += fmt::format("[{}] {}\n         {}\n", label(text_of(&f, "level")), text_of(&f, "title"), text_of(&f, "say"));
  }
  out += fmt::format("\n{}\n\nThe ways in\n", text_of(&a, "machine"));
  const Json* steps = &list_of(&a, "prepare");
  const Json* recommended = member(&a, "recommended");
  for (const auto& w : list_of(&a, "ways")) {
    const Json* path = member(&w, "path");
    std::string_view mark = "[shut]";
    // Tested first, so the recommended way is marked as ours even if it erases, and its steps
    // replace the top-level ones.
    if (path && recommended && *path == *recommended) {
      mark = "[ours]";
      steps = &list_of(&w, "prepare");
    } else if (facts::is_true(member(&w, "open"))) {
      // The presence of the key decides, not its value.
      mark = member(&w, "erases") ? "[ERASES]" : "[open]";
    }
    out += fmt::format("{} {}\n  {}\n", mark, text_of(&w, "title"), text_of(&w, "why"));
  }
  if (!steps->empty()) {
    out += "\nGetting ready, in order\n";
    int n = 0;
    for (const auto& s : *steps) out += fmt::format("{}. {}\n   {}\n", ++n, text_of(&s, "title"), text_of(&s, "say"));
  }
  return out;
}

}  // namespace check::advice
