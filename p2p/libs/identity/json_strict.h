// Reading one JSON value from outside bytes the way record readers need it:
// exactly one value with only white space after it, and (for an object at
// the top) no member named twice, since a repeated member would let two
// readers see different records in the same bytes.
//
// Pure functions; safe from any thread.
#pragma once

#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace qiv_identity {

// Values nested deeper than this are refused: walking, copying or writing
// them would recurse as deep, and a peer could run the stack out.
inline constexpr int kMaxJsonDepth = 128;

// Errors: "duplicate field `{}`" for a top-level member given twice (only
// the members named in `watched`, or any member when it is empty), "nested
// more than 128 levels deep", or the JSON reader's text for bytes that are
// not one JSON value.
support::Result<nlohmann::json> parse_json_strict(std::string_view text,
                                                  std::initializer_list<std::string_view> watched = {});

// Whether a parsed value nests deeper than kMaxJsonDepth (counted without
// recursion, so any value can be asked).
bool too_deep(const nlohmann::json& value);

// The same check for a value parsed elsewhere, as an error: "nested more
// than 128 levels deep". Parsing and freeing such a value are safe; copying
// or writing it is not, so a reader checks before it keeps or passes it on.
support::Status within_depth(const nlohmann::json& value);

}  // namespace qiv_identity
