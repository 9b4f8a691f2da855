/*
 * Drives the holepunching functions against fake connections and a clock that moves only when a
 * test sets it. Remote owns the state that HolepunchState refers to, so a test changes candidates
 * or time, calls trigger, and then reads the recorded round, the schedule and the metrics
 * directly. Tests of log lines wrap the call in trace_of. The candidate update is tested
 * separately, on a bare FakeConnection whose call list shows order as well as outcome.
 */
#include "varrow/socket/remote_map/holepunch.h"

#include <gtest/gtest.h>

#include "support/log.h"
#include "varrow/socket/testing/addrs.h"
#include "varrow/socket/testing/fake_connection.h"

namespace varrow::socket {
namespace {

using namespace std::chrono_literals;
using quic::NatTraversalError;
using testing::FakeConnection;
using testing::key;
using testing::sa;

quic::UdpAddr ua(const char* text) {
  return quic::UdpAddr::from(sa(text));
}

// One remote's holepunching state on a clock the test moves.
struct Remote {
  EndpointId id = key(2);
  ConnectionTable connections;
  std::optional<HolepunchAttempt> last;
  std::optional<Instant> scheduled;
  SocketMetrics metrics;
  CandidateSet local{sa("192.0.2.1:7000")};
  Instant now = Instant{} + 100s;
  // These pointers keep the fakes alive, as the connection table holds them weakly. Resetting one
  // simulates a connection that has gone while its table entry remains.
  std::vector<std::shared_ptr<FakeConnection>> fakes;

  // The returned reference survives later calls: growing the vector moves the pointers, not the
  // fakes they own.
  FakeConnection& add_conn(std::uint64_t id, bool client) {
    fakes.push_back(std::make_shared<FakeConnection>(client));
    fakes.back()->remote_candidates = {ua("198.51.100.1:9000")};
    auto [tx, rx] = PathStateSender::make();
    connections.emplace(ConnId{id}, ConnectionState{fakes.back(), std::move(tx), {}, false});
    return *fakes.back();
  }
  void trigger() {
    // Built anew for each call, but it refers to this object's members, so the last round and the
    // schedule carry over between triggers.
    HolepunchState s{id,
                     connections,
                     last,
                     scheduled,
                     metrics,
                     [this] { return local; },
                     [this] { return now; }};
    trigger_holepunching(s);
  }
};

std::string trace_of(const std::function<void()>& f) {
  support::log::install("varrow::socket=trace");
  ::testing::internal::CaptureStderr();
  f();
  std::string out = ::testing::internal::GetCapturedStderr();
  // The capture and the log setup are both undone before returning, so a later trace_of call
  // starts afresh.
  support::log::uninstall();
  return out;
}

TEST(Holepunch, OnlyClientConnectionsStartRounds) {
  Remote r;
  EXPECT_NE(trace_of([&] { r.trigger(); }).find("not holepunching: no connections"),
            std::string::npos);
  auto& server = r.add_conn(1, /*client=*/false);
  EXPECT_NE(trace_of([&] { r.trigger(); }).find("not holepunching: no client connection"),
            std::string::npos);
  EXPECT_EQ(server.rounds, 0);
  EXPECT_EQ(r.metrics.holepunch_attempts.get(), 0u);

  // A dead client connection counts as none; of two live ones the smaller ConnId runs.
  r.add_conn(2, true);
  // Id 2 is now the smallest client id in the table, yet its weak handle no longer locks, so the
  // choice falls to 5 and 9.
  r.fakes.back().reset();
  auto& later = r.add_conn(9, true);
  auto& earlier = r.add_conn(5, true);
  r.trigger();
  EXPECT_EQ(earlier.rounds, 1);
  EXPECT_EQ(later.rounds, 0);
  ASSERT_TRUE(r.last);
  EXPECT_EQ(r.last->when, r.now);
  EXPECT_EQ(r.last->local_candidates, r.local);
  EXPECT_EQ(r.last->remote_candidates, CandidateSet{sa("198.51.100.1:9000")});
  EXPECT_FALSE(r.scheduled);
  EXPECT_EQ(r.metrics.holepunch_attempts.get(), 1u);
}

// Runs along one timeline with the first round at 100 s: a deferral at 102 s, a second round at
// 102 s caused by a new candidate, and a third at 107 s.
TEST(Holepunch, UnchangedCandidatesWaitFiveSecondsNewOnesGoAtOnce) {
  Remote r;
  auto& conn = r.add_conn(1, true);
  r.trigger();
  Instant first = r.now;
  ASSERT_EQ(conn.rounds, 1);

  r.now = first + 2s;
  std::string log = trace_of([&] { r.trigger(); });
  EXPECT_EQ(conn.rounds, 1);
  // The wait is counted from the last round, not from this call: 100 s + 5 s = 105 s, which is
  // 3000 ms after 102 s.
  EXPECT_EQ(r.scheduled, first + 5s);
  EXPECT_NE(log.find("not holepunching: no new addresses scheduled_in=3000ms"), std::string::npos)
      << log;

  // Fewer candidates than last time are still a subset: deferred too.
  r.local.clear();
  r.trigger();
  EXPECT_EQ(conn.rounds, 1);

  // One more remote candidate starts a round at once, without touching the schedule.
  conn.remote_candidates.push_back(ua("[2001:db8::5]:9000"));
  r.trigger();
  EXPECT_EQ(conn.rounds, 2);
  // The second round becomes the new reference, so the next window ends at 107 s rather than 105
  // s.
  EXPECT_EQ(r.last->when, first + 2s);
  EXPECT_EQ(r.scheduled, first + 5s);

  // Unchanged, but past the 5 s window.
  r.now = first + 2s + 5s;
  // Exactly 5 s after the second round: the window's end is exclusive, so this call is no longer
  // deferred.
  r.trigger();
  EXPECT_EQ(conn.rounds, 3);
}

TEST(Holepunch, StartErrorsRetryOnlyWhenTheyMayPass) {
  struct Case {
    NatTraversalError error;
    bool retried;
  };
  for (auto [error, retried] :
       {Case{NatTraversalError::NotEnoughAddresses, true},
        Case{NatTraversalError::FailedToEstablishPaths, true},
        Case{NatTraversalError::ExtensionNotNegotiated, false},
        Case{NatTraversalError::TooManyAddresses, false}, Case{NatTraversalError::WrongSide, false},
        Case{NatTraversalError::Closed, false}}) {
    SCOPED_TRACE(static_cast<int>(error));
    // A fresh state for each error, so neither a schedule nor a count leaks from one case into the
    // next.
    Remote r;
    r.add_conn(1, true).round_error = error;
    r.trigger();
    EXPECT_EQ(r.metrics.holepunch_attempts.get(), 1u) << "failed starts count too";
    // A failed start leaves no record, so it cannot hold back the next trigger.
    EXPECT_FALSE(r.last);
    if (retried)
      EXPECT_EQ(r.scheduled, r.now + 100ms);
    else
      EXPECT_FALSE(r.scheduled);
  }
}

TEST(Holepunch, UnreadableRemoteCandidatesScheduleNothing) {
  Remote r;
  auto& conn = r.add_conn(1, true);
  conn.nat_error = NatTraversalError::Closed;
  r.trigger();
  EXPECT_EQ(conn.rounds, 0);
  EXPECT_FALSE(r.scheduled);
  // The trigger gives up before do_holepunching, where the attempt would be counted.
  EXPECT_EQ(r.metrics.holepunch_attempts.get(), 0u);
}

TEST(UpdateQntCandidates, AddsBeforeRemovingAndSurvivesFailures) {
  FakeConnection conn;
  conn.local_candidates = {ua("10.0.0.2:1"), ua("10.0.0.3:1")};
  update_qnt_candidates(conn, {sa("10.0.0.1:1"), sa("10.0.0.2:1")});
  EXPECT_EQ(conn.nat_calls, (std::vector<std::string>{"add 10.0.0.1:1", "remove 10.0.0.3:1"}));

  conn.nat_calls.clear();
  update_qnt_candidates(conn, {});
  // Removals come in the set's sorted order, which makes the exact list predictable.
  EXPECT_EQ(conn.nat_calls, (std::vector<std::string>{"remove 10.0.0.1:1", "remove 10.0.0.2:1"}));
  EXPECT_TRUE(conn.local_candidates.empty());

  // One address that cannot be added or removed does not stop the others.
  conn.nat_calls.clear();
  conn.local_candidates = {ua("10.0.0.5:1"), ua("10.0.0.6:1")};
  conn.failing_candidate = ua("10.0.0.5:1");
  update_qnt_candidates(conn, {sa("10.0.0.3:1"), sa("10.0.0.4:1")});
  EXPECT_EQ(conn.local_candidates,
            (std::vector<quic::UdpAddr>{ua("10.0.0.5:1"), ua("10.0.0.3:1"), ua("10.0.0.4:1")}));
  conn.failing_candidate = ua("10.0.0.3:1");
  conn.local_candidates.clear();
  update_qnt_candidates(conn, {sa("10.0.0.3:1"), sa("10.0.0.4:1")});
  EXPECT_EQ(conn.local_candidates, (std::vector<quic::UdpAddr>{ua("10.0.0.4:1")}));
  conn.failing_candidate.reset();

  // Flow information is not part of a candidate: an address with some is the one advertised.
  conn.nat_calls.clear();
  conn.local_candidates = {ua("[2001:db8::1]:1")};
  update_qnt_candidates(conn, {SocketAddr(*IpAddr::parse("2001:db8::1"), 1, /*flowinfo=*/9)});
  // The flow value 9 is lost in the conversion to the transport's form, so wanted and advertised
  // addresses compare equal and no call is made.
  EXPECT_TRUE(conn.nat_calls.empty());

  // Unreadable advertised set: nothing is changed.
  conn.nat_calls.clear();
  conn.nat_error = NatTraversalError::ExtensionNotNegotiated;
  update_qnt_candidates(conn, {sa("10.0.0.1:1")});
  EXPECT_TRUE(conn.nat_calls.empty());
}

}  // namespace
}  // namespace varrow::socket
