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
#include <iterator>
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

std::chrono::nanoseconds HandshakeWatch::wait_for(std::optional<std::chrono::nanoseconds> rtt) {
  if (!rtt) return kMostWait;
  return std::min<std::chrono::nanoseconds>(*rtt + kAnswerTime, kMostWait);
}

bool HandshakeWatch::on_send(const transports::TransportsSender& sender,
                             const OwnedTransmit& transmit, Instant now,
                             const std::function<std::chrono::nanoseconds()>& wait_of) {
  std::erase_if(entries_, [&](const Entry& e) { return now - e.first > kForgetAfter; });
  if (!transmit.contents) return false;
  auto ids = quic::detail::decode_ids(*transmit.contents);
  if (!ids || !ids->long_header) return false;
  const auto dcid = ids->dcid.bytes(), scid = ids->scid.bytes();
  const auto wait = wait_of();
  auto same = [](std::span<const std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    return std::ranges::equal(a, b);
  };
  // The client's id with a new destination: the server answered.
  bool answered = false;
  for (auto& e : entries_) {
    if (!same(scid, e.scid) || same(dcid, e.dcid)) continue;
    answered = true;
    e.answered = true;
    e.held.clear();
    e.held_bytes = 0;
  }
  auto it = std::ranges::find_if(
      entries_, [&](const Entry& e) { return same(dcid, e.dcid) && same(scid, e.scid); });
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxWatched)
      entries_.erase(std::ranges::min_element(entries_, {}, &Entry::first));
    Entry e;
    e.dcid.assign(dcid.begin(), dcid.end());
    e.scid.assign(scid.begin(), scid.end());
    e.first = now;
    e.due = now + wait;
    e.answered = answered;
    entries_.push_back(std::move(e));
    it = std::prev(entries_.end());
  }
  if (!it->spread && now - it->first >= wait) {
    // Sent again unanswered: QUIC lost it, or its held copies have not
    // fallen due yet.
    it->spread = true;
    it->held.clear();
    it->held_bytes = 0;
    QIV_DEBUG(kTarget, "a handshake got no answer on the selected path: sending it on every known path");
  }
  if (it->spread) return true;
  // The rest of an answered handshake is held nowhere: the path works, and
  // only a resend of it says otherwise.
  if (it->answered) return false;
  const std::size_t size = transmit.contents->size();
  if (it->held.size() < kMaxHeld && it->held_bytes + size <= kMaxHeldBytes) {
    it->held.push_back(Held{sender, transmit});
    it->held_bytes += size;
  }
  return false;
}

std::optional<Instant> HandshakeWatch::next_due() const {
  std::optional<Instant> due;
  for (const auto& e : entries_)
    if (!e.held.empty()) due = std::min(due.value_or(e.due), e.due);
  return due;
}

std::vector<HandshakeWatch::Held> HandshakeWatch::take_due(Instant now) {
  std::vector<Held> out;
  for (auto& e : entries_) {
    if (e.held.empty() || e.due > now) continue;
    QIV_DEBUG(
        kTarget,
        "a handshake got no answer on the selected path in time: sending it on every known path");
    e.spread = true;
    std::ranges::move(e.held, std::back_inserter(out));
    e.held.clear();
    e.held_bytes = 0;
  }
  return out;
}

std::size_t HandshakeWatch::held() const {
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.held.size();
  return n;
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
