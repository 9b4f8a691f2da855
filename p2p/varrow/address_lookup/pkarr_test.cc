// The signed-record relay client, resolver and publisher against the
// record relay stand-in on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "support/async/testing/run.h"
#include "support/log.h"
#include "varrow/address_lookup/endpoint_info_records.h"
#include "varrow/address_lookup/pkarr_publisher.h"
#include "varrow/address_lookup/pkarr_resolver.h"
#include "varrow/address_lookup/testing/record_relay.h"
#include "varrow/testing/coroutine_test.h"

namespace varrow::address_lookup {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using testing::RecordRelay;
using Clock = std::chrono::steady_clock;

// The text has to parse, as the result is dereferenced without a check; the same holds for the
// relay helper below.
TransportAddr ip(const char* text) {
  return TransportAddr(*SocketAddr::parse(text));
}
TransportAddr relay(const char* text) {
  return TransportAddr(*RelayUrl::parse(text));
}

std::shared_ptr<dns::DnsResolver> resolver(asio::any_io_executor ex) {
  return dns::DnsResolver::create(ex).value();
}

// The default limit of 2 s keeps a failing test shorter than the client's usual 10 s would.
PkarrRelayClient client_for(asio::any_io_executor ex, const RecordRelay& r,
                            std::chrono::milliseconds timeout = 2s,
                            std::optional<std::string> proxy = std::nullopt) {
  return PkarrRelayClient::with_proxy(r.url(), nullptr, resolver(ex), std::move(proxy), timeout)
      .value();
}

awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits up to `bound` for `done`.
template <class F>
awaitable<bool> wait_until(F done, Clock::duration bound = 5s) {
  // The condition is tested before the deadline, so one that already holds returns without
  // sleeping, and one that comes true during the last 10 ms sleep still counts.
  auto until = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > until) co_return false;
    co_await sleep_for(10ms);
  }
  co_return true;
}

awaitable<ServiceResult> one_result(AddressLookup& service, const EndpointId& id) {
  auto stream = service.resolve(id);
  // The stream must yield a first result, because its value is taken below without a check. The
  // second call shows that nothing follows it.
  auto first = co_await stream->next();
  auto second = co_await stream->next();
  EXPECT_FALSE(second.has_value());
  co_return std::move(first.value());
}

TEST(PkarrRelayClient, PublishesTheRecordWithoutItsKeyAndResolvesItVerified) {
  auto r = RecordRelay::start();
  varrow::testing::run([&](asio::any_io_executor ex) -> awaitable<void> {
    auto client = client_for(ex, *r);
    auto key = SecretKey::generate();
    // The packet is built directly, without the publisher's address filter, so the direct address
    // is expected back along with the relay URL.
    EndpointData data{{relay("https://relay.example./"), ip("192.0.2.1:7")}, std::nullopt};
    auto packet = to_signed_packet(data, key, 30).value();
    auto put = co_await client.publish(packet);
    CO_ASSERT_TRUE(put.has_value());
    auto puts = r->puts();
    CO_ASSERT_TRUE(puts.size() == 1);
    EXPECT_EQ(puts[0].target, "/pkarr/" + z32_id(key.public_key()));
    EXPECT_EQ(puts[0].body,
              std::vector<std::uint8_t>(packet.bytes().begin() + 32, packet.bytes().end()));

    PkarrResolver service(client);
    auto found = co_await one_result(service, key.public_key());
    CO_ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->provenance, "pkarr");
    EXPECT_EQ(found->endpoint_info, (EndpointInfo{key.public_key(), data}));
    EXPECT_FALSE(found->last_updated.has_value());
  });
}

TEST(PkarrRelayClient, FailuresBecomeOnePkarrErrorOfTheirKind) {
  auto r = RecordRelay::start();
  varrow::testing::run([&](asio::any_io_executor ex) -> awaitable<void> {
    auto client = client_for(ex, *r);
    PkarrResolver service(client);
    auto key = SecretKey::generate();

    auto missing = co_await one_result(service, key.public_key());
    CO_ASSERT_TRUE(!missing.has_value());
    EXPECT_EQ(missing.error().provenance(), "pkarr");
    EXPECT_TRUE(missing.error().source().is(PkarrError::HttpRequest))
        << missing.error().to_string();
    // The status is parsed back from message text, so this also checks that the writer and the
    // parser of that text agree.
    EXPECT_EQ(pkarr_http_status(missing.error().source()), 404u);

    // Another endpoint's record, served under this key.
    auto other = to_signed_packet(EndpointData{}, SecretKey::generate(), 30).value();
    r->store_unchecked(key.public_key(), std::vector<std::uint8_t>(other.relay_payload().begin(),
                                                                   other.relay_payload().end()));
    auto forged = co_await one_result(service, key.public_key());
    CO_ASSERT_TRUE(!forged.has_value());
    EXPECT_TRUE(forged.error().source().is(PkarrError::Verify)) << forged.error().to_string();

    // The stand-in refuses a record that does not verify under the URL's key.
    auto mine = to_signed_packet(EndpointData{}, key, 30).value();
    auto tampered =
        std::vector<std::uint8_t>(mine.relay_payload().begin(), mine.relay_payload().end());
    // Flips one bit, so the length stays right and only the content is wrong.
    tampered[10] ^= 1;
    auto url = client.record_url(key.public_key()).value();
    // Sent through the bare HTTP client because `publish` takes a SignedPacket and would turn the
    // status into an error; here the 400 itself is compared.
    net_report::HttpRequest put{.method = "PUT", .url = url, .body = tampered};
    auto raw = co_await client.http_client().send(std::move(put), 2s);
    CO_ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->status, 400u);
    EXPECT_FALSE(r->record(key.public_key()).has_value());
    r->set_mode(RecordRelay::Mode::FailPuts);
    auto refused = co_await client.publish(mine);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(pkarr_http_status(refused.error()), 500u);

    // Nothing listens: a send failure.
    auto gone = PkarrRelayClient::with_proxy(*RelayUrl::parse("http://127.0.0.1:1/pkarr"), nullptr,
                                             resolver(ex), std::nullopt, 2s)
                    .value();
    // No response comes back at all, so there is no status to report and the kind is HttpSend
    // rather than HttpRequest.
    auto unsent = co_await gone.publish(mine);
    CO_ASSERT_TRUE(!unsent.has_value());
    EXPECT_TRUE(unsent.error().is(PkarrError::HttpSend)) << unsent.error().to_string();
  });
}

// The socks5 URL is not accepted as a proxy, so the client is made without one, and the upload
// shows that requests still reach the relay.
TEST(PkarrRelayClient, AnUnusableProxyIsIgnoredAndRequestsGoDirect) {
  auto r = RecordRelay::start();
  varrow::testing::run([&](asio::any_io_executor ex) -> awaitable<void> {
    auto client = client_for(ex, *r, 2s, std::string("socks5://127.0.0.1:1080"));
    EXPECT_FALSE(client.http_client().proxy().has_value());
    auto packet = to_signed_packet(EndpointData{}, SecretKey::generate(), 30).value();
    auto put = co_await client.publish(packet);
    EXPECT_TRUE(put.has_value());
  });
}

// An upload and a download run one after the other, each cut off after 300 ms, so about 600 ms are
// expected in all. The bound of 2 s leaves room for a slow machine. A passed limit counts as
// HttpSend, since no response arrived.
TEST(PkarrRelayClient, ARelayThatNeverAnswersEndsInTheTimeLimit) {
  auto r = RecordRelay::start();
  r->set_mode(RecordRelay::Mode::Hang);
  varrow::testing::run([&](asio::any_io_executor ex) -> awaitable<void> {
    auto client = client_for(ex, *r, 300ms);
    auto packet = to_signed_packet(EndpointData{}, SecretKey::generate(), 30).value();
    auto started = Clock::now();
    auto put = co_await client.publish(packet);
    CO_ASSERT_TRUE(!put.has_value());
    EXPECT_TRUE(put.error().is(PkarrError::HttpSend)) << put.error().to_string();
    auto got = co_await client.resolve(packet.public_key());
    CO_ASSERT_TRUE(!got.has_value());
    EXPECT_TRUE(got.error().is(PkarrError::HttpSend)) << got.error().to_string();
    EXPECT_LT(Clock::now() - started, 2s);
  });
}

struct PublisherFixture {
  std::unique_ptr<RecordRelay> relay = RecordRelay::start();
  SecretKey key = SecretKey::generate();

  // With the default interval of 300 s no periodic upload falls within a test, so the uploads seen
  // come from a change or a retry.
  std::unique_ptr<PkarrPublisher> make(asio::any_io_executor ex,
                                       std::chrono::milliseconds interval = 300s,
                                       std::chrono::milliseconds timeout = 2s) {
    PkarrPublisherBuilder b(relay->url());
    b.republish_interval = interval;
    b.request_timeout = timeout;
    b.dns_resolver = resolver(ex);
    return std::move(b).build(ex, key, nullptr).value();
  }
  std::optional<EndpointData> published() const {
    auto packet = relay->record(key.public_key());
    if (!packet) return std::nullopt;
    return endpoint_info_from_signed_packet(*packet).value().data;
  }
};

TEST(PkarrPublisher, PublishesTheRelayUrlOnlyOnceItHasDataAndAgainOnTheInterval) {
  PublisherFixture f;
  varrow::testing::run([&](asio::any_io_executor ex) -> awaitable<void> {
    auto publisher = f.make(ex, 400ms);
    // A null stream is how a service that only publishes answers a resolve.
    EXPECT_FALSE(publisher->resolve(f.key.public_key()));
    // Longer than the 400 ms interval, so a timer that ran without data would have caused an
    // upload by now.
    co_await sleep_for(500ms);
    EXPECT_TRUE(f.relay->puts().empty());  // nothing to say yet, and no timer

    publisher->publish(
        EndpointData{{relay("https://relay.example./"), ip("192.0.2.1:7")}, std::string("u")});
    CO_ASSERT_TRUE(co_await wait_until([&] { return f.relay->puts().size() == 1; }));
    // The direct address is gone and the user data is kept, which is the effect of the default
    // filter.
    EXPECT_EQ(f.published(), (EndpointData{{relay("https://relay.example./")}, std::string("u")}));
    CO_ASSERT_TRUE(co_await wait_until([&] { return f.relay->puts().size() == 3; }));
    auto puts = f.relay->puts();
    // Each wait starts after the upload before it, so the gaps should be 400 ms or a little more;
    // the lower bound allows 10 ms for clock differences.
    for (std::size_t i = 1; i < puts.size(); ++i) {
      EXPECT_GE(puts[i].at - puts[i - 1].at, 390ms);
      EXPECT_LT(puts[i].at - puts[i - 1].at, 1s);
    }

    // The filter leaves no address here, yet the upload still happens and replaces the earlier
    // relay URL with an empty record.
    publisher->publish(EndpointData{{ip("192.0.2.1:7")}, std::nullopt});
    CO_ASSERT_TRUE(co_await wait_until([&] { return f.relay->puts().size() >= 4; }));
    EXPECT_EQ(f.published(), EndpointData{});

    // Gone in the middle of a wait: nothing more is uploaded.
    publisher.reset();
    auto count = f.relay->puts().size();
    // Again longer than the interval, so a task that was still running would show up in the count.
    co_await sleep_for(600ms);
    EXPECT_EQ(f.relay->puts().size(), count);
  });
}

// The uploads should fall at about 0, 1, 3 and 6 s: three failures with delays of 1, 2 and 3 s,
// then a success. The changed info follows at once and fails, and its retry comes 1 s later,
// because the success set the count back to zero.
TEST(PkarrPublisher, FailedUploadsRetryAfterOneThenTwoSecondsAndASuccessResetsTheCount) {
  PublisherFixture f;
  f.relay->set_mode(RecordRelay::Mode::FailPuts);
  varrow::testing::run(
      [&](asio::any_io_executor ex) -> awaitable<void> {
        auto publisher = f.make(ex);
        publisher->publish(EndpointData{{relay("https://relay.example./")}, std::nullopt});
        CO_ASSERT_TRUE(co_await wait_until([&] { return f.relay->puts().size() == 3; }, 6s));
        // Switched during the 3 s wait after the third failure, so the fourth upload is the first
        // to succeed.
        f.relay->set_mode(RecordRelay::Mode::Serve);
        CO_ASSERT_TRUE(co_await wait_until([&] { return f.relay->puts().size() == 4; }, 6s));
        f.relay->set_mode(RecordRelay::Mode::FailPuts);
        // After the success the next periodic upload is 300 s away, so only this change can cause
        // the fifth upload.
        publisher->publish(EndpointData{{relay("https://other.example./")}, std::nullopt});
        CO_ASSERT_TRUE(co_await wait_until([&] { return f.relay->puts().size() == 6; }, 6s));
        auto p = f.relay->puts();
        // `gap(i)` is the time between upload i and the one before it, counted from zero, so six
        // uploads give gaps 1 to 5.
        auto gap = [&](std::size_t i) { return p[i].at - p[i - 1].at; };
        EXPECT_GE(gap(1), 990ms);
        EXPECT_LT(gap(1), 1500ms);
        EXPECT_GE(gap(2), 1990ms);
        EXPECT_LT(gap(2), 2500ms);
        EXPECT_GE(gap(3), 2990ms);  // the third failure's delay, answered by then
        EXPECT_EQ(p[3].status, 200u);
        EXPECT_LT(gap(4), 500ms);  // the change goes out at once
        EXPECT_GE(gap(5), 990ms);  // and after a success the count starts again
        EXPECT_LT(gap(5), 1500ms);
      },
      std::chrono::seconds(30));
}

TEST(PkarrPublisher, AnUploadThatNeverCompletesDoesNotHoldBackTheNext) {
  PublisherFixture f;
  f.relay->set_mode(RecordRelay::Mode::Hang);
  varrow::testing::run([&](asio::any_io_executor ex) -> awaitable<void> {
    auto publisher = f.make(ex, 300s, 300ms);
    publisher->publish(EndpointData{{relay("https://relay.example./")}, std::nullopt});
    CO_ASSERT_TRUE(co_await wait_until([&] { return f.relay->puts().size() == 1; }));
    f.relay->set_mode(RecordRelay::Mode::Serve);
    publisher->publish(EndpointData{{relay("https://other.example./")}, std::nullopt});
    // The 3 s bound is far below the 300 s interval, so a periodic upload cannot be what makes
    // this pass.
    CO_ASSERT_TRUE(co_await wait_until([&] { return f.published().has_value(); }, 3s));
    EXPECT_EQ(f.published(), (EndpointData{{relay("https://other.example./")}, std::nullopt}));
  });
}

}  // namespace
}  // namespace varrow::address_lookup
