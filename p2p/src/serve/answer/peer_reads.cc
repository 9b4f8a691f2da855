/*
 * Keeps one process-wide tally of bytes per peer key: add raises the shared entry and the charge's
 * own held_ by the same amount, and the destructor takes held_ off the entry again.
 */
#include "serve/answer/peer_reads.h"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

namespace qiv_p2p::serve {

namespace {

struct Table {
  std::mutex lock;
  std::unordered_map<std::string, std::size_t> reading;  // guarded by lock; no zero entries
};

Table& table() {
  static Table kTable;
  return kTable;
}

}  // namespace

ReadCharge::~ReadCharge() {
  if (held_ == 0) return;
  Table& t = table();
  std::lock_guard guard(t.lock);
  auto it = t.reading.find(peer_);
  if (it == t.reading.end()) return;
  it->second -= std::min(it->second, held_);
  if (it->second == 0) t.reading.erase(it);
}

support::Status ReadCharge::add(std::size_t bytes) {
  if (bytes == 0) return {};
  Table& t = table();
  std::lock_guard guard(t.lock);
  std::size_t& now = t.reading[peer_];
  if (now + bytes > kPeerReading) {
    // operator[] has just made this entry if the peer had none, so a refused first read removes it
    // again.
    if (now == 0) t.reading.erase(peer_);
    return support::fail(fmt::format("{} has more than {} MiB being read already", peer_.substr(0, 8),
                                      kPeerReading >> 20));
  }
  now += bytes;
  held_ += bytes;
  return {};
}

}  // namespace qiv_p2p::serve
