/*
 * Connects pairs of endpoints behind chosen NATs and records whether each connection left the
 * relay. `run_matrix` makes the sides one after another, then gives each pairing a thread, where
 * `run_pairing` binds two peers, spawns `serve` on the accepting one and calls `dial` on the
 * other. Two atomics join them: `accepting_direct` lets the dialer hold the connection open, and
 * `positives_left` keeps pairings expected to stay relayed under watch while others still work on
 * going direct.
 */
#include "varrow/endpoint/nat/matrix.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "varrow/endpoint/nat/peer.h"

namespace varrow::endpoint::nat {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A read error ends the loop just as the end of the stream does, and what came so far is returned;
// `echoes` notices a short answer by comparing it with what was sent.
asio::awaitable<std::string> read_all(const Connection& c, std::int64_t id) {
  std::string out;
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await c.read(id, buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

// Echoes every stream of one connection until it closes.
asio::awaitable<void> echo(Connection conn) {
  for (;;) {
    auto id = co_await conn.accept_bi();
    if (!id) break;
    auto data = co_await read_all(conn, *id);
    (void)co_await conn.write_all(*id, bytes(data));
    (void)co_await conn.finish(*id);
  }
}

// Accepts one connection, echoes its streams, and watches whether the
// accepting side selects a direct path too (telling the dialer, which
// keeps the connection open until then).
asio::awaitable<bool> serve(Endpoint ep, Clock::duration watch, std::atomic<bool>* went_direct) {
  auto conn = co_await accept_one(ep);
  if (!conn) co_return false;
  auto ex = co_await asio::this_coro::executor;
  // The echo runs beside the path watch, so the dialer's streams are answered while this coroutine
  // waits.
  asio::co_spawn(ex, echo(*conn), asio::detached);
  auto direct = [](const std::optional<TransportAddr>& a) { return is_direct(a); };
  auto took = co_await wait_path(*conn, direct, watch);
  if (took) *went_direct = true;
  co_return took.has_value();
}

asio::awaitable<bool> echoes(const Connection& c, const std::string& what) {
  auto id = co_await c.open_bi();
  if (!id) co_return false;
  auto wrote = co_await c.write_all(*id, bytes(what));
  if (!wrote) co_return false;
  // The far side echoes only after reading to the end of the stream, so without this both ends
  // would wait.
  auto done = co_await c.finish(*id);
  if (!done) co_return false;
  auto back = co_await read_all(c, *id);
  co_return back == what;
}

// Each way out of a pairing expected to go direct lowers `positives_left` once; a missed one would
// keep the relayed pairings watching on, and a double one could end their watch early.
asio::awaitable<PairingOutcome> dial(Endpoint ep, EndpointAddr to, PairingOutcome out, MatrixLimits limits,
                                     std::atomic<int>* positives_left, const std::atomic<bool>* accepting_direct) {
  const bool expect = direct_possible(out.accepting, out.dialing);
  // The dial's first packet goes to the relay: time to direct counts from it.
  const auto up = Clock::now();
  auto conn = co_await ep.connect(to, kLabAlpn);
  if (!conn) {
    out.error = conn.error().to_string();
    if (expect) --*positives_left;
    co_return out;
  }
  out.connected = true;
  // The dialer knows no address but the relay's: this went through it.
  const bool first_echo = co_await echoes(*conn, "through the relay first");
  // Recorded but not fatal: the run goes on, yet `as_expected` is false for a nonempty error.
  if (!first_echo) out.error = "the first stream did not echo";
  auto direct = [](const std::optional<TransportAddr>& a) { return is_direct(a); };
  if (expect) {
    auto took = co_await wait_path(*conn, direct, limits.direct);
    if (took) out.to_direct = Clock::now() - up;
    // The accepting side follows the dialer's probes: the connection stays
    // until it selected a direct path too.
    while (took && !*accepting_direct && Clock::now() - up < limits.direct && !conn->close_reason())
      co_await sleep_for(10ms);
    --*positives_left;
  } else {
    // After `limits.observe` the watch goes on in 200 ms slices until no expected-direct pairing
    // is left, this connection goes direct or it closes. Staying relayed is thus judged over the
    // time the others needed.
    auto took = co_await wait_path(*conn, direct, limits.observe);
    while (!took && positives_left->load() > 0 && !conn->close_reason()) {
      auto again = co_await wait_path(*conn, direct, 200ms);
      took = again;
    }
    if (took) out.to_direct = Clock::now() - up;
  }
  out.exchanged_after = co_await echoes(*conn, "and on the path it ended on");
  conn->close(0, "done");
  co_return out;
}

PairingOutcome run_pairing(const Side& a, const Side& b, const LabRelay& relay, MatrixLimits limits,
                           std::atomic<int>* positives_left) {
  PairingOutcome out;
  out.accepting = a.kind;
  out.dialing = b.kind;
  const bool expect = direct_possible(a.kind, b.kind);
  auto pa = NatPeer::bind(a, relay);
  auto pb = pa ? NatPeer::bind(b, relay) : support::Result<std::unique_ptr<NatPeer>>(support::fail("not bound"));
  if (!pa || !pb) {
    out.error = !pa ? pa.error().to_string() : pb.error().to_string();
    if (expect) --*positives_left;
    return out;
  }
  std::atomic<bool> accepting_direct{false};
  auto served =
      (*pa)->thread().spawn(serve((*pa)->endpoint(), expect ? limits.direct : limits.observe, &accepting_direct));
  auto dialed = (*pb)->thread().call(
      dial((*pb)->endpoint(), (*pa)->relay_addr(), out, limits, positives_left, &accepting_direct));
  if (dialed) {
    out = *dialed;
  } else {
    out.error = dialed.error().to_string();
  }
  // The accepting side ends when the dialer's close reaches it.
  if (served.wait_for(30s) != std::future_status::ready) {
    if (out.error.empty()) out.error = "the accepting side did not end its watch";
  } else {
    out.accepting_direct = served.get();
  }
  // Both peers are destroyed by hand because `accepting_direct` was declared after them and would
  // otherwise go first, while the spawned `serve` holds a pointer to it.
  pb->reset();
  pa->reset();
  return out;
}

}  // namespace

// Both sides must agree with `direct_possible`, so a symmetric pair that does go direct fails the
// check just as a full-cone pair that stays relayed does.
bool PairingOutcome::as_expected() const {
  const bool expect = direct_possible(accepting, dialing);
  return connected && exchanged_after && error.empty() && to_direct.has_value() == expect && accepting_direct == expect;
}

// `j` starts at `i`, so each unordered pair comes once, with the earlier kind accepting: 5 kinds
// give 5+4+3+2+1 = 15 pairings, which take 30 sides of the lab.
std::vector<std::pair<NatKind, NatKind>> all_pairings() {
  std::vector<std::pair<NatKind, NatKind>> out;
  for (std::size_t i = 0; i < std::size(kAllKinds); ++i)
    for (std::size_t j = i; j < std::size(kAllKinds); ++j) out.emplace_back(kAllKinds[i], kAllKinds[j]);
  return out;
}

std::vector<PairingOutcome> run_matrix(Lab& lab, const LabRelay& relay,
                                       const std::vector<std::pair<NatKind, NatKind>>& pairings,
                                       MatrixLimits limits) {
  std::vector<PairingOutcome> outcomes(pairings.size());
  std::vector<std::pair<Side, Side>> sides(pairings.size());
  std::atomic<int> positives_left{0};
  std::vector<bool> made(pairings.size(), false);
  for (std::size_t i = 0; i < pairings.size(); ++i) {
    outcomes[i].accepting = pairings[i].first;
    outcomes[i].dialing = pairings[i].second;
    auto a = lab.add_side(pairings[i].first);
    auto b = a ? lab.add_side(pairings[i].second) : a;
    if (!a || !b) {
      outcomes[i].error = (!a ? a : b).error().to_string();
      continue;
    }
    sides[i] = {std::move(*a), std::move(*b)};
    made[i] = true;
    // Counted in full before a thread starts; otherwise a relayed pairing could see zero and stop
    // before the others had begun.
    if (direct_possible(pairings[i].first, pairings[i].second)) ++positives_left;
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < pairings.size(); ++i) {
    if (!made[i]) continue;
    threads.emplace_back([&, i] {
      // Each thread writes its own element, and the vectors keep their size until all threads are
      // joined, so no lock is needed.
      outcomes[i] = run_pairing(sides[i].first, sides[i].second, relay, limits, &positives_left);
    });
  }
  for (auto& t : threads) t.join();
  return outcomes;
}

std::string format_table(const std::vector<PairingOutcome>& outcomes) {
  std::string s = fmt::format("{:<20} {:<20} {:<9} {:<9} {:>10}  {}\n", "accepting", "dialing", "expected", "outcome",
                              "to direct", "");
  for (const auto& o : outcomes) {
    const char* expected = direct_possible(o.accepting, o.dialing) ? "direct" : "relayed";
    // A connection that came up but has no time to direct counts as relayed, even when direct was
    // expected; the note column tells the two cases apart.
    const char* got = !o.connected ? "failed" : o.to_direct ? "direct" : "relayed";
    const std::string took =
        o.to_direct ? fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(*o.to_direct).count())
                    : "-";
    std::string note = o.as_expected() ? "ok" : "UNEXPECTED";
    if (!o.error.empty()) note += " (" + o.error + ")";
    if (o.connected && !o.exchanged_after) note += " (no stream after the watch)";
    // What the accepting side selected, for the record: it follows the
    // dialer's probes, and its own record of the selection may lag.
    if (o.connected && o.accepting_direct != o.to_direct.has_value())
      note += o.accepting_direct ? " (the accepting side selected direct)" : " (the accepting side still selected the relay)";
    s += fmt::format("{:<20} {:<20} {:<9} {:<9} {:>10}  {}\n", name(o.accepting), name(o.dialing), expected, got, took,
                     note);
  }
  return s;
}

}  // namespace varrow::endpoint::nat
