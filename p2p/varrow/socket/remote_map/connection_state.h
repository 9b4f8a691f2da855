// The remote state actor's record of one QUIC connection to its remote:
// the connection (held weakly), its path watcher's sending end, and the
// network path of every path registered on it.
//
// Thread-safety: owned by the actor and used on its task only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "varrow/socket/four_tuple.h"
#include "varrow/socket/path_connection.h"
#include "varrow/socket/remote_map/path_watcher.h"

namespace varrow::socket {

// The QUIC transport's stable identifier of one connection; never reused
// while the connection lives.
struct ConnId {
  std::uint64_t value = 0;
  auto operator<=>(const ConnId&) const = default;
  std::string debug() const { return fmt::format("ConnId({})", value); }
};

struct ConnectionState {
  WeakConnHandle handle;
  PathStateSender path_state;
  std::map<PathId, transports::FourTuple> path_id_map;
  bool had_direct_path = false;
};

}  // namespace varrow::socket

template <>
struct std::hash<varrow::socket::ConnId> {
  std::size_t operator()(const varrow::socket::ConnId& c) const noexcept { return std::hash<std::uint64_t>()(c.value); }
};

template <>
struct fmt::formatter<varrow::socket::ConnId> : fmt::formatter<std::string_view> {
  auto format(const varrow::socket::ConnId& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(std::to_string(c.value), ctx);
  }
};

namespace varrow::socket {
using ConnectionTable = std::unordered_map<ConnId, ConnectionState>;
}  // namespace varrow::socket
