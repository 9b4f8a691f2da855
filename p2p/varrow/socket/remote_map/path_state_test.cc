/*
 * Checks how RemotePathState prunes its table, moves an address between statuses, counts paths and
 * answers waiting resolve requests. The tests drive the state directly: there is no actor or
 * executor, and time moves only when a test advances the fixture's clock. Lookup output goes in
 * through handle_address_lookup_item, whose return value says whether the lookup goes on, while
 * answers are read with try_recv on the receiving end of a oneshot. Results are read back through
 * paths() and the shared metrics counters.
 */
#include "varrow/socket/remote_map/path_state.h"

#include <gtest/gtest.h>

namespace varrow::socket {
namespace {

using namespace std::chrono_literals;
using address_lookup::AddressLookupFailed;
using address_lookup::Item;
using address_lookup::LookupOutput;
using transports::Addr;
using Status = PathStateStatus::Kind;

EndpointId key(int n) { return SecretKey::from_bytes({static_cast<std::uint8_t>(n)}).public_key(); }
Addr ip(int n) { return Addr::from(SocketAddr::v4({10, 0, static_cast<std::uint8_t>(n / 256), static_cast<std::uint8_t>(n)}, 1)); }
Addr relay_addr() { return Addr::relay(*RelayUrl::parse("https://relay.example/"), key(1)); }

// Declaration order matters: state is built from metrics and a clock that reads now, so both come
// first. The clock captures this, so a Fixture must stay where it was built.
struct Fixture {
  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  Instant now{};
  RemotePathState state{metrics, [this] { return now; }};

  std::vector<Addr> ips(int from, int count) {
    std::vector<Addr> out;
    for (int i = from; i < from + count; ++i) out.push_back(ip(i));
    return out;
  }
  void make_unusable(const std::vector<Addr>& addrs) {
    state.insert_multiple(addrs, Source::resolve());
    for (const auto& a : addrs) state.abandoned_path(a);
  }
  std::size_t count(Status s) const {
    std::size_t n = 0;
    for (const auto& [_, p] : state.paths()) n += p.status.kind == s ? 1 : 0;
    return n;
  }
  // A pending resolve request; the receiver tells what it was answered.
  support::async::OneshotReceiver<ResolveReply> wait_for_resolve() {
    auto [tx, rx] = support::async::oneshot<ResolveReply>();
    state.add_pending_resolve_request(std::move(tx));
    // A structured binding is not moved implicitly on return, so without the explicit move this
    // would ask for a copy.
    return std::move(rx);
  }
};

TEST(RemotePathState, PruningKeepsTheTableBounded) {
  {
    Fixture f;  // 29 entries: nothing happens whatever their status
    f.make_unusable(f.ips(0, 29));
    f.state.prune_paths();
    EXPECT_EQ(f.state.paths().size(), 29u);
  }
  {
    Fixture f;  // only unusable entries: 30 of them stay
    f.make_unusable(f.ips(0, 35));
    f.state.prune_paths();
    EXPECT_EQ(f.state.paths().size(), 30u);
  }
  {
    Fixture f;  // a relay entry beside them: every unusable one goes, the relay stays
    f.make_unusable(f.ips(0, 35));
    // No prune_paths call follows: the insertion itself prunes. The relay entry is Untried, so
    // something other than unusable entries remains and the floor of 30 does not apply.
    f.state.insert_multiple({relay_addr()}, Source::resolve());
    EXPECT_EQ(f.state.paths().size(), 1u);
    EXPECT_TRUE(f.state.paths().contains(relay_addr()));
  }
  {
    Fixture f;  // 4 inactive among open ones: all 4 go
    for (const auto& a : f.ips(0, 40)) f.state.opened_path(a);
    // The clock stands still here, so the four share one `since`; four is below the limit of 10
    // per pass, so their order cannot matter.
    for (const auto& a : f.ips(0, 4)) f.state.abandoned_path(a);
    f.state.prune_paths();
    EXPECT_EQ(f.state.paths().size(), 36u);
    EXPECT_EQ(f.count(Status::Inactive), 0u);
  }
  {
    Fixture f;  // 15 inactive: the 10 oldest go, the 5 newest stay
    for (const auto& a : f.ips(0, 40)) f.state.opened_path(a);
    for (const auto& a : f.ips(0, 15)) {
      // One second apart, address i gets `since` at i + 1 seconds, which makes age order equal
      // index order: 0 to 9 are the oldest ten. 25 open and 5 inactive entries remain, 30 in all.
      f.now += 1s;
      f.state.abandoned_path(a);
    }
    f.state.prune_paths();
    EXPECT_EQ(f.state.paths().size(), 30u);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(f.state.paths().contains(ip(i)), i >= 10) << i;
  }
}

TEST(RemotePathState, StatusTransitionsAndCounters) {
  Fixture f;
  f.state.abandoned_path(ip(1));  // unknown: nothing
  EXPECT_TRUE(f.state.paths().empty());

  f.state.insert_multiple({ip(1), relay_addr()}, Source::lookup("dns"));
  EXPECT_EQ(f.state.paths().at(ip(1)).status.kind, Status::Untried);
  f.state.abandoned_path(ip(1));
  EXPECT_EQ(f.state.paths().at(ip(1)).status.kind, Status::Unusable);
  // An address that never opened was not counted as added, so losing it must not count as removed
  // either.
  EXPECT_EQ(f.metrics->transport_ip_paths_removed.get(), 0u);

  f.state.opened_path(ip(1));
  f.state.opened_path(relay_addr());
  EXPECT_EQ(f.metrics->transport_ip_paths_added.get(), 1u);
  EXPECT_EQ(f.metrics->transport_relay_paths_added.get(), 1u);
  const auto& entry = f.state.paths().at(ip(1));
  EXPECT_EQ(entry.status.kind, Status::Open);
  EXPECT_TRUE(entry.sources.contains(Source::lookup("dns")));
  EXPECT_TRUE(entry.sources.contains(Source::path_opened()));
  EXPECT_FALSE(entry.sources.contains(Source::lookup("pkarr")));

  f.now += 5s;
  f.state.abandoned_path(ip(1));
  EXPECT_EQ(f.metrics->transport_ip_paths_removed.get(), 1u);
  EXPECT_EQ(f.state.paths().at(ip(1)).status.since, Instant{} + 5s);
  f.now += 5s;
  f.state.abandoned_path(ip(1));  // again: a fresh time, no second count
  EXPECT_EQ(f.metrics->transport_ip_paths_removed.get(), 1u);
  EXPECT_EQ(f.state.paths().at(ip(1)).status.kind, Status::Inactive);
  EXPECT_EQ(f.state.paths().at(ip(1)).status.since, Instant{} + 10s);

  // A report never changes a status; it refreshes the source's time.
  f.state.insert_multiple({ip(1)}, Source::lookup("dns"));
  EXPECT_EQ(f.state.paths().at(ip(1)).status.kind, Status::Inactive);
  // The first report was at 0 s; a source has one entry that holds its latest report, now 10 s.
  EXPECT_EQ(f.state.paths().at(ip(1)).sources.at(Source::lookup("dns")), Instant{} + 10s);
}

TEST(RemotePathState, WaitingResolveAnsweredByTheFirstAddress) {
  Fixture f;
  auto rx = f.wait_for_resolve();
  // This request's sender stays queued after its receiver is destroyed, so the answering pass
  // meets a sender nobody listens to.
  auto gone = f.wait_for_resolve();
  { auto drop = std::move(gone); }  // a requester that gave up is skipped
  EXPECT_FALSE(rx.try_recv().has_value());

  // Through a lookup item for another endpoint: ignored, still waiting.
  LookupOutput other = Item{{key(9), {{TransportAddr(*SocketAddr::parse("10.9.9.9:9"))}, {}}}, "dns", {}};
  EXPECT_TRUE(handle_address_lookup_item(f.state, key(2), other));
  EXPECT_TRUE(f.state.paths().empty());
  EXPECT_TRUE(f.state.has_pending_resolve_requests());

  LookupOutput mine = Item{{key(2),
                            {{TransportAddr(*RelayUrl::parse("https://relay.example/")),
                              TransportAddr(*SocketAddr::parse("[::ffff:10.0.0.7]:7"))},
                             {}}},
                           "pkarr",
                           {}};
  EXPECT_TRUE(handle_address_lookup_item(f.state, key(2), mine));
  // Nothing has to run in between: the answer is sent inside the call that inserted the addresses.
  auto answer = rx.try_recv();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->has_value());
  EXPECT_FALSE(f.state.has_pending_resolve_requests());
  // The relay URL is paired with the remote's id; the mapped IPv4 address is IPv4.
  EXPECT_TRUE(f.state.paths().contains(Addr::relay(*RelayUrl::parse("https://relay.example/"), key(2))));
  EXPECT_TRUE(f.state.paths().contains(Addr::from(*SocketAddr::parse("10.0.0.7:7"))));
  // Both entries came from one item, so whichever the unordered map yields first must carry its
  // source.
  EXPECT_TRUE(f.state.paths().begin()->second.sources.contains(Source::lookup("pkarr")));
}

TEST(RemotePathState, LookupEndAnswersWaitingRequests) {
  struct Case {
    const char* name;
    bool known_addr;
    std::optional<LookupOutput> output;
    std::optional<AddressLookupFailed::Kind> want_failure;
  };
  const Case cases[] = {
      {"end, nothing known", false, std::nullopt, AddressLookupFailed::Kind::NoResults},
      {"not configured", false, LookupOutput(AddressLookupFailed::no_service_configured()),
       AddressLookupFailed::Kind::NoServiceConfigured},
      {"failed, nothing known", false, LookupOutput(AddressLookupFailed::no_results({})),
       AddressLookupFailed::Kind::NoResults},
      {"failed, address known", true, LookupOutput(AddressLookupFailed::no_service_configured()), std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The address goes in before the request is queued, so the insertion cannot be what answers
    // it; the lookup's output must.
    if (c.known_addr) f.state.insert_multiple({ip(1)}, Source::resolve());
    auto rx = f.wait_for_resolve();
    EXPECT_FALSE(handle_address_lookup_item(f.state, key(2), c.output)) << c.name;
    auto answer = rx.try_recv();
    ASSERT_TRUE(answer.has_value()) << c.name;
    if (!c.want_failure) {
      EXPECT_TRUE(answer->has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(answer->has_value()) << c.name;
    EXPECT_EQ(answer->error().kind(), *c.want_failure) << c.name;
    EXPECT_TRUE(answer->error().errors().empty()) << c.name;
  }
  // A service's error is not the end of the lookup.
  Fixture f;
  auto rx = f.wait_for_resolve();
  LookupOutput err = address_lookup::Error("dns", support::Error("timed out"));
  // True keeps the stream in use: another service may still deliver an address, so the request
  // stays unanswered.
  EXPECT_TRUE(handle_address_lookup_item(f.state, key(2), err));
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(RemotePathState, OpenedPathAnswersWaitingRequests) {
  Fixture f;
  auto rx = f.wait_for_resolve();
  // No insert_multiple call is needed first: opening an unknown address creates its entry, which
  // makes an address known.
  f.state.opened_path(ip(3));
  auto answer = rx.try_recv();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->has_value());
  // With no request waiting, an answer is simply dropped.
  f.state.emit_pending_resolve_requests(std::unexpected(AddressLookupFailed::no_service_configured()));
}

}  // namespace
}  // namespace varrow::socket
