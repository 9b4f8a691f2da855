// Finds the file name a stand-in library was loaded from, so that copies of
// one library under different names tell their loads apart.
#pragma once

#include <dlfcn.h>

#include <string>

#include "launcher/testing/record.h"

namespace paloven::testing {

inline std::string own_file_name(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "?";
  std::string name = info.dli_fname;
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace paloven::testing
