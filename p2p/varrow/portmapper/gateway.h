// The IPv4 default gateway of the calling thread's network namespace.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

namespace varrow::portmapper {

// From the text of /proc/net/route: the gateway of the first default route.
std::optional<boost::asio::ip::address_v4> parse_default_gateway(std::string_view route_table);
std::optional<boost::asio::ip::address_v4> default_gateway();

}  // namespace varrow::portmapper
