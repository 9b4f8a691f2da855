/*
 * Drives the lookup list and its merged stream with test services whose feeds the tests hold, so
 * each test decides what a service answers and when it ends. A typical stream test resolves a key,
 * pushes results into a feed, reads them back through next(), and resets the feeds to end the
 * stream. What a service was asked or given stays readable in its Shared record, even after the
 * list has released the service. Metrics are checked once run() has returned.
 */
#include "varrow/address_lookup/services.h"

#include <gtest/gtest.h>

#include "support/async/testing/run.h"
#include "support/async/timeout.h"
#include "varrow/address_lookup/testing/test_lookup.h"

namespace varrow::address_lookup {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::async::testing::run;
using support::async::testing::sleep_for;
using testing::make_item;
using testing::TestLookup;

// Same `n`, same key, which lets a test compare ids. `n` is cut to one byte, so key(1) and
// key(257) are equal.
EndpointId key(int n) { return SecretKey::from_bytes({static_cast<std::uint8_t>(n)}).public_key(); }
// `text` must parse, here and in relay(): the result is dereferenced directly.
TransportAddr ip(const char* text) { return TransportAddr(*SocketAddr::parse(text)); }
TransportAddr relay(const char* text) { return TransportAddr(*RelayUrl::parse(text)); }

struct Fixture {
  // Declared before `services`, whose initialiser copies it.
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  AddressLookupServices services{metrics};

  std::shared_ptr<TestLookup::Shared> add(std::string_view provenance, bool resolves = true) {
    // Shared by the service and the test, so the test can still read it after clear() has
    // destroyed the service.
    auto shared = std::make_shared<TestLookup::Shared>();
    services.add_boxed(std::make_unique<TestLookup>(provenance, resolves, shared));
    return shared;
  }
};

// A "dns" and a "pkarr" service, both resolving, added in that order.
struct TwoServices : Fixture {
  // The base is built first, so add() finds `services` ready; declaration order sets the order in
  // the list.
  std::shared_ptr<TestLookup::Shared> dns = add("dns");
  std::shared_ptr<TestLookup::Shared> pkarr = add("pkarr");
};

// Every output of `s` until it ends.
asio::awaitable<std::vector<LookupOutput>> drain(AddressLookupStream& s) {
  std::vector<LookupOutput> out;
  for (;;) {
    auto next = co_await s.next();
    EXPECT_TRUE(next.has_value());
    // A failed next() also ends the loop, after the expectation has recorded it, so a broken
    // stream cannot spin here.
    if (!next || !*next) co_return out;
    out.push_back(std::move(**next));
  }
}

asio::awaitable<void> feed(TestLookup::Shared& s, ServiceResult r) {
  // Index 0 is the first resolve's feed, so resolve() has to come before this. The copied sender
  // stays in the coroutine frame across the send.
  auto tx = s.feeds.at(0);
  EXPECT_TRUE(tx.has_value());
  EXPECT_TRUE((co_await tx->send(std::move(r))).has_value());
}

// The failure that is the one output of a lookup of `id` that ends at once.
asio::awaitable<std::optional<AddressLookupFailed>> sole_failure(AddressLookupServices& services,
                                                                 EndpointId id) {
  auto stream = services.resolve(id);
  auto out = co_await drain(stream);
  EXPECT_EQ(out.size(), 1u);
  // gtest's ASSERT macros use a plain return, which a coroutine does not allow; hence an
  // expectation followed by co_return.
  if (out.size() != 1) co_return std::nullopt;
  auto* failed = std::get_if<AddressLookupFailed>(&out[0]);
  EXPECT_TRUE(failed != nullptr);
  if (failed == nullptr) co_return std::nullopt;
  co_return *failed;
}

// Feeds the service's first stream a failure of the service named `service`.
asio::awaitable<void> feed_error(TestLookup::Shared& s, std::string_view service,
                                 support::Error cause) {
  // Goes through the pump as an unexpected value and leaves next() as the Error alternative of
  // LookupOutput.
  ServiceResult r = std::unexpected(Error(service, std::move(cause)));
  co_await feed(s, std::move(r));
}

TEST(AddressLookupStream, NoServiceGivesOneNoServiceConfigured) {
  Fixture f;
  run([&]() -> asio::awaitable<void> {
    auto failed = co_await sole_failure(f.services, key(1));
    CO_ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), AddressLookupFailed::Kind::NoServiceConfigured);
    EXPECT_EQ(failed->message(), std::string("No address lookup configured"));
    EXPECT_TRUE(failed->to_error().is(AddressLookupError::NoServiceConfigured));
  }());
  EXPECT_EQ(f.metrics->lookups.get(), 1u);
  // drain() calls next() twice: the first call gives the failure and counts it, the second stops
  // at ended_, so the count stays 1.
  EXPECT_EQ(f.metrics->lookups_failed.get(), 1u);
}

TEST(AddressLookupStream, OnlyPublishersGiveBareNoResults) {
  Fixture f;
  // This service is asked but gives no stream. The list is not empty, so the merge starts with
  // zero pumps, its channel closes at once, and no collected error follows the headline text.
  auto publisher = f.add("pub", /*resolves=*/false);
  run([&]() -> asio::awaitable<void> {
    auto failed = co_await sole_failure(f.services, key(1));
    CO_ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), AddressLookupFailed::Kind::NoResults);
    EXPECT_EQ(failed->message(), std::string("All address lookup services failed or produced no results"));
  }());
  EXPECT_EQ(publisher->resolved.size(), 1u);
  EXPECT_EQ(f.metrics->lookups_failed.get(), 1u);
}

TEST(AddressLookupStream, ErrorThenItemInArrivalOrderAndNoFailure) {
  TwoServices f;
  run([&]() -> asio::awaitable<void> {
    auto stream = f.services.resolve(key(7));
    co_await feed_error(*f.dns, "dns", support::Error("no such name"));
    auto first = co_await stream.next();
    CO_ASSERT_TRUE(first && *first);
    auto* err = std::get_if<Error>(&**first);
    CO_ASSERT_TRUE(err != nullptr);
    EXPECT_EQ(err->to_string(), std::string("Service 'dns' failed: no such name"));

    {
      ServiceResult r = make_item("pkarr", key(7), {ip("10.0.0.1:5")});
      co_await feed(*f.pkarr, std::move(r));
    }
    auto second = co_await stream.next();
    CO_ASSERT_TRUE(second && *second);
    auto* item = std::get_if<Item>(&**second);
    CO_ASSERT_TRUE(item != nullptr);
    EXPECT_EQ(item->provenance, std::string_view("pkarr"));
    EXPECT_EQ(item->endpoint_info.endpoint_id, key(7));

    f.dns->feeds[0].reset();
    f.pkarr->feeds[0].reset();
    auto rest = co_await drain(stream);
    EXPECT_TRUE(rest.empty());  // an item was found: no final failure
  }());
  EXPECT_EQ(f.metrics->lookups_failed.get(), 0u);
  EXPECT_EQ(f.metrics->service_results.get("pkarr"), 1u);
  EXPECT_EQ(f.metrics->service_errors.get("dns"), 1u);
}

TEST(AddressLookupStream, AllErrorsEndInNoResultsListingThem) {
  TwoServices f;
  run([&]() -> asio::awaitable<void> {
    auto stream = f.services.resolve(key(7));
    co_await feed_error(*f.dns, "dns", support::Error("timed out"));
    f.dns->feeds[0].reset();
    auto first = co_await stream.next();
    co_await feed_error(*f.pkarr, "pkarr", support::Error("bad signature").context("parse"));
    f.pkarr->feeds[0].reset();
    // pkarr's error plus the final failure make two outputs. The failure still lists two errors,
    // because the one from dns, taken before the drain, was collected as well.
    auto rest = co_await drain(stream);
    CO_ASSERT_TRUE(first && *first && std::holds_alternative<Error>(**first));
    CO_ASSERT_TRUE(rest.size() == 2);
    EXPECT_TRUE(std::holds_alternative<Error>(rest[0]));
    auto* failed = std::get_if<AddressLookupFailed>(&rest[1]);
    CO_ASSERT_TRUE(failed != nullptr);
    EXPECT_EQ(failed->errors().size(), 2u);
    EXPECT_EQ(failed->message(), std::string("All address lookup services failed or produced no results\n"
                                             "    Service 'dns' failed: timed out\n"
                                             "    Service 'pkarr' failed: parse: bad signature"));
  }());
  EXPECT_EQ(f.metrics->lookups_failed.get(), 1u);
  EXPECT_EQ(f.metrics->service_errors.get("dns"), 1u);
  EXPECT_EQ(f.metrics->service_errors.get("pkarr"), 1u);
}

TEST(AddressLookupStream, CancelledWaitLosesNothing) {
  Fixture f;
  auto a = f.add("dns");
  run([&]() -> asio::awaitable<void> {
    auto stream = f.services.resolve(key(7));
    // The first next() spawns the pump and then runs out of time in recv(). The pump keeps waiting
    // on the dns stream, so the item fed below reaches the second call.
    auto idle = co_await support::async::timeout(2ms, stream.next());
    EXPECT_FALSE(idle.has_value());
    {
      ServiceResult r = make_item("dns", key(7), {});
      co_await feed(*a, std::move(r));
    }
    auto got = co_await stream.next();
    CO_ASSERT_TRUE(got && *got);
    EXPECT_TRUE(std::holds_alternative<Item>(**got));
  }());
}

TEST(AddressLookupStream, DroppingTheStreamStopsTheServiceStreams) {
  TwoServices f;
  run([&]() -> asio::awaitable<void> {
    {
      auto stream = f.services.resolve(key(7));
      f.pkarr->feeds[0].reset();  // this service ends before the stream is dropped
      {
        ServiceResult r = make_item("dns", key(7), {});
        co_await feed(*f.dns, std::move(r));
      }
      // The pumps start here; a stream dropped before its first next() has none to stop.
      auto got = co_await stream.next();
      EXPECT_TRUE(got && *got);
    }
    // The destructor posts the cancellation, so this task has to yield before the pump can stop
    // and release the service's stream.
    co_await sleep_for(1ms);
    // The service's stream was released: its feed has nobody to read it.
    EXPECT_TRUE(f.dns->feeds[0]->is_closed());
  }());
}

TEST(AddressLookupServices, PublishFiltersFansOutAndReachesLateServices) {
  Fixture f;
  auto early = f.add("early", false);
  // Keeps relay addresses: of the three in `data` one is left, and the text "hi" passes through
  // untouched.
  f.services.set_addr_filter([](const std::set<TransportAddr>& addrs) {
    std::set<TransportAddr> out;
    for (const auto& a : addrs)
      if (a.is_relay()) out.insert(a);
    return out;
  });
  EndpointData data{{relay("https://relay.example/"), ip("10.0.0.1:1"), ip("[::1]:2")}, "hi"};
  EndpointData want{{relay("https://relay.example/")}, "hi"};
  f.services.publish(data);
  ASSERT_EQ(early->published.size(), 1u);
  EXPECT_EQ(early->published[0], want);
  EXPECT_EQ(f.services.last_data(), want);

  auto late = f.add("late", false);
  ASSERT_EQ(late->published.size(), 1u) << "a service added late starts with the current data";
  EXPECT_EQ(late->published[0], want);

  // Cleared: no service is reached any more, but the data is kept for the next one.
  f.services.clear();
  // Published with no service in the list: it reaches nobody, but replaces the stored data that
  // `after` gets next.
  f.services.publish(EndpointData{{relay("https://other.example/")}, std::nullopt});
  EXPECT_EQ(late->published.size(), 1u);
  auto after = f.add("after", false);
  ASSERT_EQ(after->published.size(), 1u);
  EXPECT_EQ(after->published[0].addrs, (std::set<TransportAddr>{relay("https://other.example/")}));

  // Without a filter the data goes out unchanged.
  f.services.set_addr_filter(std::nullopt);
  f.services.publish(data);
  EXPECT_EQ(after->published.back(), data);
}

TEST(AddressLookupErrors, Texts) {
  // The closed error shows its cause's text alone, while the builder error puts the service name
  // in front.
  auto closed = builder_endpoint_closed(support::Error("endpoint is closed"));
  EXPECT_EQ(closed.to_string(), "endpoint is closed");
  EXPECT_TRUE(closed.has(make_error_code(AddressLookupError::EndpointClosed)));

  auto user = builder_user_error("pkarr", support::Error("missing relay url"));
  EXPECT_EQ(user.to_string(), "Service 'pkarr' error: missing relay url");
  EXPECT_TRUE(user.is(AddressLookupError::BuilderUser));

  Error service("pkarr", support::Error("boom"));
  // message() leaves out the cause; to_string(), checked above for "dns", adds it after a colon.
  EXPECT_EQ(service.message(), "Service 'pkarr' failed");
  EXPECT_TRUE(service.to_error().is(AddressLookupError::ServiceFailed));
}

}  // namespace
}  // namespace varrow::address_lookup
