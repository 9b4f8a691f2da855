// Port mapping: asks the router for a UDP mapping of the endpoint's local
// port, by PCP (ours), NAT-PMP (libnatpmp) and UPnP (miniupnpc) in that
// order, keeps the mapping renewed at half its lifetime, and publishes the
// external address as a watchable value. A disabled client never maps and
// its value never changes.
//
// Thread-safety: a Client is a shared handle; its operations may be called
// from any thread (they hand the work to the client's strand). The blocking
// libraries run on a thread of the client's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "support/async/watchable.h"
#include "support/metrics.h"

namespace varrow::portmapper {

using ExternalAddr = boost::asio::ip::udp::endpoint;  // IPv4

enum class Protocol : std::uint8_t { Pcp, NatPmp, Upnp };
std::string_view to_string(Protocol p);

struct Config {
  bool enabled = true;
  bool enable_upnp = true;
  bool enable_pcp = true;
  bool enable_nat_pmp = true;
  std::chrono::seconds lifetime{7200};  // asked of the router
};

struct Metrics {
  support::metrics::Counter attempts;           // mapping attempts started
  support::metrics::Counter mapped_pcp;         // mappings granted, by protocol
  support::metrics::Counter mapped_nat_pmp;
  support::metrics::Counter mapped_upnp;
  support::metrics::Counter failures;           // attempts that found no way
  support::metrics::Counter external_changed;   // changes of the external address
};

class Client {
 public:
  // A client that never maps.
  Client();
  // Enabled: a client probing the protocols the config allows, and its
  // metrics; disabled: an inert client and no metrics.
  static std::pair<Client, std::shared_ptr<Metrics>> create(const boost::asio::any_io_executor& ex, Config config);

  bool is_active() const;
  // The local UDP port to map; a change releases the old mapping.
  void update_local_port(std::uint16_t port);
  // Asks for a mapping unless a fresh one exists; returns at once.
  void procure_mapping();
  // Releases the mapping and forgets the external address.
  void deactivate();

  std::optional<ExternalAddr> external_address() const;
  support::async::Watcher<std::optional<ExternalAddr>> watch_external_address() const;
  // Which protocol gave the current mapping.
  std::optional<Protocol> mapped_by() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  support::async::Watchable<std::optional<ExternalAddr>> inert_;
};

}  // namespace varrow::portmapper
