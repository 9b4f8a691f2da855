/*
 * Picks the guide entry for a computer by trying each maker's patterns in the guide's order. The
 * built-in text is parsed once and shared read-only; texts taken from the facts are cut short
 * before the regex matcher sees them. Bad facts lead to the generic entry, while a broken built-in
 * guide stops the program.
 */
#include "steps/secure_boot.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace level {
namespace texts {
// A const at namespace scope is private to its source file by default; extern lets this name refer
// to a definition elsewhere.
extern const std::string_view secure_boot;
}  // namespace texts

namespace {

using facts::Json;

// Makers and models are a few words. The matcher walks the text recursively,
// so a facts file with a huge model text must not reach it whole.
constexpr std::size_t kMostMatched = 512;

const Json& guide() {
  static const Json parsed = [] {
    auto v = facts::parse_json(texts::secure_boot);
    if (!v || !v->is_object()) {
      std::fputs("data/secure-boot.json is JSON\n", stderr);
      std::abort();
    }
    return std::move(*v);
  }();
  return parsed;
}

// Gives an empty text for a missing key, a value of another type or an object that isn't one, so
// callers need no checks.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  const auto& s = it->get_ref<const std::string&>();
  return s.substr(0, kMostMatched);
}

bool found(const std::regex& re, const std::string& text) {
  try {
    return std::regex_search(text, re);
  } catch (const std::regex_error&) {
    return false;  // the matcher gave up (too complex): no match
  }
}

}  // namespace

std::string_view secure_boot_text() {
  return texts::secure_boot;
}

support::Result<std::regex> guide_regex(const Json& pattern) {
  const std::string text = pattern.is_string() ? pattern.get<std::string>() : std::string(".*");
  try {
    return std::regex(text, std::regex::ECMAScript | std::regex::icase);
  } catch (const std::regex_error&) {
    return support::fail("not a valid expression: " + text);
  }
}

Json secure_boot(const Json& computer) {
  const std::string maker = text_of(computer, "maker");
  const std::string board = text_of(computer, "board_maker");
  // Joined so one pattern can match either part: "20XW" and "ThinkPad X1 Carbon Gen 9" are
  // searched as one text.
  const std::string model = text_of(computer, "model") + " " + text_of(computer, "family");

  const Json* fallback = nullptr;
  const auto makers = guide().find("makers");
  if (makers != guide().end() && makers->is_array()) {
    for (const auto& entry : *makers) {
      if (!entry.is_object()) continue;
      const auto id = entry.find("id");
      // Set aside wherever it stands in the list, so it can't win over a later entry that matches.
      if (id != entry.end() && *id == "generic") {
        fallback = &entry;
        continue;
      }
      const auto maker_re = guide_regex(entry.contains("maker") ? entry["maker"] : Json());
      const auto model_re = guide_regex(entry.contains("model") ? entry["model"] : Json());
      // An entry with a broken pattern is passed over and the search goes on.
      if (!maker_re || !model_re) continue;
      if ((found(*maker_re, maker) || found(*maker_re, board)) && found(*model_re, model))
        return entry;
    }
  }
  return fallback ? *fallback : Json(nullptr);
}

}  // namespace level
