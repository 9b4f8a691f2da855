// Reading talk JSON from outside bytes (a peer's lines, a talk file, the
// read marks): one value with only white space after it, nesting bounded so
// that no walk over it can run the stack out, and a line object's own
// members refused when named twice (two readers must never see two
// different lines in the same bytes). Body objects keep the last of a
// repeated name, as any JSON object does.
//
// Also the serde-like texts the readers give for a value of the wrong shape.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace qiv_p2p_talk::json_read {

// How deep a line's value may nest: the line object itself is level 0, its
// body level 1, and so on. A talk file adds three levels above its lines, so
// any line that is taken in can also be stored and read back.
inline constexpr int kMaxLineLevel = 128;

// Where in the value the line objects sit.
enum class Shape {
  Line,   // the value is one line
  Lines,  // an array of lines
  Talk,   // a talk file: {"id", "feeds": {author: [lines]}} or [id, feeds]
  Plain,  // no lines inside (read marks); nesting bounded like a line
};

// Errors: the JSON reader's text with its line and column for bytes that are
// not one JSON value, "duplicate field `{}`" for a line member (or a talk's
// "id" or "feeds") given twice, "nested more than {} levels deep".
support::Result<nlohmann::json> parse(std::string_view text, Shape shape);

// Whether `value` has a container below level `max_level` (the value itself
// being level 0). Walks without recursion.
bool nests_deeper(const nlohmann::json& value, int max_level);

// "nested more than {} levels deep"
support::Error too_deep_error(int max_level);

// The value as the reader's type errors describe it: "null", "boolean
// `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe(const nlohmann::json& value);
// "invalid type: {describe}, expected {what}"
support::Error invalid_type(const nlohmann::json& value, std::string_view what);

}  // namespace qiv_p2p_talk::json_read
