// Service::blocking: the hop onto the blocking pool and back.
#pragma once

#include "support/async/run_on.h"

namespace qiv_p2p::serve {

template <class T>
Task<T> Service::blocking(std::function<T()> work) {
  return support::async::run_on<T>(pool_->get_executor(), std::move(work));
}

}  // namespace qiv_p2p::serve
