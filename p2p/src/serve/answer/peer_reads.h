// The bytes being read from each peer key at once, over every row and
// connection: the lines, frames and bodies an answer is still taking in.
// A key past kPeerReading is refused more until some of its reads end, so
// one peer's unfinished lines on many connections cannot take the node's
// memory (the blob row's gate bounds its streams the same way).
//
// Thread-safety: any thread; one blocking mutex held for one table
// operation. A ReadCharge belongs to the task reading.
#pragma once

#include <cstddef>
#include <string>

#include "support/error.h"

namespace qiv_p2p::serve {

inline constexpr std::size_t kPeerReading = 64u << 20;

// One read's share of its peer's bytes; given back when destroyed.
class ReadCharge {
 public:
  explicit ReadCharge(std::string peer) : peer_(std::move(peer)) {}
  ReadCharge(const ReadCharge&) = delete;
  ReadCharge& operator=(const ReadCharge&) = delete;
  ~ReadCharge();

  // Takes `bytes` more for this read. Error: "{peer} has more than 64 MiB
  // being read already" when the key's reads would pass kPeerReading
  // (nothing is taken then).
  support::Status add(std::size_t bytes);
  std::size_t held() const { return held_; }

 private:
  std::string peer_;
  std::size_t held_ = 0;
};

}  // namespace qiv_p2p::serve
