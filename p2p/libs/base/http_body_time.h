// How long a request body may take, for the node's small web servers (the
// local page host, the home door): a grace for its start, then time in
// proportion to what it brought. A body trickled a byte at a time is let
// go once past the grace, while a large one sent at any usable rate goes
// on for as long as it needs; each read's own bound stays beside this.
//
// Thread-safety: a value.
#pragma once

#include <chrono>
#include <cstdint>

namespace qiv_p2p_base::http {

struct BodyTime {
  std::chrono::steady_clock::duration grace = std::chrono::seconds(30);
  // What a body must bring a second, on average, past the grace.
  std::uint64_t bytes_per_second = 64 * 1024;

  // The time by which a body begun at `start` that has brought `received`
  // bytes must have brought more (or ended).
  std::chrono::steady_clock::time_point by(std::chrono::steady_clock::time_point start,
                                           std::uint64_t received) const {
    const std::uint64_t rate = bytes_per_second == 0 ? 1 : bytes_per_second;
    const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(received) / static_cast<double>(rate)));
    return start + grace + earned;
  }
};

}  // namespace qiv_p2p_base::http
