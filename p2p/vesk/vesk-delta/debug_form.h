// The list layout of the rope's diagnostic text: "[a, b]", or in pretty form
// one entry a line, indented by four blanks, each followed by a comma. The
// struct and tuple layouts are vesk_common's (vesk-common/debug_text.h).
#pragma once

#include <span>
#include <string>

namespace vesk_delta::detail {

std::string debug_list(std::span<const std::string> entries, bool pretty);

}  // namespace vesk_delta::detail
