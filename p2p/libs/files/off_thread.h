// Files::off_thread: a hop onto the object's own thread for blocking file
// work and back onto the caller's executor. Used by the files' sources.
#pragma once

#include "files/files.h"
#include "support/async/run_on.h"

namespace qiv_p2p_files {

template <class T>
Task<T> Files::off_thread(std::function<T()> work) const {
  return support::async::run_on<T>(walks_->get_executor(), std::move(work));
}

}  // namespace qiv_p2p_files
