// The pass-through of a "port" route to a program on 127.0.0.1: a fresh
// TCP connection per request, the request rewritten for the program (its
// own target and Host, the visitor's Host as "x-forwarded-host", no
// "connection" or "upgrade", and no visitor pass among the cookies), and
// the program's answer streamed back.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "host/door/door.h"

namespace qiv_p2p_host::door {

Task<Response> pass_through(const Door& door, Request& request, std::uint16_t port, std::string_view rest,
                            std::optional<std::string_view> query);

}  // namespace qiv_p2p_host::door
