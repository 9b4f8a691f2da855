// Test helpers for shared files: a scratch folder, a Files object over a
// real store in it (opened with the node's settings, closed cleanly at the
// end), and file content.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "files/files.h"

namespace qiv_p2p_files::testing {

// A folder under /tmp, removed with everything in it at the end.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs `body` with a Files over the store in `folder`, then records the
// store's clean close and waits for its thread to end.
void with_files(const std::filesystem::path& folder,
                std::function<boost::asio::awaitable<void>(Files&)> body);

// Deterministic content of `size` bytes, varied by `seed`.
std::vector<std::uint8_t> content(std::uint64_t size, std::uint8_t seed = 1);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

}  // namespace qiv_p2p_files::testing
