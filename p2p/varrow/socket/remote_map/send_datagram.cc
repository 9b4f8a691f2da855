#include "varrow/socket/remote_map/send_datagram.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "support/async/timeout.h"
#include "support/log.h"
#include "varrow/quic/detail/quic_core.h"

namespace varrow::socket {
namespace {

namespace asio = boost::asio;
using transports::FourTuple;

constexpr std::string_view kTarget = "varrow::socket::remote_map";

// The transports' sender reports a full socket without telling when it
// drains, so a waiting send looks again after a short pause that grows up
// to this bound.
constexpr std::chrono::milliseconds kFirstRetry{1};
constexpr std::chrono::milliseconds kMaxRetry{16};

support::Error send_error(const FourTuple& target, support::Error cause) {
  return std::move(support::Error(fmt::format("failed to send datagram to {}", target.to_string())))
      .caused_by(std::move(cause));
}

// One attempt for each target still waiting; the ones done (sent or
// refused) leave the list. Refusals are logged for their target only.
void poll_targets(transports::TransportsSender& sender, const OwnedTransmit& transmit,
                  SendTargets& waiting) {
  SendTargets still;
  for (const auto& target : waiting) {
    auto r = sender.poll_send(target, transmit.view());
    if (!r) {
      QIV_DEBUG(kTarget, "failed to send datagram: {} target={}",
                send_error(target, std::move(r).error()), target.to_string());
      continue;
    }
    if (!*r) still.push_back(target);
  }
  waiting = std::move(still);
}

asio::awaitable<void> pause(std::chrono::milliseconds& delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  delay = std::min(delay * 2, kMaxRetry);
}

}  // namespace

OwnedTransmit OwnedTransmit::copy_of(const transports::Transmit& t) {
  return OwnedTransmit{
      std::make_shared<const std::vector<std::uint8_t>>(t.contents.begin(), t.contents.end()),
      t.ecn, t.segment_size};
}

transports::Transmit OwnedTransmit::view() const {
  transports::Transmit t;
  if (contents) t.contents = std::span<const std::uint8_t>(*contents);
  t.segment_size = segment_size;
  t.ecn = ecn;
  return t;
}

SendTargets datagram_targets(const std::optional<FourTuple>& selected_path,
                             const RemotePathState& remote_paths, const CandidateSet& own_addrs) {
  SendTargets targets;
  if (selected_path) {
    if (support::log::enabled(support::log::Level::Trace, kTarget))
      QIV_TRACE(kTarget, "sending datagram to selected path addr={}", selected_path->to_string());
    targets.push_back(*selected_path);
    return targets;
  }
  const auto& paths = remote_paths.paths();
  if (paths.empty()) {
    QIV_WARN(kTarget, "Cannot send datagrams: No paths to remote endpoint known");
    return targets;
  }
  if (support::log::enabled(support::log::Level::Trace, kTarget)) {
    std::string list;
    for (const auto& [addr, _] : paths) list += (list.empty() ? "" : ", ") + addr.debug();
    QIV_TRACE(kTarget, "sending datagram to all known paths paths=[{}]", list);
  }
  for (const auto& [addr, _] : paths) {
    switch (addr.kind()) {
      case transports::Addr::Kind::Ip:
        if (own_addrs.contains(addr.ip())) {
          QIV_TRACE(kTarget, "not sending datagram to our own address sockaddr={}",
                    addr.ip().to_string());
          break;
        }
        targets.push_back(FourTuple::ip(addr.ip()));
        break;
      case transports::Addr::Kind::Relay:
        targets.push_back(FourTuple::relay(addr.relay().url, addr.relay().endpoint_id));
        break;
      case transports::Addr::Kind::Custom:
        targets.push_back(FourTuple::custom(addr.custom()));
        break;
    }
  }
  return targets;
}

bool HandshakeWatch::spread(std::span<const std::uint8_t> datagram, Instant now,
                            std::chrono::nanoseconds wait) {
  std::erase_if(entries_, [&](const Entry& e) { return now - e.first > kForgetAfter; });
  auto ids = quic::detail::decode_ids(datagram);
  if (!ids || !ids->long_header) return false;
  std::vector<std::uint8_t> key(ids->dcid.bytes().begin(), ids->dcid.bytes().end());
  key.insert(key.end(), ids->scid.bytes().begin(), ids->scid.bytes().end());
  auto it = std::ranges::find(entries_, key, &Entry::ids);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxWatched)
      entries_.erase(std::ranges::min_element(entries_, {}, &Entry::first));
    entries_.push_back(Entry{std::move(key), now, false});
    return false;
  }
  if (!it->spread && now - it->first >= wait) {
    it->spread = true;
    QIV_DEBUG(kTarget, "a handshake got no answer on the selected path: sending it on every known path");
  }
  return it->spread;
}

asio::awaitable<support::Status> send_datagram(transports::TransportsSender sender,
                                               OwnedTransmit transmit, FourTuple target) {
  for (auto delay = kFirstRetry;;) {
    auto r = sender.poll_send(target, transmit.view());
    if (!r) co_return std::unexpected(send_error(target, std::move(r).error()));
    if (*r) co_return support::Status{};
    co_await pause(delay);
  }
}

asio::awaitable<void> send_datagram_to_targets(transports::TransportsSender sender,
                                               OwnedTransmit transmit, SendTargets targets) {
  for (auto delay = kFirstRetry;;) {
    poll_targets(sender, transmit, targets);
    if (targets.empty()) co_return;
    co_await pause(delay);
  }
}

// -- the send-task set

struct SendTasks::Shared {
  struct Task {
    std::shared_ptr<asio::cancellation_signal> signal =
        std::make_shared<asio::cancellation_signal>();
    bool started = false;
  };
  std::map<std::uint64_t, Task> running;
  std::uint64_t next_id = 0;
  std::size_t finished = 0;
  bool stopped = false;
  std::function<void()> on_done;
};

namespace {

asio::awaitable<void> run_send_task(std::shared_ptr<SendTasks::Shared> shared, std::uint64_t id,
                                    transports::TransportsSender sender, OwnedTransmit transmit,
                                    SendTargets targets) {
  if (shared->stopped) co_return;
  shared->running.at(id).started = true;
  auto r = co_await support::async::timeout(
      kSendTaskTimeout,
      send_datagram_to_targets(std::move(sender), std::move(transmit), std::move(targets)));
  if (!r && r.error().is(support::CommonError::TimedOut))
    QIV_DEBUG(kTarget, "Datagram send timed out");
}

}  // namespace

SendTasks::SendTasks(asio::any_io_executor strand, std::function<void()> on_done)
    : strand_(std::move(strand)), shared_(std::make_shared<Shared>()) {
  shared_->on_done = std::move(on_done);
}

SendTasks::~SendTasks() {
  shared_->stopped = true;
  shared_->on_done = nullptr;
  // A task that has not made its first step yet sees `stopped` and ends;
  // the others are cancelled where they wait.
  for (auto& [id, task] : shared_->running)
    if (task.started) task.signal->emit(asio::cancellation_type::terminal);
}

bool SendTasks::try_spawn(transports::TransportsSender sender, OwnedTransmit transmit,
                          SendTargets targets) {
  if (shared_->running.size() >= kMaxSendTasks) return false;
  // Most sends go out at once; only what waits for the transports needs a
  // task of its own.
  poll_targets(sender, transmit, targets);
  if (targets.empty()) return true;
  const std::uint64_t id = shared_->next_id++;
  auto signal = shared_->running[id].signal;
  asio::co_spawn(
      strand_,
      run_send_task(shared_, id, std::move(sender), std::move(transmit), std::move(targets)),
      asio::bind_cancellation_slot(signal->slot(), [shared = shared_, id](std::exception_ptr) {
        if (shared->stopped) return;
        shared->running.erase(id);
        ++shared->finished;
        if (shared->on_done) shared->on_done();
      }));
  return true;
}

bool SendTasks::take_finished() {
  if (shared_->finished == 0) return false;
  --shared_->finished;
  return true;
}

std::size_t SendTasks::running() const {
  return shared_->running.size();
}

bool SendTasks::empty() const {
  return shared_->running.empty() && shared_->finished == 0;
}

std::string SendTasks::debug() const {
  return fmt::format("SendTasks {{ running: {}, finished: {} }}", shared_->running.size(),
                     shared_->finished);
}

}  // namespace varrow::socket
