// Files::off_thread: a hop onto the object's own thread for blocking file
// work and back onto the caller's executor. Used by the files' sources.
#pragma once

#include <utility>

#include "files/files.h"
#include "support/async/on_pool.h"

namespace qiv_p2p_files {

template <class Fn, class... Args>
auto Files::off_thread(Fn fn, Args&&... args) const {
  return support::async::on_pool(walks_->get_executor(), fn, std::forward<Args>(args)...);
}

}  // namespace qiv_p2p_files
