// Broken invariants of the document engine: the program stops with a fixed
// message on standard error. Never reached by outside input, which the
// parsers refuse first. Safe from any thread.
#pragma once

#include <string_view>

namespace vesk_common {

[[noreturn]] void panic(std::string_view message);

}  // namespace vesk_common
