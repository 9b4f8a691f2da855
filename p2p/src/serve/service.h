// The node's shared state: one `Service`, made by start_node and held by
// reference count by serve, every control session, every background task and
// every per-connection task. It owns the endpoint, the change signal and the
// event broadcast that `watch` clients subscribe to, the pairing in
// progress, the path table of the devices reached now, the Circle log, the
// outbox files being sent and the kept call-signalling connections.
//
// What the node does lives in the files around this one, as free functions
// taking the Service: control sessions in control/, answers to peers in
// answer/, presence and the other long-lived tasks in tasks/.
//
// Thread-safety: the fields are set once in start_node and never replaced;
// each mutable part sits behind its own asynchronous mutex, held briefly and
// never across a dial or a wait for a peer. Broadcasts may be used from any
// thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "base/circle_log.h"
#include "support/async/broadcast.h"
#include "support/async/mutex.h"
#include "support/error.h"
#include "varrow/endpoint/connection.h"
#include "varrow/endpoint/endpoint.h"

namespace qiv_p2p::host {
class Hall;
}  // namespace qiv_p2p::host

namespace qiv_p2p_host::door {
struct Door;
}  // namespace qiv_p2p_host::door

namespace qiv_p2p::host {
class GuestHall;
class Ice;
}  // namespace qiv_p2p::host

namespace qiv_p2p::serve {

template <class T>
using Task = boost::asio::awaitable<T>;

// An empty notification of the change signal.
using Changed = std::monostate;

// One device in the path table: how many presence connections hold it now
// and the path of the latest one ({"via","addr","rtt_ms"} or null).
struct PathEntry {
  std::uint32_t holds = 0;
  nlohmann::json path;
};

// The device pairing in progress (features/pairing.h); one at a time.
struct Pending;

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(varrow::endpoint::Endpoint endpoint, boost::asio::any_io_executor executor);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const varrow::endpoint::Endpoint endpoint;
  // The main runtime's executor: every task of the node runs there.
  const boost::asio::any_io_executor executor;

  support::async::Broadcast<Changed> changed{16};
  support::async::Broadcast<nlohmann::json> events{64};

  support::async::Mutex pending_lock;
  std::shared_ptr<Pending> pending;  // guarded by pending_lock

  support::async::Mutex paths_lock;
  std::map<std::string, PathEntry> paths;  // device id -> entry; guarded by paths_lock

  support::async::Mutex circle_lock;
  std::optional<qiv_p2p_base::circle::Log> circle;  // guarded by circle_lock

  support::async::Mutex sending_lock;
  std::set<std::filesystem::path> sending;  // guarded by sending_lock
  // Outbox files whose last sends failed the same way (not for want of the
  // device): the failure's text and how many times in a row; guarded by
  // sending_lock.
  std::map<std::filesystem::path, std::pair<std::string, unsigned>> outbox_failures;

  // The home door when one is configured; set once in start_node before
  // any connection is accepted.
  std::shared_ptr<const qiv_p2p_host::door::Door> home;

  support::async::Mutex calls_lock;
  std::map<std::string, varrow::endpoint::Connection> calls;  // guarded by calls_lock

  // The ICE servers of calls and the guest hall, set by start_node right
  // after the Service is made (none in a Service of the tests that do not
  // set them).
  std::shared_ptr<host::Ice> ice;
  std::shared_ptr<host::GuestHall> guests;

  // The local page host; set once in start_node (none in the tests' own
  // Services that do not set it).
  std::shared_ptr<host::Hall> hall;

  // Raises the change signal; never blocks.
  void raise_changed();
  // Sends one event to the node's event broadcast (watch clients).
  void broadcast_event(nlohmann::json event);

  // Starts `task` on a strand of its own on the main runtime without
  // waiting for it (so the task's own waits and time-outs never race each
  // other). A task that fails by exception logs it under `what`; the node
  // goes on.
  void spawn(std::string_view what, Task<void> task);

  // Runs `fn(args...)` on the blocking pool and resumes on the caller's
  // executor with its result, so file hashing, git and child programs never
  // hold a runtime worker. `fn` holds no captures and gets copies of `args`
  // (see support::async::on_pool).
  template <class Fn, class... Args>
  auto blocking(Fn fn, Args&&... args);

  boost::asio::thread_pool& blocking_pool() { return *pool_; }

 private:
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace qiv_p2p::serve

#include "serve/service_blocking.h"
