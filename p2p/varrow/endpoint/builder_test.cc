/*
 * Checks the builder through `options()` without ever calling `bind`, so no endpoint starts and no
 * socket is opened. The later tests cover what feeds the builder: the presets, the built-in relay
 * maps with their environment settings, and the sharing rules of RelayMap. Entries are looked up
 * by position, which relies on `Builder::empty` placing IPv4 at 0 and IPv6 at 1, with additions
 * from 2 on. Tests that touch the environment do so through a scoped helper, so that one test's
 * settings do not leak into the next.
 */
#include "varrow/endpoint/builder.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "varrow/endpoint/default_relays.h"
#include "varrow/endpoint/presets.h"

namespace varrow::endpoint {
namespace {

using socket::transports::ip::Config;

// A wrong index or a relay entry at that place throws, which fails the test. The reference points
// into the builder's list and is good only until the builder is changed or consumed.
const IpTransportEntry& ip_entry(const Builder& b, std::size_t i) {
  return std::get<IpTransportEntry>(b.options().transports.at(i));
}

// The pointers lead into the builder's own list, so fetch them anew after each operation on the
// builder.
std::vector<const RelayTransportEntry*> relay_entries(const Builder& b) {
  std::vector<const RelayTransportEntry*> out;
  for (const auto& e : b.options().transports)
    if (const auto* r = std::get_if<RelayTransportEntry>(&e)) out.push_back(r);
  return out;
}

// Sets or clears an environment variable for one test.
class ScopedEnv {
 public:
  // Changes the environment of the whole process, so no other thread should read or write it
  // meanwhile. An empty string sets an empty variable; null removes the variable, which is a
  // different case for the code under test.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change, because setenv may invalidate the pointer getenv
    // gave.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // A variable that was absent before is removed again rather than left empty.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Borrowed, not copied: the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BuilderTest, EmptyHasTheDocumentedDefaults) {
  auto b = Builder::empty();
  const auto& o = b.options();
  EXPECT_FALSE(o.secret_key);
  EXPECT_TRUE(o.alpn_protocols.empty());
  EXPECT_TRUE(o.address_lookup.empty());
  EXPECT_FALSE(o.address_lookup_user_data);
  EXPECT_EQ(o.max_tls_tickets, 256u);
  EXPECT_EQ(o.crypto_provider, nullptr);
  EXPECT_FALSE(o.addr_filter);
  ASSERT_NE(o.path_selector, nullptr);
  // The option is held as the base type, so the cast is what proves which selector was chosen.
  EXPECT_NE(dynamic_cast<const socket::BiasedRttPathSelector*>(o.path_selector.get()), nullptr);
  EXPECT_TRUE(o.configured_addrs.empty());
  EXPECT_TRUE(o.net_report_https_probes);
  EXPECT_TRUE(o.net_report_captive_portal_check);
  EXPECT_EQ(o.portmapper_config, PortmapperConfig::Enabled);

  ASSERT_NE(o.transport_config, nullptr);
  const auto& q = *o.transport_config;
  // The intervals hang together: a path keep-alive every 5000 ms fits three times into the path
  // idle timeout of 15000 ms, and the connection's idle timeout of 30000 ms is twice that.
  // Changing one value alone may let quiet paths expire.
  EXPECT_EQ(q.keep_alive_interval, std::chrono::milliseconds(5000));
  EXPECT_EQ(q.path_idle_timeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(q.path_keep_alive_interval, std::chrono::milliseconds(5000));
  EXPECT_EQ(q.max_concurrent_multipath_paths, 8u);
  EXPECT_EQ(q.max_nat_traversal_candidates, 32u);
  EXPECT_TRUE(q.client_accepts_server_address_change);
  EXPECT_EQ(q.idle_timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(q.initial_rtt, std::chrono::milliseconds(333));

  ASSERT_EQ(o.transports.size(), 2u);
  const auto& v4 = ip_entry(b, 0);
  EXPECT_FALSE(v4.user_defined);
  // The text covers family, network, port and both flags in one comparison, so a change to the
  // debug format fails here too.
  EXPECT_EQ(v4.config.debug(),
            "V4 { ip_net: 0.0.0.0/0, port: 0, is_required: true, is_default: false }");
  const auto& v6 = ip_entry(b, 1);
  EXPECT_FALSE(v6.user_defined);
  EXPECT_EQ(v6.config.debug(),
            "V6 { ip_net: ::/0, scope_id: 0, port: 0, is_required: false, is_default: false }");
}

TEST(BuilderTest, SettersReplaceOneOptionEach) {
  // Passed on by copy, so the original is still there to compare with below.
  auto key = SecretKey::generate();
  auto b = Builder::empty()
               .secret_key(key)
               .alpns({"a/1", "b/2"})
               .max_tls_tickets(4)
               .user_data_for_address_lookup("hello")
               .configured_addrs({*SocketAddr::parse("192.0.2.1:7")})
               .net_report_switches(false, true)
               .portmapper_config(PortmapperConfig::Disabled);
  const auto& o = b.options();
  ASSERT_TRUE(o.secret_key);
  EXPECT_EQ(o.secret_key->public_key(), key.public_key());
  EXPECT_EQ(o.alpn_protocols, (std::vector<std::string>{"a/1", "b/2"}));
  EXPECT_EQ(o.max_tls_tickets, 4u);
  EXPECT_EQ(o.address_lookup_user_data, "hello");
  EXPECT_EQ(o.configured_addrs.size(), 1u);
  // The two switches were given different values, so swapped parameters would show.
  EXPECT_FALSE(o.net_report_https_probes);
  EXPECT_TRUE(o.net_report_captive_portal_check);
  EXPECT_EQ(o.portmapper_config, PortmapperConfig::Disabled);
}

TEST(BuilderTest, RelayModeReplacesTheOneRelayEntry) {
  // Disabled on a builder without relays changes nothing.
  auto b = Builder::empty().relay_mode(RelayMode::disabled());
  // The two built-in IP entries.
  EXPECT_EQ(b.options().transports.size(), 2u);

  RelayMap custom;
  auto url = *RelayUrl::parse("https://relay.test./");
  custom.insert(url, std::make_shared<const RelayConfig>(RelayConfig{url, 1234, std::nullopt}));

  // Ostrel adds a relay entry of its own; `relay_mode` then gives that entry the custom map
  // instead of appending a second. Two IP entries and one relay entry make the 3 expected below.
  b = Ostrel().apply(std::move(b)).relay_mode(RelayMode::custom(custom));
  auto relays = relay_entries(b);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_TRUE(relays[0]->user_defined);
  EXPECT_TRUE(relays[0]->map.same_map(custom));  // the caller's map itself, shared
  EXPECT_EQ(b.options().transports.size(), 3u);

  b = std::move(b).relay_mode(RelayMode::staging());
  // Fetched again, since the earlier pointers belong to the list as it was before the change.
  relays = relay_entries(b);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0]->map.size(), 2u);
  EXPECT_EQ(custom.size(), 1u);  // the replaced map is untouched

  b = std::move(b).relay_mode(RelayMode::disabled());
  EXPECT_TRUE(relay_entries(b).empty());
  EXPECT_EQ(b.options().transports.size(), 2u);
  // Disabling relays leaves the IP entries in place and in order.
  EXPECT_EQ(ip_entry(b, 0).config.is_v4(), true);
  EXPECT_EQ(ip_entry(b, 1).config.is_v4(), false);
}

struct AddrCase {
  const char* addr;
  BindAddrOptions opts;
  // Unset means the address is accepted.
  std::optional<InvalidSocketAddr> error;
};

TEST(BuilderTest, BindAddrWithOptsChecksPrefixLengths) {
  // Prefixes sit on both sides of each family's limit: 32 and 33 for IPv4, 128 and 129 for IPv6.
  // 255 is the largest value prefix_len can hold. The texts that must not parse lack a port, name
  // a host (nothing is resolved), or give an IPv6 address without brackets, where the port cannot
  // be told from the address.
  const AddrCase cases[] = {
      {"192.0.2.1:1", {true, std::nullopt, 32}, std::nullopt},
      {"192.0.2.1:1", {true, std::nullopt, 33}, InvalidSocketAddr::InvalidPrefixLength},
      {"[2001:db8::1]:1", {true, std::nullopt, 128}, std::nullopt},
      {"[2001:db8::1]:1", {true, std::nullopt, 129}, InvalidSocketAddr::InvalidPrefixLength},
      {"[2001:db8::1]:1", {true, true, 255}, InvalidSocketAddr::InvalidPrefixLength},
      {"192.0.2.1", {}, InvalidSocketAddr::AddrParse},
      {"relay.test:443", {}, InvalidSocketAddr::AddrParse},
      {"2001:db8::1:80", {}, InvalidSocketAddr::AddrParse},
      {"", {}, InvalidSocketAddr::AddrParse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // A fresh builder per case, so that a default address from one case cannot make the next a
    // duplicate.
    auto r = Builder::empty().bind_addr_with_opts(c.addr, c.opts);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().to_string();
      // Two built-in entries and the new one.
      EXPECT_EQ(r->options().transports.size(), 3u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), std::error_code(*c.error));
    }
  }
}

TEST(BuilderTest, BindAddrErrorTexts) {
  auto parse = Builder::empty().bind_addr_with_opts("nonsense", {});
  ASSERT_FALSE(parse);
  // Transparent: the parse error stands in its place.
  EXPECT_EQ(parse.error().to_string(), "invalid socket address syntax");
  // `to_string()` shows the parse error while `message()` gives the text of the code, so the
  // enumerator stays recognisable.
  EXPECT_EQ(parse.error().message(), "InvalidSocketAddr::AddrParse");

  // 40 is too long for IPv4 only; an IPv6 address would take it.
  auto prefix = Builder::empty().bind_addr_with_opts("192.0.2.1:1", {true, std::nullopt, 40});
  ASSERT_FALSE(prefix);
  EXPECT_EQ(prefix.error().to_string(), "Invalid IP prefix length");

  // Empty options mean prefix 0 with default_route unset, which makes both addresses IPv4
  // defaults; different ports do not help.
  auto dup = std::move(*Builder::empty().bind_addr_with_opts("192.0.2.1:1", {}))
                 .bind_addr_with_opts("192.0.2.2:2", {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "Only a single default address can be set per IP family");
}

TEST(BuilderTest, DefaultAddressesOnePerFamily) {
  // A default of each family, then a non-default IPv4 address: all accepted.
  auto b = Builder::empty().bind_addr_with_opts("127.0.0.1:0", {});
  ASSERT_TRUE(b);
  auto b2 = std::move(*b).bind_addr_with_opts("[::1]:0", {});
  ASSERT_TRUE(b2);
  // Prefix 8 with default_route unset makes this a non-default address, so the IPv4 default
  // already present does not matter.
  auto b3 = std::move(*b2).bind_addr_with_opts("10.0.0.1:9", {false, std::nullopt, 8});
  ASSERT_TRUE(b3) << b3.error().to_string();
  auto b4 = std::move(*b3).bind_addr_with_opts("10.0.0.2:9", {false, false, 0});
  ASSERT_TRUE(b4);
  // Two built-in entries and four added ones, which keep the order of the calls: indices 2 to 5.
  ASSERT_EQ(b4->options().transports.size(), 6u);

  const auto& v4 = ip_entry(*b4, 2);
  EXPECT_TRUE(v4.user_defined);
  EXPECT_TRUE(v4.config.is_default);
  EXPECT_TRUE(v4.config.is_required);
  const auto& v6 = ip_entry(*b4, 3);
  EXPECT_TRUE(v6.config.is_default);
  EXPECT_FALSE(v6.config.is_v4());
  const auto& net = ip_entry(*b4, 4);
  EXPECT_FALSE(net.config.is_default);
  EXPECT_FALSE(net.config.is_required);
  EXPECT_EQ(net.config.port, 9);
  EXPECT_EQ(net.config.ip_net.prefix, 8);
  EXPECT_FALSE(ip_entry(*b4, 5).config.is_default);  // default_route off wins over prefix 0

  // The built-in entries never count as defaults of their family; a second
  // user-defined default, even via default_route on, does.
  auto again = std::move(*b4).bind_addr_with_opts("127.0.0.2:0", {true, true, 24});
  // The failed call consumed the builder, so the references taken from `b4` above must not be used
  // from here on.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), std::error_code(InvalidSocketAddr::DuplicateDefaultAddr));
}

TEST(BuilderTest, BindAddrKeepsTheIpv6ScopeId) {
  // The number after the percent sign is the scope id, which link-local addresses need to name
  // their interface. Prefix 64 with default_route unset keeps the address from being a default.
  auto b = Builder::empty().bind_addr_with_opts("[fe80::1%3]:4433", {true, std::nullopt, 64});
  ASSERT_TRUE(b) << b.error().to_string();
  const auto& e = ip_entry(*b, 2);
  EXPECT_EQ(e.config.scope_id, 3u);
  EXPECT_EQ(e.config.port, 4433);
  EXPECT_FALSE(e.config.is_default);
}

TEST(PresetTest, MinimalSetsTheDefaultProviderOnly) {
  // Applied twice to show that a repeat adds nothing.
  auto b = Minimal().apply(Minimal().apply(Builder::empty()));
  EXPECT_NE(b.options().crypto_provider, nullptr);
  // Compares the priority rather than the pointer, so the test does not depend on both calls
  // giving the same object.
  EXPECT_EQ(b.options().crypto_provider->priority,
            tls::CryptoProvider::default_provider()->priority);
  EXPECT_EQ(b.options().transports.size(), 2u);
  EXPECT_TRUE(relay_entries(b).empty());
}

TEST(PresetTest, OstrelPicksProductionUnlessStagingIsForced) {
  {
    // Set but empty counts as not forced, the same as the unset variable further down.
    ScopedEnv env("VARROW_FORCE_STAGING_RELAYS", "");
    EXPECT_FALSE(force_staging_infra());
    auto b = Ostrel().apply(Builder::empty());
    EXPECT_NE(b.options().crypto_provider, nullptr);
    auto relays = relay_entries(b);
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays[0]->map.size(), 4u);
  }
  {
    ScopedEnv env("VARROW_FORCE_STAGING_RELAYS", nullptr);
    EXPECT_FALSE(force_staging_infra());
  }
  {
    // Not empty, yet not accepted either: the mere presence of a value does not force staging.
    ScopedEnv env("VARROW_FORCE_STAGING_RELAYS", "\xff\xfe");
    EXPECT_FALSE(force_staging_infra());
  }
  {
    ScopedEnv env("VARROW_FORCE_STAGING_RELAYS", "1");
    EXPECT_TRUE(force_staging_infra());
    // The variable is read while the preset is applied, so it has to be set before this line.
    auto b = Ostrel().apply(Builder::empty());
    auto relays = relay_entries(b);
    ASSERT_EQ(relays.size(), 1u);
    auto urls = relays[0]->map.urls();
    ASSERT_EQ(urls.size(), 2u);
    // The map lists its URLs in sorted order, which is why positions can be checked.
    EXPECT_EQ(urls[0], defaults::staging::default_eu_relay().url);
    EXPECT_EQ(urls[1], defaults::staging::default_na_east_relay().url);
  }
}

TEST(DefaultRelaysTest, BuiltInMapsAreOrderedFreshAndUseThePort) {
  auto prod = defaults::prod::default_relay_map();
  auto urls = prod.urls();
  ASSERT_EQ(urls.size(), 4u);
  EXPECT_TRUE(std::is_sorted(urls.begin(), urls.end()));
  for (const auto& c : prod.relays()) {
    EXPECT_EQ(c->quic_port, defaults::kDefaultRelayQuicPort);
    EXPECT_FALSE(c->access_token);
    EXPECT_EQ(c->url.scheme(), "https");
    // The final dot marks a fully qualified name, so a resolver does not try its search domains on
    // it.
    EXPECT_TRUE(c->url.host().ends_with(".")) << c->url.as_str();
  }
  EXPECT_EQ(defaults::prod::default_eu_relay().url.as_str(), "https://eu.relay.qiv-p2p.invalid./");
  EXPECT_EQ(defaults::staging::default_relay_map().size(), 2u);

  // A change to one map reaches no other.
  auto again = defaults::prod::default_relay_map();
  // Each call builds a map of its own. If they were shared, removing a relay below would leave 3
  // in `again`, and one endpoint's changes would reach another.
  EXPECT_FALSE(again.same_map(prod));
  prod.remove(urls[0]);
  EXPECT_EQ(again.size(), 4u);

  EXPECT_TRUE(defaults::prod::default_dns_origin_domain().ends_with("."));
  EXPECT_TRUE(defaults::staging::default_dns_origin_domain().ends_with("."));
  EXPECT_NE(defaults::prod::default_dns_origin_domain(),
            defaults::staging::default_dns_origin_domain());
}

TEST(DefaultRelaysTest, HostsAreSettingsOfTheEnvironment) {
  {
    ScopedEnv env("VARROW_RELAY_EU", "Relay-1.Example.org");
    // The host is lowercased and gets the final dot it lacked.
    EXPECT_EQ(defaults::prod::default_eu_relay().url.as_str(), "https://relay-1.example.org./");
    // The setting replaces one relay's host and does not add a fifth relay.
    EXPECT_EQ(defaults::prod::default_relay_map().size(), 4u);
  }
  {
    ScopedEnv env("VARROW_STAGING_DNS_ORIGIN", "zone.example.net.");
    // A name that already ends in a dot is not given a second one.
    EXPECT_EQ(defaults::staging::default_dns_origin_domain(), "zone.example.net.");
  }
  // A whole URL takes a relay's place, port and all (a stand-in's).
  {
    ScopedEnv env("VARROW_RELAY_NA_WEST", "https://127.0.0.1:4433/");
    EXPECT_EQ(defaults::prod::default_na_west_relay().url.as_str(), "https://127.0.0.1:4433/");
    // The port 4433 of the URL does not carry over to the QUIC port, which stays at the default.
    EXPECT_EQ(defaults::prod::default_na_west_relay().quic_port, defaults::kDefaultRelayQuicPort);
  }
  // Neither a host name nor an http(s) URL: the placeholder stays.
  for (const char* bad : {"ftp://x.test/", "https://", "a..b", "-a.test", "a b", "x.test:443", "\xff"}) {
    // A bare host with a port is refused although a whole URL may carry one: without a scheme the
    // text is read as a host name, where a colon is not allowed.
    SCOPED_TRACE(bad);
    ScopedEnv env("VARROW_RELAY_AP", bad);
    EXPECT_EQ(defaults::prod::default_ap_relay().url.as_str(),
              "https://ap.relay.qiv-p2p.invalid./");
  }
}

TEST(DefaultRelaysTest, HostNameRules) {
  EXPECT_TRUE(defaults::is_host_name("a"));
  // A hyphen inside a label, digits and one final dot are fine.
  EXPECT_TRUE(defaults::is_host_name("a-b.c1."));
  // DNS allows 63 characters in a label; this name and the next sit on either side of that limit.
  EXPECT_TRUE(defaults::is_host_name(std::string(63, 'a') + ".test"));
  EXPECT_FALSE(defaults::is_host_name(std::string(64, 'a') + ".test"));
  // A single label of 254 characters, over the label limit as well as the 253 allowed for a whole
  // name.
  EXPECT_FALSE(defaults::is_host_name(std::string(254, 'a')));
  EXPECT_FALSE(defaults::is_host_name(""));
  EXPECT_FALSE(defaults::is_host_name("."));
  // A hyphen may not end a label nor, in the next case, begin one, even where the name as a whole
  // starts and ends well.
  EXPECT_FALSE(defaults::is_host_name("a-.test"));
  EXPECT_FALSE(defaults::is_host_name("a.-b"));
  EXPECT_FALSE(defaults::is_host_name("a_b.test"));
}

TEST(RelayMapTest, CopiesShareAndDeepCopiesDoNot) {
  auto a = *RelayUrl::parse("https://a.test./");
  auto b = *RelayUrl::parse("https://b.test./");
  RelayMap map;
  // Copied while still empty: what is inserted through either handle afterwards shows up in both.
  auto shared = map;
  // `insert` returns the entry it replaced, so false means the URL was new.
  EXPECT_FALSE(map.insert(
      b, std::make_shared<const RelayConfig>(RelayConfig{b, std::nullopt, std::nullopt})));
  auto first = std::make_shared<const RelayConfig>(RelayConfig{a, 1, std::nullopt});
  EXPECT_FALSE(map.insert(a, first));
  auto old = shared.insert(a, std::make_shared<const RelayConfig>(RelayConfig{a, 2, std::nullopt}));
  ASSERT_TRUE(old);
  // Compares pointers: the replaced object itself comes back, though it went in through the other
  // handle.
  EXPECT_EQ(*old, first);
  // Sorted by URL; `b` was inserted first.
  EXPECT_EQ(map.urls(), (std::vector<RelayUrl>{a, b}));

  // Taken before the removal, so it keeps both entries, with port 2 from the replacement for `a`.
  auto copy = map.deep_copy();
  EXPECT_TRUE(map.remove(a));
  // The removal through `map` has already taken the entry from the shared contents, so there is
  // nothing left to remove.
  EXPECT_FALSE(shared.remove(a));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ((*copy.get(a))->quic_port, 2);
}

TEST(RelayMapTest, DebugHidesTheAccessToken) {
  RelayConfig c{*RelayUrl::parse("https://a.test./"), 7842, "s3cret"};
  // The text still tells that a token is set, which helps when reading logs, but not its value.
  EXPECT_EQ(c.debug(),
            "RelayConfig { url: https://a.test./, quic_port: Some(7842), access_token: "
            "Some(<redacted>) }");
}

}  // namespace
}  // namespace varrow::endpoint
