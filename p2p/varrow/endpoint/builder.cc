/*
 * Seeds the options of an endpoint and changes them step by step. An operation consumes the
 * builder it is called on, edits `options_` and moves the result out, so a chain must go on from
 * the returned value. IP and relay transports share one list of variants: `empty` puts two IP
 * entries there, `bind_addr_with_opts` appends more, and `relay_mode` keeps its own kind of entry
 * beside them. Only `bind_addr_with_opts` reports errors to the caller; a null path selector
 * aborts the process, and a missing crypto provider shows up no earlier than in `bind`.
 */
#include "varrow/endpoint/builder.h"

#include <cstdio>
#include <cstdlib>

#include "varrow/endpoint/default_relays.h"

namespace varrow::endpoint {
namespace {

class InvalidSocketAddrCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrow::endpoint::InvalidSocketAddr"; }
  std::string message(int code) const override {
    switch (static_cast<InvalidSocketAddr>(code)) {
      case InvalidSocketAddr::AddrParse:
        return "InvalidSocketAddr::AddrParse";
      case InvalidSocketAddr::InvalidPrefixLength:
        return "Invalid IP prefix length";
      case InvalidSocketAddr::DuplicateDefaultAddr:
        return "Only a single default address can be set per IP family";
    }
    // Reached for a number that is no enumerator, such as 0, which an error_code can carry since
    // it stores a plain int.
    return "unknown InvalidSocketAddr";
  }
};

// Prefix 0 covers the whole family and port 0 leaves the choice to the system. With both flags
// false, the entry never counts in the duplicate check of `bind_addr_with_opts`.
IpTransportEntry builtin_entry(IpAddr any, bool required) {
  socket::transports::ip::Config config;
  config.ip_net = {any, 0};
  config.port = 0;
  config.is_required = required;
  config.is_default = false;
  return IpTransportEntry{config, false};
}

}  // namespace

const std::error_category& invalid_socket_addr_category() {
  // error_code compares categories by address, so there must be one instance for the whole
  // process.
  static const InvalidSocketAddrCategory category;
  return category;
}

Builder Builder::empty() {
  Builder b;
  auto& o = b.options_;
  o.transport_config = std::make_shared<const quic::QuicTransportConfig>(
      quic::QuicTransportConfig::endpoint_default());
  o.transports.push_back(builtin_entry(IpAddr::v4({0, 0, 0, 0}), true));
  o.transports.push_back(builtin_entry(IpAddr::v6({}), false));
  o.path_selector = std::make_shared<const socket::BiasedRttPathSelector>();
  return b;
}

Builder Builder::secret_key(SecretKey key) && {
  options_.secret_key.emplace(std::move(key));
  return std::move(*this);
}

Builder Builder::alpns(std::vector<std::string> protocols) && {
  options_.alpn_protocols = std::move(protocols);
  return std::move(*this);
}

// Replaces the whole configuration: fields the caller left alone hold that object's own values,
// not those of `endpoint_default()` set in `empty`.
Builder Builder::transport_config(quic::QuicTransportConfig config) && {
  options_.transport_config = std::make_shared<const quic::QuicTransportConfig>(std::move(config));
  return std::move(*this);
}

// `bind` runs the builders in the order added here; the first that fails closes the endpoint and
// ends `bind` with its error.
Builder Builder::address_lookup(address_lookup::DynAddressLookupBuilder builder) && {
  options_.address_lookup.push_back(std::move(builder));
  return std::move(*this);
}

Builder Builder::clear_address_lookup() && {
  options_.address_lookup.clear();
  return std::move(*this);
}

Builder Builder::user_data_for_address_lookup(std::optional<std::string> user_data) && {
  options_.address_lookup_user_data = std::move(user_data);
  return std::move(*this);
}

Builder Builder::max_tls_tickets(std::size_t n) && {
  options_.max_tls_tickets = n;
  return std::move(*this);
}

// Null is accepted here, and `bind` then fails with InvalidCryptoProvider.
Builder Builder::crypto_provider(std::shared_ptr<const tls::CryptoProvider> provider) && {
  options_.crypto_provider = std::move(provider);
  return std::move(*this);
}

Builder Builder::addr_filter(address_lookup::AddrFilter filter) && {
  options_.addr_filter = std::move(filter);
  return std::move(*this);
}

Builder Builder::path_selector(std::shared_ptr<const socket::PathSelector> selector) && {
  // Stops at the faulty call, while the stack still shows who passed null.
  if (!selector) {
    std::fputs("Builder::path_selector: no selector given\n", stderr);
    std::abort();
  }
  options_.path_selector = std::move(selector);
  return std::move(*this);
}

Builder Builder::configured_addrs(std::set<SocketAddr> addrs) && {
  options_.configured_addrs = std::move(addrs);
  return std::move(*this);
}

Builder Builder::dns_resolver(std::shared_ptr<dns::DnsResolver> resolver) && {
  options_.dns_resolver = std::move(resolver);
  return std::move(*this);
}

Builder Builder::ca_roots_config(socket::transports::relay::CaRootsConfig roots) && {
  options_.ca_roots_config = std::move(roots);
  return std::move(*this);
}

Builder Builder::proxy_url(std::string url) && {
  options_.proxy_url = std::move(url);
  return std::move(*this);
}

// Takes built-in and user-defined entries alike, so order matters: clearing and then adding an
// address leaves that address alone, while adding first and clearing afterwards leaves none.
Builder Builder::clear_ip_transports() && {
  std::erase_if(options_.transports,
                [](const TransportEntry& e) { return std::holds_alternative<IpTransportEntry>(e); });
  return std::move(*this);
}

Builder Builder::net_report_switches(bool https_probes, bool captive_portal_check) && {
  options_.net_report_https_probes = https_probes;
  options_.net_report_captive_portal_check = captive_portal_check;
  return std::move(*this);
}

Builder Builder::portmapper_config(PortmapperConfig config) && {
  options_.portmapper_config = config;
  return std::move(*this);
}

Builder Builder::hooks(socket::EndpointHooksList hooks) && {
  options_.hooks = std::move(hooks);
  return std::move(*this);
}

Builder Builder::relay_mode(RelayMode mode) && {
  auto& t = options_.transports;
  if (mode.kind == RelayMode::Kind::Disabled) {
    std::erase_if(
        t, [](const TransportEntry& e) { return std::holds_alternative<RelayTransportEntry>(e); });
    return std::move(*this);
  }
  RelayMap map = [&] {
    switch (mode.kind) {
      case RelayMode::Kind::Default:
        return defaults::prod::default_relay_map();
      case RelayMode::Kind::Staging:
        return defaults::staging::default_relay_map();
      default:
        // Custom lands here, as Disabled has already returned. Copying a RelayMap shares its
        // contents, so the caller's later inserts reach the endpoint; a Custom mode without a map
        // gives an empty one.
        return mode.custom_map ? *mode.custom_map : RelayMap();
    }
  }();
  for (auto& e : t) {
    if (auto* relay = std::get_if<RelayTransportEntry>(&e)) {
      // Swaps the entry's map rather than editing it, so other holders of the former map see no
      // change. `map` is moved from here, hence the return straight after.
      relay->map = std::move(map);
      relay->user_defined = true;
      return std::move(*this);
    }
  }
  t.push_back(RelayTransportEntry{std::move(map), true});
  return std::move(*this);
}

support::Result<Builder> Builder::bind_addr_with_opts(std::string_view text,
                                                      BindAddrOptions opts) && {
  Builder self = std::move(*this);  // released on every error
  auto addr = SocketAddr::parse(text);
  if (!addr) {
    return support::fail(support::Error::transparent(
        InvalidSocketAddr::AddrParse, support::Error("invalid socket address syntax")));
  }
  // Unset with prefix 0 gives true, unset with 24 false; an explicit value wins, so on with 24 is
  // true and off with 0 is false.
  bool is_default = opts.default_route.value_or(opts.prefix_len == 0);
  if (is_default) {
    // Runs before the prefix check: a second IPv4 default with prefix 40 is reported as a
    // duplicate, not as a bad prefix.
    for (const auto& e : self.options_.transports) {
      const auto* ip = std::get_if<IpTransportEntry>(&e);
      if (ip && ip->user_defined && ip->config.is_default && ip->config.is_v4() == addr->is_v4())
        return support::fail(InvalidSocketAddr::DuplicateDefaultAddr);
    }
  }
  if (opts.prefix_len > (addr->is_v4() ? 32 : 128))
    return support::fail(InvalidSocketAddr::InvalidPrefixLength);

  socket::transports::ip::Config config;
  config.ip_net = {addr->ip(), opts.prefix_len};
  config.port = addr->port();
  config.scope_id = addr->is_v6() ? addr->scope_id() : 0;
  config.is_required = opts.is_required;
  config.is_default = is_default;
  // Appended behind the entries already there, so the first call after `empty` makes three.
  self.options_.transports.push_back(IpTransportEntry{config, true});
  return self;
}

}  // namespace varrow::endpoint
