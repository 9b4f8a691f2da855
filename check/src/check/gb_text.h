// How the checker's sentences write a size in gigabytes: one decimal below
// 10 ("7.5", "0.0"), none from 10 up ("42", "477"), rounded. The test is on
// the value before rounding, so 9.96 reads "10.0". Pure; safe from any thread.
#pragma once

#include <string>

namespace check {

std::string gb_text(double gb);

}  // namespace check
