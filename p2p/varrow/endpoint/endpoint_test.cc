/*
 * Exercises the endpoint handle over real loopback sockets: binding and its refusals, the composed
 * address, the relay map operations, closing and dropping. A test hands a coroutine to `run`,
 * mostly takes its endpoint from `bind_ok(loopback_builder())`, and looks through `inner()` at the
 * socket's maps, services and runtime. Inside coroutines CO_ASSERT_TRUE stands in for the gtest
 * ASSERT macros, whose plain `return` a coroutine does not allow. Captured log text tells an
 * endpoint that ended gracefully from one that was dropped.
 */
#include "varrow/endpoint/endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "support/async/task_handle.h"
#include "support/async/testing/run.h"
#include "support/async/timeout.h"
#include "support/log.h"
#include "varrow/endpoint/accept.h"
#include "varrow/endpoint/builder.h"
#include "varrow/endpoint/connect.h"
#include "varrow/endpoint/connection_error.h"
#include "varrow/endpoint/presets.h"
#include "varrow/socket/socket.h"
#include "varrow/socket/transports/udp_socket.h"

namespace varrow::endpoint {
namespace {

namespace asio = boost::asio;
using support::async::testing::run;
using support::async::testing::sleep_for;
using Clock = std::chrono::steady_clock;

// A builder for loopback only: the minimal preset with one default address
// per family, which takes the place of the unspecified built-in entries.
Builder loopback_builder(const char* v4 = "127.0.0.1:0", const char* v6 = "[::1]:0") {
  // Port 0 lets the system choose, so tests do not compete for fixed ports. The parameters let a
  // test ask for exact ports again, IPv4 first and IPv6 second, the order in which
  // `bound_sockets()` is later indexed.
  auto b = Minimal().apply(Builder::empty()).alpns({"test/1"});
  auto with_v4 = std::move(b).bind_addr_with_opts(v4, {});
  EXPECT_TRUE(with_v4);
  auto with_v6 = std::move(*with_v4).bind_addr_with_opts(v6, {});
  EXPECT_TRUE(with_v6);
  return std::move(*with_v6);
}

// Searched for literally in the captured log, so it has to match the logged line character by
// character.
constexpr std::string_view kDroppedError =
    "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully.";

// Captures what the diagnostics write while it lives.
class LogCapture {
 public:
  // gtest allows one stderr capturer at a time, so two of these must not live at once.
  explicit LogCapture(std::string_view directives) {
    support::log::install(directives);
    ::testing::internal::CaptureStderr();
  }
  // Restores stderr and removes the log setup when a test leaves without calling `take`.
  ~LogCapture() {
    if (!taken_) (void)take();
  }
  // Call it at most once: reading the captured text also ends the capture. The flag keeps the
  // destructor from doing it again.
  std::string take() {
    taken_ = true;
    auto text = ::testing::internal::GetCapturedStderr();
    support::log::uninstall();
    return text;
  }

 private:
  bool taken_ = false;
};

// Overlapping matches count too, since the search resumes one character after each hit: "aa"
// occurs twice in "aaa".
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

// Aborts the whole test program on failure, because an Endpoint has no empty state that could be
// returned instead.
asio::awaitable<Endpoint> bind_ok(Builder b) {
  auto ep = co_await std::move(b).bind();
  if (!ep) {
    ADD_FAILURE() << ep.error().to_string();
    std::abort();
  }
  co_return std::move(*ep);
}

// Whether a UDP socket can be bound to `addr` now, i.e. nobody holds it.
bool port_free(const SocketAddr& addr) {
  // The probing socket is a temporary that is gone when the statement ends, so asking does not
  // itself keep the port taken.
  return socket::transports::UdpSocket::bind(addr).has_value();
}

// Waits up to 2 s for every address to be free: a released endpoint's
// sockets close once its last tasks have seen their cancellation.
asio::awaitable<bool> ports_freed(std::vector<SocketAddr> addrs) {
  auto deadline = Clock::now() + std::chrono::seconds(2);
  auto all_free = [&] { return std::all_of(addrs.begin(), addrs.end(), port_free); };
  // Sleeping between attempts gives the event loop back to the tasks whose end releases the
  // sockets; a blocking wait would hold up the very thing awaited.
  while (!all_free()) {
    if (Clock::now() > deadline) co_return false;
    co_await sleep_for(std::chrono::milliseconds(5));
  }
  co_return true;
}

TEST(EndpointBindTest, NeedsACryptoProvider) {
  // `run` returns the coroutine's result, so the ASSERT macros can be used on it out here.
  auto r = run([]() -> asio::awaitable<support::Result<Endpoint>> {
    co_return co_await Builder::empty().bind();
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::error_code(socket::BindError::InvalidCryptoProvider));
}

// Two errors are told apart: a priority string that is not understood, or whose first suite does
// not fit, gives InvalidCryptoProvider, while one that lacks something TLS needs gives
// TlsConfigError.
TEST(EndpointBindTest, ProvidersWithoutAUsableSuiteAreRefused) {
  struct Case {
    const char* priority;
    socket::BindError error;
  };
  const Case cases[] = {
      // AES-128-GCM first: its 16-byte key cannot make the token key.
      {"NONE:+VERS-TLS1.3:+AES-128-GCM:+AES-256-GCM:+AEAD:+SIGN-EDDSA-ED25519:+GROUP-X25519",
       socket::BindError::InvalidCryptoProvider},
      {"no such priority", socket::BindError::InvalidCryptoProvider},
      // A usable first suite, but no AES-128-GCM for the initial packets.
      {"NORMAL:-AES-128-GCM", socket::BindError::TlsConfigError},
      // No TLS 1.3 at all.
      {"NORMAL:-VERS-TLS1.3", socket::BindError::TlsConfigError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    auto provider = std::make_shared<const tls::CryptoProvider>(tls::CryptoProvider{c.priority});
    auto r = run([](std::shared_ptr<const tls::CryptoProvider> p)
                     -> asio::awaitable<support::Result<Endpoint>> {
      co_return co_await loopback_builder().crypto_provider(p).bind();
    }(provider));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::error_code(c.error)) << r.error().to_string();
  }
}

// The default relays become the endpoint's relay map and its relay
// transport's; no report has named a home relay yet.
TEST(EndpointBindTest, DefaultRelaysAreTheEndpointsRelayMap) {
  run([]() -> asio::awaitable<void> {
    auto bound = co_await loopback_builder().relay_mode(RelayMode::default_relays()).bind();
    EXPECT_TRUE(bound.has_value());
    if (!bound) co_return;
    // Pinned to the number of default relays: a change to that set has to change this number as
    // well.
    EXPECT_EQ(bound->inner()->socket()->relay_map.size(), 4u);
    EXPECT_FALSE(bound->home_relay().get().has_value());
    co_await bound->close();
  }());
}

TEST(EndpointBindTest, ExtraCertificateRootsMustParse) {
  // The first text has no PEM frame at all. The second has a proper frame, so it is refused only
  // if the content is parsed too.
  for (const char* pem : {"no certificate here",
                          "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n"}) {
    socket::transports::relay::CaRootsConfig roots;
    roots.extra_roots_pem.push_back(pem);
    auto r = run([](socket::transports::relay::CaRootsConfig roots) -> asio::awaitable<support::Result<Endpoint>> {
      co_return co_await loopback_builder().ca_roots_config(std::move(roots)).bind();
    }(roots));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::error_code(socket::BindError::InvalidCaRootConfig)) << r.error().to_string();
  }
}

TEST(EndpointBindTest, BindsLoopbackSocketsAndReportsThem) {
  run([]() -> asio::awaitable<void> {
    auto key = SecretKey::generate();
    auto ep = co_await bind_ok(loopback_builder().secret_key(key));
    EXPECT_EQ(ep.id(), key.public_key());
    EXPECT_EQ(ep.secret_key().public_key(), key.public_key());
    EXPECT_FALSE(ep.is_closed());

    auto bound = ep.bound_sockets();
    EXPECT_EQ(bound.size(), 2u);
    for (const auto& a : bound) {
      EXPECT_NE(a.port(), 0) << a.to_string();
      EXPECT_TRUE(a.to_string().starts_with("127.0.0.1:") || a.to_string().starts_with("[::1]:"))
          << a.to_string();
      // With port 0 requested, a failing second bind shows that the reported address is the one
      // the endpoint really holds.
      EXPECT_FALSE(port_free(a)) << a.to_string();
    }

    auto addr = ep.addr();
    EXPECT_EQ(addr.id, ep.id());
    EXPECT_EQ(addr.relay_url(), nullptr);
    EXPECT_FALSE(ep.home_relay().get());
    // A fresh watcher already has a value, the same one `addr()` composes, before any change has
    // happened.
    EXPECT_EQ(ep.watch_addr().get(), addr);

    // Without a key two binds make two identities.
    auto other = co_await bind_ok(loopback_builder());
    EXPECT_NE(other.id(), ep.id());
    co_await other.close();
    co_await ep.close();
  }());
}

TEST(EndpointBindTest, AddressComesFromTheDirectAddresses) {
  run([]() -> asio::awaitable<void> {
    auto ep = co_await bind_ok(loopback_builder());
    auto& direct = ep.inner()->socket()->direct_addrs;
    // Taken before the first update, so that `changed()` below has that update to report.
    auto watcher = ep.watch_addr();

    auto a = *SocketAddr::parse("192.0.2.7:4000");
    direct.update({socket::DirectAddr{a, socket::DirectAddrType::Local}});
    auto got = co_await watcher.changed();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->addrs, (std::set<TransportAddr>{TransportAddr(a)}));
    EXPECT_EQ(ep.addr(), *got);

    // Another type for the same address gives the same endpoint address: no notice.
    direct.update({socket::DirectAddr{a, socket::DirectAddrType::Config}});
    // Asked without waiting, because `changed()` would suspend here until some later update.
    EXPECT_FALSE(watcher.has_changed());

    auto b = *SocketAddr::parse("[2001:db8::1]:4000");
    direct.update({socket::DirectAddr{a, socket::DirectAddrType::Config},
                   socket::DirectAddr{b, socket::DirectAddrType::Local}});
    got = co_await watcher.changed();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ip_addrs(), (std::vector<SocketAddr>{a, b}));
    co_await ep.close();
  }());
}

TEST(EndpointRelayTest, InsertAndRemoveChangeTheSocketsMap) {
  run([]() -> asio::awaitable<void> {
    auto ep = co_await bind_ok(loopback_builder());
    auto url = *RelayUrl::parse("https://relay.test./");
    // Two configurations for one URL, told apart by their second field. The checks below compare
    // shared pointers, so they ask for the very object that was inserted, not merely for equal
    // contents.
    auto first = std::make_shared<const RelayConfig>(RelayConfig{url, 1, std::nullopt});
    auto second = std::make_shared<const RelayConfig>(RelayConfig{url, 2, std::nullopt});
    auto& map = ep.inner()->socket()->relay_map;

    // The first insert finds nothing to replace and returns none; the second, for the same URL,
    // returns `first` and leaves `second` in the map.
    auto none = co_await ep.insert_relay(url, first);
    EXPECT_FALSE(none.value());
    auto inserted = co_await ep.insert_relay(url, second);
    auto previous = inserted.value();
    CO_ASSERT_TRUE(previous.has_value());
    EXPECT_EQ(*previous, first);
    EXPECT_EQ(*map.get(url), second);

    auto other = *RelayUrl::parse("https://other.test./");
    EXPECT_FALSE(co_await ep.remove_relay(other));
    auto removed = co_await ep.remove_relay(url);
    CO_ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, second);
    EXPECT_TRUE(map.empty());
    co_await ep.network_change();

    co_await ep.close();
    // Closed: nothing changes any more.
    auto closed = co_await ep.insert_relay(url, first);
    // Inserting on a closed endpoint is not an error: the result holds a value, and that value is
    // none. The empty map shows that nothing was written.
    EXPECT_FALSE(closed.value());
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(co_await ep.remove_relay(url));
    // The notice is logged at debug level, so the capture has to enable that level for this
    // target.
    LogCapture log("varrow::endpoint=debug");
    co_await ep.network_change();
    EXPECT_NE(
        log.take().find("Attempting to notify a closed endpoint about a network change. Ignoring."),
        std::string::npos);
  }());
}

// A token no relay takes is refused where it enters, before any dial.
TEST(EndpointRelayTest, AccessTokensLongerThanARelayTakesAreRefused) {
  run([]() -> asio::awaitable<void> {
    auto ep = co_await bind_ok(loopback_builder());
    auto url = *RelayUrl::parse("https://relay.test./");
    auto& map = ep.inner()->socket()->relay_map;
    // One length just past the limit, 4096 + 1 = 4097, and one far beyond it, 1048576. Both ways
    // in are tried with each, and neither the relay map nor the lent tokens may keep a trace of
    // it.
    for (std::size_t len : {kMaxRelayAccessTokenLen + 1, std::size_t{1} << 20}) {
      auto long_one = std::make_shared<const RelayConfig>(RelayConfig{url, std::nullopt, std::string(len, 't')});
      auto inserted = co_await ep.insert_relay(url, long_one);
      CO_ASSERT_TRUE(!inserted.has_value());
      EXPECT_NE(inserted.error().to_string().find("longer than the 4096 a relay takes"), std::string::npos)
          << inserted.error().to_string();
      EXPECT_TRUE(map.empty());
      auto loan = ep.lend_relay_token(url, std::string(len, 'p'));
      EXPECT_FALSE(loan.has_value());
      EXPECT_FALSE(ep.inner()->socket()->lent_relay_tokens->get(url));
    }
    // Exactly 4096 is still accepted, by the map and by the loan alike, which fixes the limit as
    // inclusive.
    auto fits = std::make_shared<const RelayConfig>(RelayConfig{url, std::nullopt, std::string(4096, 't')});
    auto inserted = co_await ep.insert_relay(url, fits);
    EXPECT_TRUE(inserted.has_value());
    EXPECT_TRUE(ep.lend_relay_token(url, std::string(4096, 'p')).has_value());
    co_await ep.close();
  }());
}

// The handle is taken by value, so the task keeps its own reference to the endpoint. The prefix
// keeps the URLs of two tasks apart: "a" gives a0 to a19, "b" gives b0 to b19.
asio::awaitable<void> insert_many(Endpoint ep, std::string prefix, int n) {
  for (int i = 0; i < n; ++i) {
    auto url = *RelayUrl::parse(fmt::format("https://{}{}.test./", prefix, i));
    auto config = std::make_shared<const RelayConfig>(RelayConfig{url, std::nullopt, std::nullopt});
    (void)co_await ep.insert_relay(url, config);
    co_await ep.network_change();
  }
}

// Handle operations from tasks on other strands and threads, at once.
TEST(EndpointRelayTest, OperationsFromSeveralThreads) {
  run(
      []() -> asio::awaitable<void> {
        auto ep = co_await bind_ok(loopback_builder());
        auto ex = co_await asio::this_coro::executor;
        // The cast holds only while `run` drives its coroutine on an io_context.
        auto& ioc = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
        // Each task gets a strand of its own and `run` gets two threads, so the tasks can truly
        // overlap; on a shared strand they would take turns.
        auto one = support::async::spawn_task(asio::make_strand(ioc), insert_many(ep, "a", 20));
        auto two = support::async::spawn_task(asio::make_strand(ioc), insert_many(ep, "b", 20));
        (void)co_await one.join();
        (void)co_await two.join();
        // 20 + 20 different URLs make 40, so an insert lost to a race would show as a smaller
        // number.
        EXPECT_EQ(ep.inner()->socket()->relay_map.size(), 40u);
        co_await ep.close();
        EXPECT_TRUE(ep.is_closed());
      }(),
      2);
}

TEST(EndpointRelayTest, AnEmptyCustomMapIsTheSocketsMap) {
  run([]() -> asio::awaitable<void> {
    // Empty at bind time on purpose: the endpoint must adopt this map rather than replace it, so
    // that a later insert is visible through `mine`.
    RelayMap mine;
    auto ep = co_await bind_ok(loopback_builder().relay_mode(RelayMode::custom(mine)));
    auto url = *RelayUrl::parse("https://relay.test./");
    // Arguments are named: g++ 12 destroys aggregate temporaries of a
    // co_await expression twice.
    auto config = std::make_shared<const RelayConfig>(RelayConfig{url, std::nullopt, std::nullopt});
    (void)co_await ep.insert_relay(url, config);
    EXPECT_TRUE(mine.contains(url));
    co_await ep.close();
  }());
}

// Takes the handle and the address by value, so that it can be spawned as a task independent of
// the caller's variables.
asio::awaitable<support::Result<Connection>> dial(Endpoint ep, EndpointAddr addr) {
  co_return co_await ep.connect(std::move(addr), "test/1");
}

TEST(EndpointCloseTest, CloseIsQuickIdempotentAndFreesTheSockets) {
  LogCapture log("error");
  run([]() -> asio::awaitable<void> {
    // Held in an optional so that the test can release the endpoint at a chosen moment. `ep`
    // refers into it and must not be used after the reset.
    std::optional<Endpoint> held(co_await bind_ok(loopback_builder()));
    auto& ep = *held;
    auto bound = ep.bound_sockets();
    // Once `close` returns, the task set has to be both closed, taking no new tasks, and empty,
    // with the old ones ended.
    auto runtime = ep.inner()->runtime();

    auto start = Clock::now();
    // Two closes at once: both complete, the endpoint ends closed.
    auto ex = co_await asio::this_coro::executor;
    auto second = support::async::spawn_task(ex, ep.close());
    co_await ep.close();
    (void)co_await second.join();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_TRUE(ep.is_closed());
    EXPECT_TRUE(runtime->tasks().is_closed());
    EXPECT_TRUE(runtime->tasks().empty());
    EXPECT_FALSE(ep.inner()->actor_running());

    // Dialing a closed endpoint fails as such.
    auto target = ep.addr();
    auto dialed = co_await dial(ep, target);
    CO_ASSERT_TRUE(!dialed);
    EXPECT_TRUE(dialed.error().has(ConnectWithOptsError::EndpointClosed))
        << dialed.error().to_string();
    EXPECT_EQ(dialed.error().to_string(), "Endpoint is closed");

    // A close after close returns at once.
    start = Clock::now();
    co_await ep.close();
    // Far below the 1500 ms allowed for a real close: the repeat must not drain anything again.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));

    // Once released, a new endpoint can take the same ports.
    held.reset();
    EXPECT_TRUE(co_await ports_freed(bound));
    // The ports are asked for by number, so this bind fails if the released endpoint still holds
    // either of them.
    auto again = co_await bind_ok(
        loopback_builder(bound[0].to_string().c_str(), bound[1].to_string().c_str()));
    EXPECT_EQ(again.bound_sockets(), bound);
    co_await again.close();
  }());
  // Released after close: nothing to complain about.
  EXPECT_EQ(count(log.take(), kDroppedError), 0u);
}

TEST(EndpointCloseTest, DroppedWithoutCloseAbortsItsTasks) {
  // Errors alone would show the drop message; the trace level for the socket adds the abort's own
  // steps, which are checked at the end.
  LogCapture log("error,varrow::socket=trace");
  run([]() -> asio::awaitable<void> {
    // Declared outside the block so that the runtime and the ports can still be examined once the
    // endpoint is gone.
    std::shared_ptr<runtime::Runtime> runtime;
    std::vector<SocketAddr> bound;
    bool task_ended = false;
    {
      auto ep = co_await bind_ok(loopback_builder());
      runtime = ep.inner()->runtime();
      bound = ep.bound_sockets();
      // A task of the endpoint's runtime that would run for an hour.
      runtime->spawn([](bool& ended) -> asio::awaitable<void> {
        // The destructor sets the flag however the coroutine ends, whether by an exception at the
        // sleep or by its frame being destroyed.
        struct Mark {
          bool& ended;
          ~Mark() { ended = true; }
        } mark{ended};
        co_await sleep_for(std::chrono::hours(1));
      }(task_ended));
      // Gives the spawned task time to start. Cancelled before its first step, it would never
      // construct `mark`, and the flag would stay false.
      co_await sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(runtime->tasks().empty());
    }
    // The last handle is gone: the runtime is cancelled and closed, and its
    // task ends without anybody waiting for an hour.
    EXPECT_TRUE(runtime->cancel().is_cancelled());
    EXPECT_TRUE(runtime->tasks().is_closed());
    auto deadline = Clock::now() + std::chrono::seconds(2);
    // The tasks still need turns of the loop to notice the cancellation, hence polling with a
    // limit instead of an immediate check.
    while (!(task_ended && runtime->tasks().empty()) && Clock::now() < deadline)
      co_await sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(task_ended);
    EXPECT_TRUE(runtime->tasks().empty());
    EXPECT_TRUE(co_await ports_freed(bound));
  }());
  auto text = log.take();
  EXPECT_EQ(count(text, kDroppedError), 1u);
  auto aborting = text.find("socket aborting...");
  EXPECT_NE(aborting, std::string::npos);
  // Searching from the position of the first message proves the order: "socket closed" has to come
  // after "socket aborting...".
  EXPECT_NE(text.find("socket closed", aborting), std::string::npos);
}

// A lookup builder that refuses, to see what bind leaves behind.
class RefusingBuilder final : public address_lookup::AddressLookupBuilder {
 public:
  std::string debug() const override { return "RefusingBuilder"; }
  support::Result<std::unique_ptr<address_lookup::AddressLookup>>
      into_address_lookup(const Endpoint& ep) && override {
    EXPECT_FALSE(ep.is_closed());  // services are attached to an open endpoint
    return support::fail(address_lookup::builder_user_error("test", support::Error("no thanks")));
  }
};

// Overrides nothing but the name and relies on the base class for the rest; it only has to be
// countable as a service.
class NullLookup final : public address_lookup::AddressLookup {
 public:
  std::string debug() const override { return "NullLookup"; }
};
class AcceptingBuilder final : public address_lookup::AddressLookupBuilder {
 public:
  std::string debug() const override { return "AcceptingBuilder"; }
  support::Result<std::unique_ptr<address_lookup::AddressLookup>>
      into_address_lookup(const Endpoint&) && override {
    return std::make_unique<NullLookup>();
  }
};

TEST(EndpointBindTest, AFailingLookupBuilderFailsBindAndReleasesTheSockets) {
  run([]() -> asio::awaitable<void> {
    // Find two free ports by binding once.
    std::vector<SocketAddr> bound;
    {
      auto probe = co_await bind_ok(loopback_builder());
      bound = probe.bound_sockets();
      co_await probe.close();
    }
    EXPECT_TRUE(co_await ports_freed(bound));

    // The ports must be known beforehand, since a failed bind returns no endpoint to ask for them.
    // The accepting builder comes first, so one service has already been made when the second
    // builder refuses.
    auto b = loopback_builder(bound[0].to_string().c_str(), bound[1].to_string().c_str())
                 .address_lookup(std::make_unique<AcceptingBuilder>())
                 .address_lookup(std::make_unique<RefusingBuilder>());
    auto r = co_await std::move(b).bind();
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().code(), std::error_code(socket::BindError::AddressLookup));
    // The message nests three layers: the bind error, the service name given to
    // `builder_user_error`, and the builder's own "no thanks".
    EXPECT_EQ(r.error().to_string(),
              "Failed to create an address lookup service: Service 'test' error: no thanks");
    EXPECT_TRUE(co_await ports_freed(bound));

    auto ok =
        co_await bind_ok(loopback_builder().address_lookup(std::make_unique<AcceptingBuilder>()));
    EXPECT_EQ(ok.inner()->socket()->address_lookup->size(), 1u);
    co_await ok.close();
    // Closing removed the services.
    EXPECT_EQ(ok.inner()->socket()->address_lookup->size(), 0u);
  }());
}

TEST(EndpointCloseTest, CloseEndsConnectionsWithCodeZeroWithinTheBound) {
  run([]() -> asio::awaitable<void> {
    auto a = co_await bind_ok(loopback_builder());
    auto b = co_await bind_ok(loopback_builder());
    auto ex = co_await asio::this_coro::executor;
    auto target = b.addr();
    // Dialing runs as a task because this coroutine has to accept at the same time; awaiting the
    // dial first would leave nobody to answer it.
    auto dialing = support::async::spawn_task(ex, dial(a, target));
    auto incoming = co_await b.accept().wait();
    CO_ASSERT_TRUE(incoming.has_value());
    auto accepted = co_await std::move(*incoming).wait();
    CO_ASSERT_TRUE(accepted.has_value());
    auto dialed = co_await dialing.join();
    CO_ASSERT_TRUE(dialed.has_value());

    auto start = Clock::now();
    co_await a.close();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_TRUE(a.is_closed());
    EXPECT_TRUE(a.inner()->runtime()->tasks().empty());

    // The peer hears an application close with code 0 and no reason.
    auto info = co_await accepted->closed();
    EXPECT_TRUE(info.remote);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, 0u);
    EXPECT_EQ(info.reason, "");
    co_await b.close();
  }());
}

TEST(EndpointCloseTest, AnAbandonedCloseLeavesTheEndpointNotClosed) {
  LogCapture log("error,varrow::socket=trace");
  run([]() -> asio::awaitable<void> {
    auto a = co_await bind_ok(loopback_builder());
    auto b = co_await bind_ok(loopback_builder());
    // A connection whose peer goes quiet keeps `a` draining well past 1 ms.
    auto accept = [](Endpoint b) -> asio::awaitable<void> {
      auto incoming = co_await b.accept().wait();
      if (incoming) (void)co_await std::move(*incoming).wait();
    };
    auto ex = co_await asio::this_coro::executor;
    // Detached, as nobody needs its result. It holds its own handle to `b` through its parameter.
    asio::co_spawn(ex, accept(b), asio::detached);
    auto conn = co_await a.connect(b.addr(), "test/1");
    CO_ASSERT_TRUE(conn.has_value());

    // The limit of 1 ms runs out while the close is still draining, which abandons it halfway.
    auto r = co_await support::async::timeout(std::chrono::milliseconds(1), a.close());
    EXPECT_FALSE(r);
    EXPECT_FALSE(a.is_closed());
    // `b` is closed properly, so that the single error line counted below can only come from `a`.
    co_await b.close();
  }());
  // `a` was released closing but not closed: one error line, and the abort
  // stops before its own steps since closing had started.
  auto text = log.take();
  EXPECT_EQ(count(text, kDroppedError), 1u);
  // Unlike a drop with no close at all, which does log this line.
  EXPECT_EQ(count(text, "socket aborting..."), 0u);
}

}  // namespace
}  // namespace varrow::endpoint
