/*
 * Parses JSON with a callback that enforces the depth limit and the ban on repeated members while
 * the text is being read. The callback stops the parse by throwing a private type, and
 * parse_json_strict turns that into an ordinary error. The depth check for values already parsed
 * uses its own stack instead.
 */
#include "identity/json_strict.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qiv_identity {

namespace {
struct Duplicate {
  std::string key;
};
struct TooDeep {};

std::string too_deep_text() { return fmt::format("nested more than {} levels deep", kMaxJsonDepth); }
}  // namespace

support::Result<nlohmann::json> parse_json_strict(std::string_view text,
                                                  std::initializer_list<std::string_view> watched) {
  bool top_is_object = false;
  std::set<std::string> seen;
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth > kMaxJsonDepth) throw TooDeep{};
    if (event == nlohmann::json::parse_event_t::object_start && depth == 0) top_is_object = true;
    // Keys of the top object arrive at depth 1; repeats further in are not looked for, so
    // {"a":{"b":1,"b":2}} passes.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && top_is_object) {
      auto key = parsed.get<std::string>();
      bool counts = watched.size() == 0;
      for (auto w : watched) counts = counts || w == key;
      // Names that don't count never enter the set, so they may repeat.
      if (counts && !seen.insert(key).second) throw Duplicate{std::move(key)};
    }
    // Returning false would drop the value from the result.
    return true;
  };
  try {
    return nlohmann::json::parse(text, watch);
  } catch (const Duplicate& d) {
    return support::fail(fmt::format("duplicate field `{}`", d.key));
  } catch (const TooDeep&) {
    return support::fail(too_deep_text());
  } catch (const nlohmann::json::exception& e) {
    return support::fail(e.what());
  }
}

bool too_deep(const nlohmann::json& value) {
  // Pending values wait on the heap, so deep nesting can't exhaust the call stack; the top value
  // has depth 0.
  std::vector<std::pair<const nlohmann::json*, int>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth > kMaxJsonDepth) return true;
    for (const auto& child : *v) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

support::Status within_depth(const nlohmann::json& value) {
  if (too_deep(value)) return support::fail(too_deep_text());
  return {};
}

}  // namespace qiv_identity
