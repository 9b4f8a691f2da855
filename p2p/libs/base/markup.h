// Text made safe to stand in HTML or XML, inside an element or a quoted
// attribute: "&", "<", ">" and the double quote become entities. Pure
// function.
#pragma once

#include <string>
#include <string_view>

namespace qiv_p2p_base {

enum class Apostrophe { Kept, Escaped };

// With `Apostrophe::Escaped` the single quote becomes "&apos;" too (for
// attributes that may be single-quoted).
std::string markup_escaped(std::string_view text, Apostrophe apostrophe = Apostrophe::Kept);

}  // namespace qiv_p2p_base
