// The transport set as the QUIC endpoint's datagram socket: receive passes
// over every transport (each woken when one of its sockets is readable) and
// sends routed by network path through the transports' sender. Sending
// never makes QUIC wait or fail: what cannot go out is dropped and logged.
// Mapped destinations (endpoint ids, relay and custom paths) are the peer
// socket's to translate before they get here.
//
// Threading: runs on the endpoint's strand (the executor given to `create`).
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "varrow/quic/datagram_socket.h"
#include "varrow/socket/transports/transports.h"

namespace varrow::socket::transports {

std::unique_ptr<quic::DatagramSocket> make_quic_socket(boost::asio::any_io_executor ex,
                                                        std::shared_ptr<Transports> transports);

}  // namespace varrow::socket::transports
