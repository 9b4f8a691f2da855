// Exact JSON text for the records whose bytes are signed: a JSON string with
// only the quotation mark, the backslash and the control characters below
// 0x20 escaped (\b \t \n \f \r by name, the rest as \u00xx in lower-case
// hex); everything else, the solidus and non-ASCII included, as its bytes.
//
// Signatures and identifiers are computed over these bytes, so the rule
// never changes. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qiv_identity {

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

}  // namespace qiv_identity
