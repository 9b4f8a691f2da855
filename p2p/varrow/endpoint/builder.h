// The endpoint builder: the options of an endpoint gathered before it
// exists, with their defaults (`Builder::empty`), the operations that change
// them, and `bind`, which consumes the builder and starts the endpoint.
//
// A builder is a plain value: each operation takes it by value (call it on
// a temporary or a moved builder) and hands it back changed, so options are
// set in a chain and nothing is shared until `bind`. The secret key it holds
// is wiped when the builder goes away.
//
// A relay entry (`relay_mode` with Default, Staging or a custom map) gives
// the endpoint a relay transport over that map; relays inserted into the
// endpoint later land in the same map. Without one the endpoint has an
// empty relay map of its own and no relay transport.
//
// Thread-safety: a builder belongs to one thread at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "support/error.h"
#include "varrow/address_lookup/address_lookup.h"
#include "varrow/address_lookup/endpoint_data.h"
#include "varrow/dns/resolver.h"
#include "varrow/endpoint/endpoint.h"
#include "varrow/endpoint/hooks.h"
#include "varrow/endpoint/relay_map.h"
#include "varrow/key.h"
#include "varrow/quic/config.h"
#include "varrow/socket/path_selection.h"
#include "varrow/socket/transports/ip.h"
#include "varrow/socket/transports/relay/client.h"
#include "varrow/tls/tls_config.h"

namespace varrow::endpoint {

// The error of `bind_addr_with_opts`.
enum class InvalidSocketAddr {
  AddrParse = 1,         // "InvalidSocketAddr::AddrParse" (transparent: shows the parse error)
  InvalidPrefixLength,   // "Invalid IP prefix length"
  DuplicateDefaultAddr,  // "Only a single default address can be set per IP family"
};
const std::error_category& invalid_socket_addr_category();
inline std::error_code make_error_code(InvalidSocketAddr e) {
  return {static_cast<int>(e), invalid_socket_addr_category()};
}

// One transport configuration of the builder.
struct IpTransportEntry {
  socket::transports::ip::Config config;
  bool user_defined = false;
};
struct RelayTransportEntry {
  RelayMap map;
  bool user_defined = false;
};
using TransportEntry = std::variant<IpTransportEntry, RelayTransportEntry>;

struct RelayMode {
  enum class Kind : std::uint8_t { Disabled, Default, Staging, Custom };
  Kind kind = Kind::Disabled;
  std::optional<RelayMap> custom_map;  // set for Custom only

  static RelayMode disabled() { return {Kind::Disabled, std::nullopt}; }
  static RelayMode default_relays() { return {Kind::Default, std::nullopt}; }
  static RelayMode staging() { return {Kind::Staging, std::nullopt}; }
  static RelayMode custom(RelayMap map) { return {Kind::Custom, std::move(map)}; }
};

struct BindAddrOptions {
  bool is_required = true;
  // On: a default address of its family; off: not; unset: default exactly
  // when prefix_len is 0.
  std::optional<bool> default_route;
  std::uint8_t prefix_len = 0;
};

enum class PortmapperConfig : std::uint8_t { Enabled, Disabled };

// Everything a builder holds; read-only outside the builder.
struct BuilderOptions {
  std::optional<SecretKey> secret_key;  // absent: bind draws a new one
  std::vector<std::string> alpn_protocols;
  std::shared_ptr<const quic::QuicTransportConfig> transport_config;
  std::vector<address_lookup::DynAddressLookupBuilder> address_lookup;
  std::optional<std::string> address_lookup_user_data;
  std::vector<TransportEntry> transports;
  std::size_t max_tls_tickets = 256;
  std::shared_ptr<const tls::CryptoProvider> crypto_provider;  // null: set by a preset
  std::optional<address_lookup::AddrFilter> addr_filter;
  std::shared_ptr<const socket::PathSelector> path_selector;
  std::set<SocketAddr> configured_addrs;
  // Roots for TLS to relays and the endpoint's other HTTPS clients; none:
  // the system's roots only.
  std::optional<socket::transports::relay::CaRootsConfig> ca_roots_config;
  // An HTTP proxy relay connections go through.
  std::optional<std::string> proxy_url;
  // None: bind makes one with the system's name servers.
  std::shared_ptr<dns::DnsResolver> dns_resolver;
  // Handed unchanged to the network report: HTTPS latency probes, and the
  // captive-portal check of its report generator.
  bool net_report_https_probes = true;
  bool net_report_captive_portal_check = true;
  PortmapperConfig portmapper_config = PortmapperConfig::Enabled;
  socket::EndpointHooksList hooks;
};

class Builder {
 public:
  // The defaults: no key, no protocols, the endpoint's QUIC settings, no
  // address lookup, two built-in IP entries (0.0.0.0/0 port 0, required;
  // [::]/0 port 0, not required; neither default nor user-defined), 256
  // TLS tickets, no crypto provider, the biased-RTT path selector, port
  // mapping and both network report switches on.
  static Builder empty();

  Builder(Builder&&) noexcept = default;
  Builder& operator=(Builder&&) noexcept = default;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Builder secret_key(SecretKey key) &&;
  Builder alpns(std::vector<std::string> protocols) &&;
  Builder transport_config(quic::QuicTransportConfig config) &&;
  Builder address_lookup(address_lookup::DynAddressLookupBuilder builder) &&;  // appends
  Builder clear_address_lookup() &&;
  Builder user_data_for_address_lookup(std::optional<std::string> user_data) &&;
  Builder max_tls_tickets(std::size_t n) &&;
  Builder crypto_provider(std::shared_ptr<const tls::CryptoProvider> provider) &&;
  Builder addr_filter(address_lookup::AddrFilter filter) &&;
  Builder path_selector(std::shared_ptr<const socket::PathSelector> selector) &&;  // REQUIRES: set
  Builder configured_addrs(std::set<SocketAddr> addrs) &&;
  Builder ca_roots_config(socket::transports::relay::CaRootsConfig roots) &&;
  Builder proxy_url(std::string url) &&;
  // Removes every IP entry: the endpoint then sends and receives through
  // its relays alone and binds no UDP port.
  Builder clear_ip_transports() &&;
  Builder dns_resolver(std::shared_ptr<dns::DnsResolver> resolver) &&;
  Builder net_report_switches(bool https_probes, bool captive_portal_check) &&;
  Builder portmapper_config(PortmapperConfig config) &&;
  Builder hooks(socket::EndpointHooksList hooks) &&;

  // Disabled removes every relay entry; otherwise the first relay entry
  // gets the mode's map (or one is appended), marked user-defined.
  Builder relay_mode(RelayMode mode) &&;
  // Adds a user-defined IP entry for `addr` ("1.2.3.4:5", "[::1]:5").
  // Errors: InvalidSocketAddr; the builder is consumed either way.
  support::Result<Builder> bind_addr_with_opts(std::string_view addr, BindAddrOptions options) &&;

  // Starts the endpoint on a strand of the awaiting coroutine's executor.
  // Errors: the BindError variants of the socket and of this step
  // (no crypto provider, TLS configuration, address lookup builders).
  boost::asio::awaitable<support::Result<Endpoint>> bind() &&;

  const BuilderOptions& options() const { return options_; }

 private:
  Builder() = default;
  BuilderOptions options_;
};

}  // namespace varrow::endpoint

template <>
struct std::is_error_code_enum<varrow::endpoint::InvalidSocketAddr> : std::true_type {};
