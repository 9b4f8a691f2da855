// What the stand-in libraries of the launcher's tests write down: one line
// per event, appended to the file named by PALOVEN_STAND_IN_RECORD.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace paloven::testing {

inline constexpr const char* kRecordVariable = "PALOVEN_STAND_IN_RECORD";

inline void record(const std::string& line) {
  const char* path = std::getenv(kRecordVariable);
  if (path == nullptr) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

}  // namespace paloven::testing
