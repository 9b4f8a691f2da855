/*
 * Passes signals and events on to the two broadcasts and starts background tasks detached, so a
 * caller of spawn gets neither a result nor an error back. Blocking work has a pool of four
 * threads apart from the executor.
 */
#include "serve/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/stamp.h"
#include "support/log.h"

namespace qiv_p2p::serve {

Service::Service(varrow::endpoint::Endpoint endpoint_in, boost::asio::any_io_executor executor_in)
    : endpoint(std::move(endpoint_in)),
      executor(std::move(executor_in)),
      pool_(std::make_unique<boost::asio::thread_pool>(4)) {}

Service::~Service() {
  // Joins without stopping the pool first, so jobs already queued still run and the destructor
  // blocks until they end.
  pool_->join();
}

void Service::raise_changed() {
  changed.send(Changed{});
}

void Service::broadcast_event(nlohmann::json event) {
  events.send(std::move(event));
}

void Service::spawn(std::string_view what, Task<void> task) {
  boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(task),
                        [what = std::string(what)](std::exception_ptr failure) {
                          if (!failure) return;
                          try {
                            // An exception_ptr shows its message only when rethrown; catching here
                            // keeps the failure out of the executor's threads.
                            std::rethrow_exception(failure);
                          } catch (const std::exception& e) {
                            support::log::print_err("{} {} failed: {}\n", qiv_p2p_base::stamp::stamp(),
                                       what, e.what());
                          } catch (...) {
                            support::log::print_err("{} {} failed\n", qiv_p2p_base::stamp::stamp(), what);
                          }
                        });
}

}  // namespace qiv_p2p::serve
