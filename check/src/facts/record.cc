/*
 * Reads and builds the JSON values that the facts are made of. The readers take a pointer that may
 * be null, so the result of a failed lookup by at can be passed straight on.
 */
#include "facts/record.h"

#include <cmath>

namespace facts {
namespace {

constexpr int kMaxDepth = 256;

}  // namespace

const Json* at(const Json& record, std::string_view path) {
  const Json* v = &record;
  while (true) {
    const auto dot = path.find('.');
    const std::string_view key = path.substr(0, dot);
    if (!v->is_object()) return nullptr;
    const auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
    // The last key has been found. Until then each value on the way has to be an object; arrays
    // are not entered.
    if (dot == std::string_view::npos) return v;
    path.remove_prefix(dot + 1);
  }
}

std::optional<double> number(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string_view> text(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // A view into the JSON string, valid only while that value lives unchanged.
  return std::string_view(v->get_ref<const std::string&>());
}

bool is_true(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

Json one_decimal(double value) {
  // Halves round away from zero: 0.25 becomes 2.5, then 3, then 0.3.
  const double r = std::round(value * 10.0) / 10.0;
  if (!std::isfinite(r)) return nullptr;
  return r;
}

std::optional<Json> parse_json(std::string_view bytes) {
  bool too_deep = false;
  Json::parser_callback_t guard = [&too_deep](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  Json v = Json::parse(bytes.begin(), bytes.end(), guard, /*allow_exceptions=*/false);
  // Once one value lies too deep the flag stays set, so the whole text is refused instead of
  // merely losing that part.
  if (too_deep || v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace facts
