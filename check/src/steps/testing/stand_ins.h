// Test helpers: the stand-in diskutil and plutil of a recorded Mac, a fresh
// product folder, and the log of the argument lists the tools were given.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "facts/testing/env.h"

namespace steps::testing {

inline std::string steps_testing() {
  return QIV_STEPS_TESTING;
}
inline std::string recorded(const std::string& machine) {
  return steps_testing() + "/recorded/" + machine;
}

// For its lifetime: tools from testing/tools, recordings of `machine` (or a
// folder), the product folder in a temporary data folder, no channel look.
class StandIns {
 public:
  explicit StandIns(const std::string& machine_or_folder)
      : tools_("QIV_CHECK_TOOLS", steps_testing() + "/tools"),
        recorded_("QIV_CHECK_RECORDED", machine_or_folder.find('/') == std::string::npos
                                            ? recorded(machine_or_folder)
                                            : machine_or_folder),
        log_("QIV_CHECK_LOG", (dir_.path() / "calls.log").string()),
        data_("XDG_DATA_HOME", (dir_.path() / "data").string()),
        offline_("QIV_LEVEL_OFFLINE", "1") {}

  std::filesystem::path product() const { return dir_.path() / "data" / "Brannoc"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The calls so far, each "tool arg arg ..." with single blanks, and the
  // log emptied.
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    const auto path = dir_.path() / "calls.log";
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      for (auto& c : line) c = c == '\t' ? ' ' : c;
      lines.push_back(line);
    }
    in.close();
    std::filesystem::remove(path);
    return lines;
  }

  // Only the diskutil calls, without the program's name.
  std::vector<std::string> diskutil_calls() {
    std::vector<std::string> out;
    for (auto& c : calls()) {
      if (c.starts_with("diskutil ")) out.push_back(c.substr(9));
    }
    return out;
  }

 private:
  facts::testing::TempDir dir_;
  facts::testing::EnvVar tools_, recorded_, log_, data_, offline_;
};

// A copy of a recorded machine's folder that a test may change.
inline std::filesystem::path copy_of(const std::string& machine,
                                     const std::filesystem::path& into) {
  std::filesystem::copy(recorded(machine), into, std::filesystem::copy_options::recursive);
  return into;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace steps::testing
