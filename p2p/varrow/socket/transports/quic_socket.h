// The transport set as the QUIC endpoint's datagram socket: receive passes
// over every transport (each woken when one of its sockets is readable) and
// sends routed by network path through the transports' sender. Sending
// never makes QUIC wait or fail: what cannot go out is dropped and logged.
// With the peer socket given, destinations are classified by the mapped
// address scheme: an endpoint-id mapped address goes to that remote's
// state actor (with a copy of the transports' sender), relay and custom
// mapped addresses to their transports, anything else to an IP socket;
// received batches pass through the peer socket, which gives relay and
// custom sources their mapped addresses, and nothing moves once it is
// closed. Without it (tests of the IP half) every destination is IP.
//
// Threading: runs on the endpoint's strand (the executor given to `create`).
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "varrow/quic/datagram_socket.h"
#include "varrow/socket/transports/transports.h"

namespace varrow::socket {
class Socket;
}

namespace varrow::socket::transports {

std::unique_ptr<quic::DatagramSocket> make_quic_socket(boost::asio::any_io_executor ex,
                                                        std::shared_ptr<Transports> transports,
                                                        std::shared_ptr<const Socket> sock = nullptr);

// The IP half alone over sockets of its own, one per address (each a
// required socket that serves every destination of its family, the first
// of a family before the others): what a QUIC endpoint without the peer
// socket runs on. Errors: a socket's bind error.
support::Result<std::unique_ptr<quic::DatagramSocket>> bind_quic_socket(
    boost::asio::any_io_executor ex, const std::vector<boost::asio::ip::udp::endpoint>& locals);

}  // namespace varrow::socket::transports
