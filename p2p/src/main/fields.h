// Reading the members of the node's events the way the renderer needs them:
// a member that is absent or of another type takes the default (empty text,
// 0, null), and every text is cleaned of control characters, since names and
// messages come from other devices. Pure; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qiv_p2p {

// The member `name` of an object, or null.
const nlohmann::json& member(const nlohmann::json& value, std::string_view name);
bool has(const nlohmann::json& value, std::string_view name);

// `raw` without control characters.
std::string clean(std::string_view raw);
// The member as cleaned text, or "" when it is not text.
std::string text(const nlohmann::json& value, std::string_view name);
// The member read as a double (integers and fractions), else 0.
double number(const nlohmann::json& value, std::string_view name);
// The member when it is a non-negative integer.
std::optional<std::uint64_t> unsigned_number(const nlohmann::json& value, std::string_view name);

// printf's "%.*f": the rounding the texts promise.
std::string fixed(double value, int digits);
// The fewest digits that read back as the same double, never an exponent,
// a whole number without a decimal point.
std::string shortest(double value);
// `text` followed by blanks up to `width` code points.
std::string padded(std::string_view text, std::size_t width);
// The first eight bytes of an identifier (the whole of a shorter one).
std::string first_eight(std::string_view id);

}  // namespace qiv_p2p
