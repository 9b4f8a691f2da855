// Test helpers of the feature tests for the files they put in a node's
// folders and read back: whole files, in the test's own thread.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qiv_p2p::serve::testing {

// Writes `content` as the whole of `path`, making its folders.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The whole of `path`; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qiv_p2p::serve::testing
