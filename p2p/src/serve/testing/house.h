// Test helper: a house for a node's home door, in a temporary folder of its
// own that goes with the value. Its home.json names "studio", with the home
// page at "/" and the folder "docs" (holding a.txt) at "/docs/"; a checkout
// also has the .git folder and the look sheet of a checkout of the project.
#pragma once

#include <cstdint>
#include <filesystem>

#include "serve/testing/nodes.h"

namespace qiv_p2p::serve::testing {

// A TCP port that no listener holds at the moment, on any address.
std::uint16_t free_port();

struct House {
  enum class Kind { Folder, Checkout };
  explicit House(Kind kind = Kind::Folder);
  ~House();
  House(const House&) = delete;
  House& operator=(const House&) = delete;

  // A node's settings for a door on this house listening on `port`.
  Env env(std::uint16_t port) const;

  std::filesystem::path root;
};

}  // namespace qiv_p2p::serve::testing
