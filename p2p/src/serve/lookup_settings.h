// The address lookup settings of the environment, beside the relay
// settings: where the node finds other devices by id and publishes itself.
//
//   QIV_P2P_DNS_SERVER   name servers of the endpoint's DNS resolver, comma
//                        separated socket addresses ("127.0.0.1:5353");
//                        unset: the system's.
//   QIV_P2P_DNS_ORIGIN   the DNS zone holding the devices' endpoint info
//                        records; unset: the default infrastructure's.
//   QIV_P2P_PKARR_RELAY  the signed-record relay the node publishes to and
//                        resolves from (an http or https URL); unset: the
//                        default infrastructure's.
//
// Read afresh on every call; safe from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "varrow/addr/relay_url.h"
#include "varrow/addr/socket_addr.h"
#include "varrow/endpoint/builder.h"

namespace qiv_p2p::serve {

// Errors: the first entry that is not a socket address.
support::Result<std::vector<varrow::SocketAddr>> dns_servers();
// Errors: a value that is not a host name.
support::Result<std::optional<std::string>> dns_origin();
// Errors: a value that is not an http or https URL.
support::Result<std::optional<varrow::RelayUrl>> pkarr_relay();

// `builder` with the lookups in force: when an origin or a relay is set,
// its address lookups become the default infrastructure's three with those
// in place of the defaults. Call it right after the default preset, before
// anything that clears the lookups. Errors: a setting that does not parse,
// with the variable's name.
support::Result<varrow::endpoint::Builder> with_lookup_settings(varrow::endpoint::Builder builder);
// `builder` with a DNS resolver on `executor` that asks the name servers
// of QIV_P2P_DNS_SERVER; unchanged when that is unset. Errors: as above.
support::Result<varrow::endpoint::Builder> with_dns_servers(varrow::endpoint::Builder builder,
                                                            boost::asio::any_io_executor executor);

}  // namespace qiv_p2p::serve
