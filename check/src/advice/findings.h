// The findings of the advice and the values that the Windows ways reuse.
// Internal to the advice. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "facts/record.h"

namespace check::advice {

// What a way needs to know beyond the findings list itself.
struct Findings {
  facts::Json list = facts::Json::array();
  bool stopped = false;
  // Windows only.
  bool windows10 = false;
  bool locked = false;
  bool unlocking = false;
  std::string letter = "C:";
  bool gpt = true;
  double ready_room = 0;  // decimal gigabytes
  double room = 0;        // decimal gigabytes
  double files_total = 0;

  void add(std::string_view topic, std::string_view level, std::string title, std::string say);
};

Findings find(const facts::Json& facts);

// Text split at white space and joined with single spaces.
std::string squeeze_spaces(std::string_view text);

// A member of an object, or null for anything else.
const facts::Json* member(const facts::Json* v, const char* key);

// Is the system in hand Windows (anything but "mac" and "linux")?
bool is_windows(const facts::Json& facts);

}  // namespace check::advice
