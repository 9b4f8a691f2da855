#include "serve/run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/stamp.h"
#include "base/store.h"
#include "base/white_space.h"
#include "serve/control/identity.h"
#include "serve/data_folder.h"
#include "serve/control/session.h"
#include "serve/control/socket_lines.h"
#include "serve/start_node.h"
#include "serve/times.h"
#include "support/async/asio_error.h"
#include "support/async/timeout.h"
#include "support/log.h"
#include "support/utf8.h"

namespace qiv_p2p::serve {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qiv_p2p_base::stamp::stamp;
namespace fs = std::filesystem;

namespace {

fs::path socket_path() { return qiv_p2p_base::store::home() / "sock"; }

void remove_socket() {
  std::error_code ignored;
  fs::remove(socket_path(), ignored);
}

support::Status make_home() {
  return make_private_folder(qiv_p2p_base::store::home());
}

// What an older build or a copy left open to other local users is closed
// to them before anything is read from it.
void narrow_home() {
  const fs::path home = qiv_p2p_base::store::home();
  if (std::size_t narrowed = narrow_to_owner(home); narrowed > 0)
    support::log::print_err("{} the data folder {} was open to other local users: {} of its entries narrowed to their owner\n",
               stamp(), home.string(), narrowed);
}

// The lock's open file lives as long as the process, so the lock goes only
// with it.
int held_lock = -1;

support::Status one_service_here() {
  fs::path home = qiv_p2p_base::store::home();
  const auto cannot = [&](support::Error why) { return support::fail(unusable(home, std::move(why))); };
  if (auto made = make_home(); !made) return cannot(std::move(made.error()));
  fs::path path = home / "serve.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return cannot(support::Error::from_errno(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::string text;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 4096) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (!support::is_utf8(text)) text.clear();
    return support::fail(fmt::format("another qiv-p2p serve runs on {} (process {}): stop it first",
                                     home.string(), qiv_p2p_base::trim_white_space(text)));
  }
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) {
      int e = errno;
      ::close(fd);
      return cannot(support::Error::from_errno(e));
    }
  }
  std::string pid = std::to_string(::getpid());
  if (::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    int e = errno;
    ::close(fd);
    return cannot(support::Error::from_errno(e));
  }
  held_lock = fd;
  return {};
}

// The listener is made under a umask that leaves the socket to its owner
// alone from the moment it exists: another local user must not drive the
// node. A blocking descriptor: the takers wait in accept4 themselves.
support::Result<int> bind_control() {
  const auto cannot = [](support::Error why) {
    return support::fail(unusable(qiv_p2p_base::store::home(), std::move(why)));
  };
  if (auto made = make_home(); !made) return cannot(std::move(made.error()));
  fs::path path = socket_path();
  remove_socket();
  std::string context = "can't listen on " + path.string();
  sockaddr_un addr{};
  if (path.native().size() >= sizeof addr.sun_path || path.native().find('\0') != std::string::npos) {
    return support::fail(support::Error("path must be shorter than SUN_LEN").context(context));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return support::fail(support::Error::from_errno(errno).context(context));
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    return cannot(support::Error::from_errno(bind_errno).context(context));
  }
  if (::listen(fd, 1024) != 0) {
    int e = errno;
    ::close(fd);
    return support::fail(support::Error::from_errno(e).context(context));
  }
  return fd;
}

// A node with many peers and clients needs more than the usual 1024 files.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

Task<void> ticker() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (true) {
    auto began = std::chrono::steady_clock::now();
    timer.expires_after(5s);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto late = std::chrono::steady_clock::now() - began - 5s;
    if (late > 1s) {
      support::log::print_err("{} stuck for {:.1f} s: nothing here answered in that time\n", stamp(),
                 std::chrono::duration<double>(late).count());
    }
  }
}

Task<void> session(std::shared_ptr<Service> node, std::unique_ptr<SocketLines> lines) {
  auto outcome = co_await client(std::move(node), *lines, times::scaled(kRequestLineWait));
  if (!outcome) support::log::print_err("{} a command failed: {}\n", stamp(), outcome.error().to_string());
  // A task that never waited has its end posted to the runtime by co_spawn,
  // which wakes a worker for nothing: a short session (its request
  // was in when it was taken) would pay two system calls more than its own
  // reads, writes and close. Passing through its own strand counts as a
  // wait and costs none, so the session ends here, on this thread.
  co_await asio::dispatch(asio::use_awaitable);
}

// The probe of one watchdog round: the state snapshot a client could ask
// for, so it waits on the same locks a request would.
Task<void> probe(std::shared_ptr<Service> node, std::shared_ptr<std::promise<void>> answered) {
  if (std::getenv("QIV_P2P_TEST_STALL_STATE") != nullptr) {
    // Test setting: a snapshot that never completes.
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto snapshot = co_await state(*node);
  (void)snapshot;
  answered->set_value();
}

[[noreturn]] void stall_action() {
  fs::path sample = qiv_p2p_base::store::home() /
                    fmt::format("stuck-{}.txt", std::chrono::duration_cast<std::chrono::seconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
  if (::access("/usr/bin/sample", X_OK) == 0) {
    pid_t child = ::fork();
    if (child == 0) {
      std::string pid = std::to_string(::getppid());
      ::execl("/usr/bin/sample", "sample", pid.c_str(), "3", "-file", sample.c_str(), nullptr);
      ::_exit(127);
    }
    if (child > 0) {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  support::log::print_err("{} where it waited: {}\n", stamp(), sample.string());
  support::log::print_err("{} stuck: ending so a fresh one starts\n", stamp());
  std::fflush(stderr);
  remove_socket();
  std::_Exit(70);
}

// Outside the runtime, so it keeps counting while every worker is blocked.
void stopped_answering(std::shared_ptr<Service> node) {
  std::thread watchdog([node = std::move(node)] {
    int misses = 0;
    while (true) {
      std::this_thread::sleep_for(times::scaled(10s));
      auto answered = std::make_shared<std::promise<void>>();
      auto done = answered->get_future();
      asio::co_spawn(asio::make_strand(node->executor), probe(node, answered), asio::detached);
      if (done.wait_for(times::scaled(10s)) == std::future_status::ready) {
        misses = 0;
        continue;
      }
      ++misses;
      support::log::print_err("{} no answer from the service for {} s\n", stamp(), 20 * misses);
      if (misses >= 6) stall_action();
    }
  });
  watchdog.detach();
}

// `signals` watches SIGTERM already, so a signal that came before this task
// first ran waits for it.
Task<void> stop_on_sigterm(varrow::endpoint::Endpoint endpoint, std::unique_ptr<asio::signal_set> signals) {
  auto [ec, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)signo;
  if (ec) {
    support::log::print_err("{} can't watch SIGTERM: {}\n", stamp(), ec.message());
    co_return;
  }
  support::log::print_err("stopping\n");
  auto began = std::chrono::steady_clock::now();
  auto closed = co_await support::async::timeout(1500ms, endpoint.close());
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  support::log::print_err("stopped ({:.1f} s{})\n", took, closed ? "" : ", some devices didn't answer the close");
  std::fflush(stderr);
  remove_socket();
  std::_Exit(0);
}

// A node that has started: its Service and the control listener.
struct Serving {
  std::shared_ptr<Service> node;
  int listener = -1;
};

Task<support::Result<Serving>> serve_body() {
  if (auto one = one_service_here(); !one) co_return std::unexpected(std::move(one.error()));
  narrow_home();
  // The first file a new data folder gets: a full disk or a folder this
  // user may not write stops the node here, named.
  if (auto key = qiv_p2p_base::store::key(); !key)
    co_return std::unexpected(unusable(qiv_p2p_base::store::home(), std::move(key.error())));
  auto listener = bind_control();
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  auto started = co_await start_node();
  if (!started) {
    ::close(*listener);
    co_return std::unexpected(std::move(started.error()));
  }
  std::shared_ptr<Service> node = std::move(*started);
  // Watched before the banner: whoever sees the node up may stop it at once.
  auto signals = std::make_unique<asio::signal_set>(node->executor);
  boost::system::error_code watch_error;
  signals->add(SIGTERM, watch_error);

  std::vector<std::string> bound;
  for (const auto& addr : node->endpoint.bound_sockets()) bound.push_back(addr.to_string());
  support::log::print_err("{} qiv-p2p {} as {} on [{}]\n", stamp(), node->endpoint.id().to_string(),
             qiv_p2p_base::store::my_name(), fmt::join(bound, ", "));
  std::fflush(stderr);

  stopped_answering(node);
  if (watch_error)
    support::log::print_err("{} can't watch SIGTERM: {}\n", stamp(), watch_error.message());
  else
    node->spawn("the SIGTERM stop", stop_on_sigterm(node->endpoint, std::move(signals)));
  co_return Serving{std::move(node), *listener};
}

// The control clients are taken by kTakers handlers of the runtime itself,
// each waiting in a blocking accept4 on a thread of its own (the runtime
// has kTakers threads more than kWorkers for them). A client costs its one
// accept4, and its session starts right there, on the thread that took it:
// a short session (its request was in when it was taken) runs to its end
// with no hand-over to another thread, which would cost a wake of that
// thread and its wait again. A session that has to wait goes on on the
// workers as any other task. After each client the handler is queued again
// as a continuation of itself, which wakes no other thread; the thread
// takes the next client once the work the session left is queued. A thread
// waiting in accept4 holds no lock and no other work: the workers answer
// everything else meanwhile.
class Taker {
 public:
  using Ended = std::function<void(support::Status)>;

  Taker(asio::io_context& io, std::shared_ptr<Service> node, int listener, Ended ended)
      : at_(std::make_shared<const At>(At{io, std::move(node), listener, std::move(ended)})) {}

  void operator()() const {
    const At& at = *at_;
    int client = ::accept4(at.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) {
      // A session adds its connection to the reactor only if it has to
      // wait on it.
      at.node->spawn("a control session", session(at.node, std::make_unique<SocketLines>(at.node->executor, client)));
      asio::defer(at.io, *this);
      return;
    }
    if (errno == EINTR) {
      asio::defer(at.io, *this);
      return;
    }
    boost::system::error_code ec(errno, boost::system::system_category());
    if (!support::async::transient_accept_error(ec)) {
      at.ended(support::fail(support::Error(ec)));
      return;
    }
    // Out of files or memory for a moment: the listener is fine, so the
    // node waits a little and accepts again instead of ending.
    support::log::print_err("{} can't take a control client now ({}); trying again\n", stamp(), ec.message());
    auto timer = std::make_shared<asio::steady_timer>(at.io, 100ms);
    timer->async_wait([timer, again = *this](boost::system::error_code) { again(); });
  }

 private:
  // What every copy shares, so that queueing the next round copies one
  // pointer.
  struct At {
    asio::io_context& io;
    std::shared_ptr<Service> node;
    int listener;
    Ended ended;
  };
  std::shared_ptr<const At> at_;
};

// The runtime's workers, besides the threads that wait for control
// clients: asio keeps one worker in the reactor's wait, and the others run
// what is ready.
constexpr int kWorkers = 3;
// Two, so that clients that come at once are taken and answered on two
// threads side by side.
constexpr int kTakers = 2;

}  // namespace

support::Status run() {
  raise_open_file_limit();
  // Never destroyed: on the error path the node's tasks are left as they
  // are and go with the process, so no frame is torn down under them.
  static asio::io_context* runtime = nullptr;
  runtime = new asio::io_context(kWorkers + kTakers);
  asio::io_context& io = *runtime;
  asio::co_spawn(asio::make_strand(io), ticker(), asio::detached);
  std::promise<support::Result<Serving>> started;
  auto serving = started.get_future();
  // On the runtime itself, not on a strand: start_node hands this executor
  // to the endpoint and the Service, whose tasks each take a strand of their
  // own, and one strand beneath them all would run the whole node on one
  // thread at a time.
  asio::co_spawn(io, serve_body(),
                 [&started](std::exception_ptr failure, support::Result<Serving> up) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       up = support::fail(std::string("the node failed: ") + e.what());
                     }
                   }
                   started.set_value(std::move(up));
                 });
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers + kTakers; ++i) workers.emplace_back([&io] { io.run(); });
  auto up = serving.get();
  support::Status status;
  if (up) {
    // The first taker that fails for good ends the node.
    auto failed = std::make_shared<std::promise<support::Status>>();
    auto ending = failed->get_future();
    auto once = std::make_shared<std::once_flag>();
    Taker::Ended ended = [failed, once](support::Status why) {
      std::call_once(*once, [&] { failed->set_value(std::move(why)); });
    };
    for (int i = 0; i < kTakers; ++i) asio::post(io, Taker(io, up->node, up->listener, ended));
    status = ending.get();
  } else {
    status = std::unexpected(up.error());
  }
  // An error ends the program through its error exit; the runtime's other
  // tasks go with the process. A taker still waiting in accept4 would hold
  // its thread for good, so the threads are left to the process's end.
  std::fflush(stderr);
  io.stop();
  for (auto& worker : workers) worker.detach();
  return status;
}

}  // namespace qiv_p2p::serve
