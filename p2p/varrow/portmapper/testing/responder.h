// A NAT-PMP and PCP responder for tests, to run on a NAT's namespace:
// it answers public-address and UDP mapping requests on a socket the test
// bound (the NAT's inside address, port 5351) with the NAT's outside
// address, grants the asked port, and tells the test of every mapping so it
// can open the way (an nftables DNAT rule).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

namespace varrow::portmapper::testing {

struct Grant {
  boost::asio::ip::address_v4 internal_ip;
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;
  std::uint32_t lifetime = 0;  // 0: the mapping was deleted
  bool pcp = false;            // asked by PCP, else NAT-PMP
};

struct ResponderOptions {
  boost::asio::ip::address_v4 external_ip;
  bool answer_pcp = true;
  bool answer_nat_pmp = true;
  std::function<void(const Grant&)> on_grant;
};

// Serves on `socket` until the executor stops or the socket closes.
void serve_port_mapping(const boost::asio::any_io_executor& ex, boost::asio::ip::udp::socket socket,
                        std::shared_ptr<const ResponderOptions> options);

}  // namespace varrow::portmapper::testing
