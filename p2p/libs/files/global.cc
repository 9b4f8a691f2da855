/*
 * Keeps one shared pointer in a process-wide slot behind a mutex, which get copies out.
 */
#include "files/global.h"

#include <mutex>

namespace qiv_p2p_files {

namespace {

struct Slot {
  std::mutex lock;
  std::shared_ptr<Files> files;
};

// Never freed: see global.h.
Slot& slot() {
  static Slot* kept = new Slot;
  return *kept;
}

}  // namespace

Global FILES;

std::shared_ptr<Files> Global::get() const {
  std::lock_guard held(slot().lock);
  return slot().files;
}

bool Global::set(std::shared_ptr<Files> files) {
  std::lock_guard held(slot().lock);
  // Check and store happen under one lock, so of two racing callers one wins.
  if (slot().files) return false;
  slot().files = std::move(files);
  return true;
}

}  // namespace qiv_p2p_files
