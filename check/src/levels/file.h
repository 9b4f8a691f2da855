// Level files from outside the program (a channel download, the kept copy in
// the product folder): reading their bytes, and the two members the checker
// compares, `id` and `version`.
//
// Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "facts/record.h"

namespace level {

// The JSON value of `bytes`, or the reader's error text. Values nested
// deeper than any level file goes are refused, as is invalid UTF-8.
std::expected<facts::Json, std::string> parse(std::string_view bytes);

// The `version` member's text; "" when `level` is not an object or the
// member is not a text.
std::string version_of(const facts::Json& level);

// Whether `a`'s version is not older than `b`'s: versions compare as byte
// strings, a proper prefix being older, equal ones counting as not older.
bool not_older(const facts::Json& a, const facts::Json& b);

// Whether both levels carry the same `id` member (JSON equality; two levels
// without one are not taken as the same level).
bool same_id(const facts::Json& a, const facts::Json& b);

}  // namespace level
