#include "serve/features/pairing.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <functional>

#include "base/join.h"
#include "base/store.h"
#include "serve/answer/conn_streams.h"
#include "serve/tasks/presence.h"
#include "serve/times.h"
#include "support/async/timeout.h"
#include "support/encoding.h"

namespace qiv_p2p::serve {

namespace {

namespace join = qiv_p2p_base::join;
namespace store = qiv_p2p_base::store;
using namespace std::chrono_literals;

constexpr auto kCodeCheck = 30s;
constexpr auto kCloseWait = 5s;

// An event for the showing client; once its session is gone, dropped.
Task<void> tell(support::async::Sender<nlohmann::json>& events, nlohmann::json event) {
  auto sent = co_await events.send(std::move(event));
  (void)sent;
}

// The showing owner's answer; no when the session went away.
Task<bool> owner_answer(std::shared_ptr<Decisions> decisions) {
  auto guard = co_await decisions->lock.lock();
  if (!guard) co_return false;
  auto answer = co_await decisions->answers.recv();
  co_return answer&&* answer;
}

// Whatever the joiner still sends, up to a few bytes, until it finishes.
Task<void> drain(varrow::endpoint::Connection connection, std::int64_t stream) {
  std::array<std::uint8_t, 16> buf{};
  std::size_t total = 0;
  while (total < buf.size()) {
    auto n = co_await connection.read(stream, std::span(buf).subspan(total));
    if (!n || *n == 0) co_return;
    total += *n;
  }
}

}  // namespace

nlohmann::json pictures_event(std::string_view peer, const support::Digest& key) {
  nlohmann::json words = nlohmann::json::array();
  for (auto word : join::pictures(key)) words.push_back(std::string(word));
  return {{"ev", "pictures"}, {"peer", std::string(peer)}, {"pictures", std::move(words)}};
}

Task<support::Result<std::optional<store::Device>>> decide(
    Service& node, std::string_view peer, qiv_p2p_base::SendStream& send, qiv_p2p_base::RecvStream& recv,
    bool yes) {
  join::Hello mine{store::my_name(), store::my_kind(), node.endpoint.addr(), "macos"};
  const std::array<std::uint8_t, 1> answer{static_cast<std::uint8_t>(yes ? 1 : 0)};
  auto wrote = co_await join::write_frame(send, answer);
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  const std::string hello_text = mine.to_json_text();
  wrote = co_await join::write_frame(send, hello_text);
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));

  auto theirs = co_await join::read_frame(recv, 1);
  if (!theirs) co_return std::unexpected(std::move(theirs.error()));
  auto their_hello_bytes = co_await join::read_frame(recv, kMaxHello);
  if (!their_hello_bytes) co_return std::unexpected(std::move(their_hello_bytes.error()));
  QIV_CO_TRY(auto their_hello, join::Hello::from_json_text(support::as_text(*their_hello_bytes)));

  if (!yes || theirs->size() != 1 || (*theirs)[0] != 1) co_return std::nullopt;
  // The kept address is what this device dials from now on: it must name
  // the key that proved the code, not one the peer would like us to trust.
  if (their_hello.addr.id.to_string() != peer) {
    co_return support::fail("the other device's hello names another key than its connection");
  }

  store::Device device;
  device.id = std::string(peer);
  device.name = std::move(their_hello.name);
  device.kind = std::move(their_hello.kind);
  device.addr = std::move(their_hello.addr);
  device.added = store::now_ms();
  device.system = std::move(their_hello.system);
  // Flushed on the blocking pool: a flush on a busy disk can take seconds,
  // and a runtime worker waiting in it answers nothing meanwhile.
  QIV_CO_TRY_VOID(co_await node.blocking(
      [](const store::Device& device) -> support::Status {
        QIV_TRY_VOID(store::unforget(device.id));
        return store::keep(device);
      },
      device));
  co_return device;
}

Task<support::Status> answer_join(std::shared_ptr<Service> node,
                                  varrow::endpoint::Connection connection, std::string peer) {
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  ConnSend send(connection, *stream);
  ConnRecv recv(connection, *stream);

  // The pairing this join tries its code on.
  std::shared_ptr<Pending> mine;
  {
    auto guard = co_await node->pending_lock.lock();
    const std::shared_ptr<Pending>& showing = node->pending;
    if (!showing || std::chrono::steady_clock::now() >= showing->until) {
      connection.close(1, "no invite is showing");
      co_return support::fail(fmt::format("a join from {} with no invite showing", peer));
    }
    if (showing->wrong >= kCodeGuesses) {
      connection.close(1, "no code guesses left");
      co_return support::fail(fmt::format("a join from {} with no code guesses left", peer));
    }
    mine = showing;
  }
  const std::string code = mine->code;
  support::async::Sender<nlohmann::json> events = mine->events;
  std::shared_ptr<Decisions> decisions = mine->decisions;

  // The guess is reserved only once the joiner sent its share of the
  // exchange: one that never does (or goes quiet first) has made none, so
  // strangers that open the protocol and say nothing end no invite.
  bool guessed = false;
  auto reserve = [&]() -> Task<support::Status> {
    auto guard = co_await node->pending_lock.lock();
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    if (node->pending != mine || mine->wrong + mine->guessing >= kCodeGuesses) {
      connection.close(1, "no code guesses left");
      co_return support::fail(fmt::format("a join from {} with no code guesses left", peer));
    }
    mine->guessing += 1;
    guessed = true;
    co_return support::Status();
  };
  const std::string my_key = node->endpoint.id().to_string();
  auto key = co_await support::async::timeout(
      kCodeCheck, join::handshake(send, recv, code, my_key, peer, true, reserve));
  if (!key) {
    support::Error error = std::move(key.error());
    if (error.is(support::CommonError::TimedOut)) {
      error = support::Error("the joining device stopped answering").caused_by(std::move(error));
    }
    auto guard = co_await node->pending_lock.lock();
    if (!guessed) {
      // No guess: the pairing goes on as it was.
      co_return std::unexpected(std::move(error));
    }
    mine->guessing -= 1;
    std::uint32_t count = kCodeGuesses;  // a pairing gone meanwhile counts as used up
    if (node->pending == mine) count = ++mine->wrong;
    nlohmann::json failed = {{"ev", "failed"}, {"peer", peer}, {"why", error.to_string()}};
    co_await tell(events, std::move(failed));
    if (count >= kCodeGuesses) {
      // Only this pairing ends: a newer invite keeps its own guesses.
      if (node->pending == mine) node->pending.reset();
      nlohmann::json ended = {{"ev", "ended"}, {"why", "three wrong codes"}};
      co_await tell(events, std::move(ended));
    }
    co_return std::unexpected(std::move(error));
  }
  {
    auto guard = co_await node->pending_lock.lock();
    mine->guessing -= 1;
  }

  co_await tell(events, pictures_event(peer, *key));

  auto answered =
      co_await support::async::timeout(times::scaled(kPicturesAnswerWait), owner_answer(decisions));
  const bool yes = answered && *answered;
  auto decided = co_await decide(*node, peer, send, recv, yes);

  auto finished = co_await send.finish();
  (void)finished;
  auto drained = co_await support::async::timeout(kCloseWait, drain(connection, *stream));
  (void)drained;
  connection.close(0, "joined");

  nlohmann::json closing;
  support::Status outcome;
  if (!decided) {
    closing = {{"ev", "ended"}, {"why", decided.error().to_string()}};
    outcome = std::unexpected(std::move(decided.error()));
  } else if (!*decided) {
    closing = {{"ev", "ended"}, {"why", "one side said the pictures differ; nothing kept"}};
  } else {
    Placed placed = co_await take_place(*node, std::move(**decided));
    node->raise_changed();
    reach(node, placed.device);
    tell_others(node, placed.device.id);
    closing = done_event(placed);
  }
  {
    auto guard = co_await node->pending_lock.lock();
    // A newer invite that took this one's place stays.
    if (node->pending == mine) node->pending.reset();
  }
  co_await tell(events, std::move(closing));
  co_return outcome;
}

}  // namespace qiv_p2p::serve
