// Whether an address belongs to the house: this computer or the local
// network (the private IPv4 ranges, loopback, link-local, IPv6 unique
// local addresses; an IPv4-mapped IPv6 address only for the private
// ranges, since a mapped loopback or link-local address comes from a
// socket that did not see it as one). The node's away filter and the home
// door's standing of a direct visitor both go by it. Pure; any thread.
#pragma once

#include "varrow/addr/socket_addr.h"

namespace qiv_home::house {

bool in_house(const varrow::IpAddr& addr);

}  // namespace qiv_home::house
