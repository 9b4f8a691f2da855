// Counting UTF-8 text in the other units the engine reports lengths in
// (module `vesk_internal::utils::utf16`): UTF-16 code units and Unicode
// scalar values. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk_internal::utils::utf16 {

// UTF-16 code units of `bytes`, read by lead bytes; the bytes are trusted
// to be UTF-8 (a byte that cannot lead a sequence stops the program; a cut
// last sequence ends the count).
std::size_t count_utf16_len(std::string_view bytes);
// Unicode scalar values of `bytes`; invalid UTF-8 stops the program. Runs
// a machine word at a time on inputs of 32 bytes or more.
std::size_t count_unicode_chars(std::string_view bytes);
// The same count without the validation, for text already checked.
std::size_t count_scalars_unchecked(std::string_view bytes);

}  // namespace vesk_internal::utils::utf16
