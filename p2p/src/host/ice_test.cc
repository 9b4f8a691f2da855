#include "host/ice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>

#include "base/testing/env_guard.h"
#include "base/testing/temp_home.h"
#include "host/testing/turn_service.h"
#include "varrow/socket/transports/relay/testing/test_ca.h"

namespace qiv_p2p::host {
namespace {

template <class T>
using Task = boost::asio::awaitable<T>;

using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Each call has its own io_context, so whatever an Ice keeps between calls has to outlive the
// context it was made on. io.run() returns once no work is left, so the future is ready by then,
// and get() rethrows an exception that left the coroutine.
template <class T>
T run(Task<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

class IceTest : public ::testing::Test {
 protected:
  // Clears the variables so that settings of the machine running the tests can't change a result.
  // A fixture that sets some of them must call this first.
  void SetUp() override {
    for (const char* name : {"QIV_P2P_ICE", "QIV_P2P_TURN", "QIV_P2P_TURN_SECRET_FILE", "QIV_P2P_CF_TURN_KEY_ID",
                             "QIV_P2P_CF_TURN_TOKEN_FILE", "QIV_P2P_ICE_POLICY", "QIV_P2P_CF_TURN_API",
                             "QIV_P2P_TEST_TURN_CA"})
      env.unset(name);
  }
  // Returns the path, not the contents, because the *_FILE variables name a file to read.
  std::string file(const std::string& name, const std::string& bytes) {
    home.write(name, bytes);
    return (home.path() / name).string();
  }

  qiv_p2p_base::testing::TempHome home;
  qiv_p2p_base::testing::EnvGuard env;
};

TEST(TurnLogin, IsTheExpiryAndNameUnderAnHmacOfTheSecret) {
  // The time is passed in, so the result is fixed: 1,700,000,000 + 3,600 gives the expiry
  // 1700003600 in the user name.
  auto [user, credential] = turn_login_at("secret", "device", 3600, 1'700'000'000);
  EXPECT_EQ(user, "1700003600:device");
  EXPECT_EQ(credential, "kzeY6IMgjF8lqyv5b4pL/jsUA44=");
  // A negative time counts as 0, so the expiry is 3600 and not 3595.
  EXPECT_EQ(turn_login_at("secret", "host", 3600, -5).first, "3600:host") << "a clock before the epoch";
}

TEST_F(IceTest, NothingSetGivesPolicyAllAndNoServers) {
  Ice ice(IceSettings::from_env(), nullptr);
  EXPECT_EQ(run(ice.ice_for("device")), json::parse(R"({"policy":"all","servers":[]})"));
  EXPECT_TRUE(run(ice.shared_list()).empty());
}

TEST_F(IceTest, StaticServersComeFirstAndTheTurnLoginLast) {
  env.set("QIV_P2P_ICE", R"([{"urls":"stun:a.example:3478"},{"urls":"stun:b.example:3478"}])");
  env.set("QIV_P2P_TURN", "turn:turn.example:3478");
  // The blanks and the newline around the secret must be trimmed, or the HMAC would be keyed with
  // them and the TURN server would refuse the login.
  env.set("QIV_P2P_TURN_SECRET_FILE", file("secret", "  s3cret\n"));
  env.set("QIV_P2P_ICE_POLICY", "relay");
  Ice ice(IceSettings::from_env(), nullptr);
  EXPECT_EQ(ice.settings().turn_server->secret, "s3cret");
  json got = run(ice.ice_for("0123abcd"));
  EXPECT_EQ(got["policy"], "relay");
  // Two static servers and one login. ASSERT ends the test here, before the entries are indexed.
  ASSERT_EQ(got["servers"].size(), 3u);
  EXPECT_EQ(got["servers"][1]["urls"], "stun:b.example:3478");
  const json& login = got["servers"][2];
  EXPECT_EQ(login["urls"], "turn:turn.example:3478");
  // The expiry in front depends on when the test runs, so only the name after the colon can be
  // checked.
  EXPECT_THAT(login["username"].get<std::string>(), ::testing::EndsWith(":0123abcd"));
  // A 20-byte HMAC in padded base64 takes 7 groups of 4 characters, which is 28.
  EXPECT_EQ(login["credential"].get<std::string>().size(), 28u);
}

TEST_F(IceTest, SettingsThatDoNotHoldAreLeftOut) {
  struct Case {
    std::string ice, policy, secret, token;
    bool turn_server, turn_service;
    std::string log;
  };
  // No row has the exact word "relay", so each must fall back to "all": case and blanks count. The
  // second secret and the third token are empty once trimmed. The fourth token has a carriage
  // return inside, which trimming leaves there, and it is refused. The last field is text the log
  // must hold; when empty, nothing may be logged.
  const std::vector<Case> cases = {
      {R"({"urls":"stun:x"})", "RELAY", "k", "tok\n", true, true, ""},
      {"[", " relay", "   \n\t", "tok", false, true, "holds no secret"},
      {"not json", "all", "k", " \n ", true, false, "no Cloudflare TURN: can't read"},
      {"[]", "", "k", "to\rk", true, false, "no Cloudflare TURN: can't read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ice + " / " + c.secret);
    env.set("QIV_P2P_ICE", c.ice);
    env.set("QIV_P2P_ICE_POLICY", c.policy);
    env.set("QIV_P2P_TURN", "turn:t");
    env.set("QIV_P2P_TURN_SECRET_FILE", file("secret", c.secret));
    env.set("QIV_P2P_CF_TURN_KEY_ID", " key1 ");
    env.set("QIV_P2P_CF_TURN_TOKEN_FILE", file("token", c.token));
    ::testing::internal::CaptureStderr();
    auto s = IceSettings::from_env();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.policy, "all");
    EXPECT_EQ(s.turn_server.has_value(), c.turn_server);
    EXPECT_EQ(s.turn_service.has_value(), c.turn_service);
    if (s.turn_service) {
      EXPECT_EQ(s.turn_service->token, "tok");
      EXPECT_EQ(s.turn_service->key_id, "key1");
    }
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_THAT(log, HasSubstr(c.log));
    }
    s.turn_service.reset();  // no fetch from the service here
    Ice ice(std::move(s), nullptr);
    json servers = run(ice.ice_for("d"))["servers"];
    // None of the four values gives a static server, the last being an array with nothing in it.
    // The TURN login is thus the only entry that can appear.
    EXPECT_EQ(servers.size(), c.turn_server ? 1u : 0u) << "only an array gives static servers";
  }
  env.unset("QIV_P2P_TURN");
  env.unset("QIV_P2P_CF_TURN_KEY_ID");
  // Reading this path would fail and log a line. The service's key id is unset as well, since its
  // own complaint also contains "TURN:" and would match the search below.
  env.set("QIV_P2P_TURN_SECRET_FILE", "/nonexistent/secret");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(IceSettings::from_env().turn_server);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("TURN:"), std::string::npos)
      << "the file is not read without QIV_P2P_TURN";
}

// A node that holds the TURN service's key, against the https stand-in.
class TurnServiceTest : public IceTest {
 protected:
  // The base SetUp runs first because it unsets the very variables set here.
  void SetUp() override {
    IceTest::SetUp();
    env.set("QIV_P2P_TEST_TURN_CA", file("ca.pem", ca.cert_pem()));
    env.set("QIV_P2P_CF_TURN_API", service.base());
    env.set("QIV_P2P_CF_TURN_KEY_ID", "key1");
    env.set("QIV_P2P_CF_TURN_TOKEN_FILE", file("token", "t0ken\n"));
  }
  // Reads the environment at the time of the call, so a test changes variables before it. The
  // clock captures the fixture and reads `now` afresh, so moving `now` later also moves the time
  // of an Ice already made.
  Ice make() {
    return Ice(IceSettings::from_env(), nullptr, [this] { return now; });
  }

  // Members are built in the order declared: the certificate is issued by `ca` and the service
  // starts with that certificate, so these three must stay in this order.
  varrow::socket::transports::relay::testing::TestCa ca;
  varrow::socket::transports::relay::testing::IssuedCertificate cert = ca.issue();
  testing::TurnService service{cert.cert_pem, cert.key_pem};
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

TEST_F(TurnServiceTest, TheRequestCarriesTheTokenAndTheAnswersServersAreKept) {
  service.answer(200, R"({"iceServers":{"urls":"turn:cf.example","username":"u","credential":"c"}})");
  Ice ice = make();
  auto list = run(ice.cf_servers());
  ASSERT_EQ(list.size(), 1u) << "one object in place of an array is a list of one";
  EXPECT_EQ(list[0]["urls"], "turn:cf.example");
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/turn/keys/key1/credentials/generate-ice-servers");
  // The token file ends in a newline, which must not reach the header.
  EXPECT_EQ(seen[0].authorization, "Bearer t0ken");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"ttl": 86400})");
  EXPECT_EQ(run(ice.shared_list()), list) << "an own device asking gets the service's list";

  // One second short of 12 hours (43,200 s). The next step lands exactly on the limit, which
  // already counts as expired.
  now += 43'199s;
  EXPECT_EQ(run(ice.cf_servers()), list);
  EXPECT_EQ(service.requests().size(), 1u) << "kept for 12 hours";
  now += 1s;
  // A 200 without the list replaces the old one with nothing, unlike a failed request, which
  // leaves the old list in use.
  service.answer(200, R"({"other":1})");
  EXPECT_TRUE(run(ice.cf_servers()).empty()) << "no iceServers: an empty list";
  EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(TurnServiceTest, AFailureServesTheLastListForFiveMinutes) {
  service.answer(200, R"({"iceServers":[{"urls":"turn:a"}]})");
  Ice ice = make();
  auto good = run(ice.cf_servers());
  ASSERT_EQ(good.size(), 1u);
  now += 12h;
  service.answer(401, "{}");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(ice.cf_servers()), good);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(" Cloudflare TURN: Cloudflare said 401 Unauthorized\n"));
  EXPECT_EQ(service.requests().size(), 2u);
  // The wait runs from the failed try: at 299 s the old list is served without asking, at 300 s
  // the service is asked again.
  now += 299s;
  EXPECT_EQ(run(ice.cf_servers()), good);
  EXPECT_EQ(service.requests().size(), 2u) << "no second try within 5 minutes";
  now += 1s;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(ice.cf_servers()), good);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(service.requests().size(), 3u);
}

TEST_F(TurnServiceTest, TheBaseIsUsedVerbatimAndMustBeHttps) {
  // The request path starts with its own slash, so a base that ends in one gives the double slash
  // expected below.
  env.set("QIV_P2P_CF_TURN_API", service.base() + "/");
  {
    Ice ice = make();
    (void)run(ice.cf_servers());
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].target, "//v1/turn/keys/key1/credentials/generate-ice-servers");
  }
  std::string plain = service.base();
  // Swaps the five characters of "https" for "http" and leaves the host and port as they were.
  plain.replace(0, 5, "http");
  env.set("QIV_P2P_CF_TURN_API", plain);
  Ice ice = make();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run(ice.cf_servers()).empty());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("the TURN service's address isn't https"));
  // The one request is from the block above; the plain address added none.
  EXPECT_EQ(service.requests().size(), 1u) << "the token never goes out in the clear";
}

TEST_F(TurnServiceTest, AskersAtOnceShareOneRequest) {
  service.answer(200, R"({"iceServers":[{"urls":"turn:a"}]})");
  Ice ice = make();
  boost::asio::io_context io;
  // Neither coroutine starts before io.run(), which then runs both on one thread, so the second
  // asks while the first still waits. The names differ, but they only matter to a TURN login, and
  // none is set here.
  auto a = boost::asio::co_spawn(io, ice.ice_for("device"), boost::asio::use_future);
  auto b = boost::asio::co_spawn(io, ice.ice_for("host"), boost::asio::use_future);
  io.run();
  EXPECT_EQ(a.get()["servers"], b.get()["servers"]);
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(IceTest, ABorrowedListIsServedTwentyHoursAndAskedForAgainAfterSix) {
  auto now = std::chrono::steady_clock::now();
  Ice ice(IceSettings::from_env(), nullptr, [&now] { return now; });
  EXPECT_TRUE(run(ice.wants_turn()));
  run(ice.take_turn({}));
  EXPECT_TRUE(run(ice.wants_turn())) << "an empty list is not kept";
  run(ice.take_turn({json{{"urls", "turn:borrowed"}}}));
  EXPECT_FALSE(run(ice.wants_turn()));
  EXPECT_TRUE(run(ice.shared_list()).empty()) << "a borrowed list is never passed on";
  // One second short of 6 hours. From 6 hours on a new list is wanted, yet the old one is still
  // served until 20 hours, which leaves 14 hours to borrow again.
  now += 21'599s;
  EXPECT_FALSE(run(ice.wants_turn()));
  now += 1s;
  EXPECT_TRUE(run(ice.wants_turn()));
  now += 13h;  // 19 hours in all
  EXPECT_EQ(run(ice.cf_servers()).size(), 1u);
  // Exactly 20 hours: the limit itself is already too old.
  now += 1h;
  EXPECT_TRUE(run(ice.cf_servers()).empty());
}

}  // namespace
}  // namespace qiv_p2p::host
