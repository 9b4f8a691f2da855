// Stand-ins for what a relay server answers the network report, for tests:
// the HTTPS latency probe ("/ping"), the captive portal check
// ("/generate_204" with its challenge and response headers) and QUIC
// address discovery (a QUIC server whose path layer reports each client's
// observed address).
//
// Each serve function takes an executor and a socket the caller bound (in
// whatever network namespace it chose) and serves on it until the executor
// stops; they are meant to join the test relay program as they are.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "support/error.h"
#include "varrow/quic/endpoint.h"
#include "varrow/socket/transports/relay/testing/test_ca.h"

namespace varrow::net_report::testing {

// Certificates come from the test certificate authority beside the test
// relay (relay/testing/test_ca.h).
using Certificate = socket::transports::relay::testing::IssuedCertificate;

struct HttpAnswers {
  unsigned ping_status = 200;        // the answer to GET /ping
  std::chrono::milliseconds ping_delay{0};  // waited before it
  std::size_t ping_body = 2;         // bytes of body
  unsigned portal_status = 204;      // the answer to GET /generate_204
  bool echo_challenge = true;        // send "X-Varrow-Response: response {challenge}"
};

// Serves HTTP/1.1 on `acceptor`, with TLS when `tls` is given: GET /ping
// and GET /generate_204 as `answers` say, 404 for anything else.
void serve_http(const boost::asio::any_io_executor& ex, boost::asio::ip::tcp::acceptor acceptor,
                std::shared_ptr<boost::asio::ssl::context> tls, std::shared_ptr<const HttpAnswers> answers);

// A TLS server context presenting `leaf`.
std::shared_ptr<boost::asio::ssl::context> server_tls(const Certificate& leaf);

// Binds a QUIC endpoint on `addr` that accepts address discovery
// connections (presenting `leaf`) and keeps them until they close.
support::Result<std::shared_ptr<quic::Endpoint>> serve_qad(const boost::asio::any_io_executor& ex,
                                                          const boost::asio::ip::udp::endpoint& addr,
                                                          const Certificate& leaf);

}  // namespace varrow::net_report::testing
