/*
 * Runs the readers and both builder functions against values put in the environment through
 * EnvGuard. One test goes through unset, good and bad values; the other reads the builder's
 * options back to see what was replaced. The io_context lends its executor and is not run, so no
 * name is looked up here.
 */
#include "serve/lookup_settings.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/testing/env_guard.h"
#include "varrow/endpoint/presets.h"

namespace qiv_p2p::serve {
namespace {

TEST(LookupSettings, ReadAndRefused) {
  qiv_p2p_base::testing::EnvGuard env;
  env.unset("QIV_P2P_DNS_SERVER");
  env.unset("QIV_P2P_DNS_ORIGIN");
  env.unset("QIV_P2P_PKARR_RELAY");
  EXPECT_TRUE(dns_servers().value().empty());
  EXPECT_FALSE(dns_origin().value());
  EXPECT_FALSE(pkarr_relay().value());

  // Blanks around an entry are trimmed, and the brackets keep an IPv6 address apart from its port.
  env.set("QIV_P2P_DNS_SERVER", " 127.0.0.1:5353, [::1]:53 ");
  EXPECT_EQ(dns_servers().value(),
            (std::vector<varrow::SocketAddr>{*varrow::SocketAddr::parse("127.0.0.1:5353"),
                                             *varrow::SocketAddr::parse("[::1]:53")}));
  env.set("QIV_P2P_DNS_ORIGIN", "dns.test");
  EXPECT_EQ(dns_origin().value(), std::optional<std::string>("dns.test."));
  env.set("QIV_P2P_PKARR_RELAY", "http://127.0.0.1:8080/pkarr");
  EXPECT_EQ(pkarr_relay().value()->as_str(), "http://127.0.0.1:8080/pkarr");

  struct Bad {
    const char* variable;
    const char* value;
  };
  // The address lacks a port, the host name holds a space, wss is neither http nor https, and nope
  // is no URL.
  for (auto [variable, value] :
       {Bad{"QIV_P2P_DNS_SERVER", "127.0.0.1"}, Bad{"QIV_P2P_DNS_ORIGIN", "no spaces.test"},
        Bad{"QIV_P2P_PKARR_RELAY", "wss://relay.test/"}, Bad{"QIV_P2P_PKARR_RELAY", "nope"}}) {
    // The passes depend on this guard undoing its change: the origin is read before the relay, so
    // a bad origin left behind would be the error reported in the relay passes.
    qiv_p2p_base::testing::EnvGuard inner;
    inner.set(variable, value);
    boost::asio::io_context io;
    auto b =
        with_lookup_settings(varrow::endpoint::Ostrel().apply(varrow::endpoint::Builder::empty()));
    // A bad name server gets past with_lookup_settings, which does not read that variable, and
    // shows up here.
    if (b) b = with_dns_servers(std::move(*b), io.get_executor());
    ASSERT_FALSE(b) << variable << "=" << value;
    EXPECT_NE(b.error().to_string().find(variable), std::string::npos) << b.error().to_string();
  }
}

TEST(LookupSettings, ReplaceTheDefaultLookupsAndTheResolver) {
  qiv_p2p_base::testing::EnvGuard env;
  env.set("QIV_P2P_DNS_SERVER", "127.0.0.1:5353");
  env.set("QIV_P2P_DNS_ORIGIN", "dns.test.");
  env.set("QIV_P2P_PKARR_RELAY", "http://127.0.0.1:8080/pkarr");
  boost::asio::io_context io;
  auto b =
      with_lookup_settings(varrow::endpoint::Ostrel().apply(varrow::endpoint::Builder::empty()));
  ASSERT_TRUE(b) << b.error().to_string();
  b = with_dns_servers(std::move(*b), io.get_executor());
  ASSERT_TRUE(b) << b.error().to_string();
  // In the order they were added: publisher, resolver, DNS.
  const auto& lookups = b->options().address_lookup;
  ASSERT_EQ(lookups.size(), 3u);
  EXPECT_NE(lookups[0]->debug().find("http://127.0.0.1:8080/pkarr"), std::string::npos)
      << lookups[0]->debug();
  EXPECT_NE(lookups[1]->debug().find("http://127.0.0.1:8080/pkarr"), std::string::npos)
      << lookups[1]->debug();
  EXPECT_NE(lookups[2]->debug().find("dns.test."), std::string::npos) << lookups[2]->debug();
  ASSERT_TRUE(b->options().dns_resolver);
  EXPECT_EQ(b->options().dns_resolver->config().name_servers,
            (std::vector<varrow::SocketAddr>{*varrow::SocketAddr::parse("127.0.0.1:5353")}));
}

}  // namespace
}  // namespace qiv_p2p::serve
