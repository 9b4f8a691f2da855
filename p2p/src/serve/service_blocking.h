// Service::blocking: the hop onto the blocking pool and back.
#pragma once

#include <utility>

#include "support/async/on_pool.h"

namespace qiv_p2p::serve {

template <class Fn, class... Args>
auto Service::blocking(Fn fn, Args&&... args) {
  return support::async::on_pool(pool_->get_executor(), fn, std::forward<Args>(args)...);
}

}  // namespace qiv_p2p::serve
