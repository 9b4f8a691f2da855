// Reading and writing the facts record: the lenient readers that every
// answer of the checker uses (a missing member, a null or a value of another
// type is absent), the checker's one-decimal rounding, and a bounded JSON
// parser for bytes from outside (facts files, tool outputs).
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace facts {

using Json = nlohmann::json;

// The value at a dotted path ("mac.container.free_gb"); null when any step is
// missing or not an object.
const Json* at(const Json& record, std::string_view path);

// A number stored as an unsigned, signed or floating-point value, as a double.
std::optional<double> number(const Json* v);
inline std::optional<double> number(const Json& record, std::string_view path) {
  return number(at(record, path));
}

// A text value; absent for every other type.
std::optional<std::string_view> text(const Json* v);
inline std::optional<std::string_view> text(const Json& record, std::string_view path) {
  return text(at(record, path));
}

// True only for the boolean true.
bool is_true(const Json* v);
inline bool is_true(const Json& record, std::string_view path) { return is_true(at(record, path)); }

// `value` rounded to one decimal, halves away from zero; null when the result
// is not a finite number.
Json one_decimal(double value);

// JSON from outside bytes: absent when they do not parse, or nest deeper
// than any record of ours does (which would otherwise cost stack on every
// later walk of the value).
std::optional<Json> parse_json(std::string_view bytes);

}  // namespace facts
