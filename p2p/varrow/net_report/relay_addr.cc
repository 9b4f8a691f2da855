#include "varrow/net_report/relay_addr.h"

#include <iterator>

#include <fmt/format.h>

#include "support/async/timeout.h"
#include "support/log.h"
#include "varrow/dns/staggered.h"

namespace varrow::net_report {

namespace {

constexpr std::string_view kTarget = "varrow::net_report::dns";

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "GetRelayAddrError"; }
  std::string message(int c) const override {
    switch (static_cast<GetRelayAddrError>(c)) {
      case GetRelayAddrError::InvalidHostname: return "No valid hostname in the relay URL";
      case GetRelayAddrError::NoAddrFound: return "No suitable relay address found";
      case GetRelayAddrError::DnsLookup: return "DNS lookup failed";
      case GetRelayAddrError::UnsupportedRelay: return "Relay is not suitable";
      case GetRelayAddrError::UnsupportedHttps: return "HTTPS probes are not implemented";
      case GetRelayAddrError::MissingPort: return "No port available for this protocol";
    }
    return "unknown relay address error";
  }
};

support::Error no_addr_found(const RelayUrl& url, IpFamily family) {
  return support::Error(make_error_code(GetRelayAddrError::NoAddrFound),
                        fmt::format("No suitable relay address found for {} ({})", url,
                                    family == IpFamily::V4 ? "A" : "AAAA"));
}

}  // namespace

const std::error_category& get_relay_addr_category() {
  static const Category c;
  return c;
}

boost::asio::awaitable<support::Result<SocketAddr>> get_relay_addr(std::shared_ptr<dns::DnsResolver> resolver,
                                                                   const RelayConfig& relay, IpFamily family) {
  if (!relay.quic_port) co_return support::fail(GetRelayAddrError::MissingPort);
  const std::uint16_t port = *relay.quic_port == 0 ? kDefaultQadPort : *relay.quic_port;
  const auto& url = relay.url;
  if (url.host().empty()) co_return support::fail(GetRelayAddrError::InvalidHostname);
  if (auto ip = url.host_ip()) {
    if (ip->is_v4() != (family == IpFamily::V4)) co_return support::fail(no_addr_found(url, family));
    co_return SocketAddr(*ip, port);
  }
  std::string host(url.host());
  if (!resolver) {
    co_return support::fail(support::Error(make_error_code(GetRelayAddrError::DnsLookup))
                                .caused_by(support::Error("no DNS resolver was given to the network report")));
  }
  QIV_TRACE(kTarget, "Performing DNS {} lookup for relay addr hostname={}", family == IpFamily::V4 ? "A" : "AAAA",
            host);
  // One query per attempt for the host's addresses; the family is picked
  // from the answer.
  dns::Attempt<std::vector<IpAddr>> attempt = [resolver, host, family]() -> boost::asio::awaitable<support::Result<std::vector<IpAddr>>> {
    auto all = co_await support::async::timeout(kDnsAttemptTimeout, resolver->lookup_ipv4_ipv6(host));
    if (!all) co_return std::unexpected(std::move(all).error());
    std::vector<IpAddr> out;
    for (const auto& ip : *all) {
      if (ip.is_v4() == (family == IpFamily::V4)) out.push_back(ip);
    }
    co_return out;
  };
  auto found = co_await dns::staggered(std::move(attempt));
  if (!found) {
    co_return support::fail(
        support::Error(make_error_code(GetRelayAddrError::DnsLookup)).caused_by(std::move(found).error()));
  }
  for (const auto& ip : *found) {
    // The resolver answers in the asked family; anything else is passed over.
    if (ip.is_v4() == (family == IpFamily::V4)) co_return SocketAddr(ip, port);
  }
  co_return support::fail(no_addr_found(url, family));
}

}  // namespace varrow::net_report
