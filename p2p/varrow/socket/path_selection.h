// Path selection: which of the network paths to a remote endpoint carries
// its traffic. `BiasedRttPathSelector` ranks every path of every connection
// by transport class first (direct paths before relays) and then by
// round-trip time plus a per-kind bias (IPv6 is favoured by 3 ms), and
// switches away from the current path only for a path of a better class or
// one at least 5 ms faster after biases, so that paths do not flap.
//
// Thread-safety: a selector is immutable after construction and shared by
// every remote state actor of an endpoint; a selection context borrows one
// actor's state for one call on that actor's task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "varrow/socket/four_tuple.h"
#include "varrow/socket/remote_map/connection_state.h"

namespace varrow::socket {

using Nanos128 = __int128;

// A path of a lower type always wins over a path of a higher type.
enum class TransportType : std::uint8_t { Primary = 0, Backup = 1 };
std::string_view to_string(TransportType t);

struct TransportBias {
  TransportType transport_type = TransportType::Primary;
  // Added to a path's round-trip time before comparison; negative favours the kind.
  Nanos128 rtt_bias = 0;
  std::string debug() const;
};

// A candidate path: the connection is held for as long as the item lives.
struct PathSelectionData {
  const transports::FourTuple& network_path;
  ConnHandle conn;
  PathId path_id;
};

// What a selector sees: the remote's connections and its selected path.
class PathSelectionContext {
 public:
  PathSelectionContext(const ConnectionTable& connections, const std::optional<transports::FourTuple>& current_path)
      : connections_(connections), current_path_(current_path) {}

  const std::optional<transports::FourTuple>& current_path() const { return current_path_; }
  // Calls f(PathSelectionData) for every registered path of every live
  // connection; connections that are gone are skipped.
  template <class F>
  void for_each_path(F&& f) const {
    for (const auto& [id, state] : connections_) {
      auto conn = state.handle.lock();
      if (!conn) continue;
      for (const auto& [path_id, network_path] : state.path_id_map) f(PathSelectionData{network_path, conn, path_id});
    }
  }

 private:
  const ConnectionTable& connections_;
  const std::optional<transports::FourTuple>& current_path_;
};

// The result of a choice: at most one network path; empty means no change.
class PathSelection {
 public:
  // Keeps the first path set; a second one is logged and ignored.
  void set(const transports::FourTuple& path);
  const std::optional<transports::FourTuple>& path() const { return path_; }
  bool empty() const { return !path_; }

 private:
  std::optional<transports::FourTuple> path_;
};

class PathSelector {
 public:
  virtual ~PathSelector() = default;
  virtual std::string debug() const = 0;
  virtual PathSelection select(const PathSelectionContext& context) const = 0;
};

inline constexpr std::chrono::nanoseconds kIpv6RttBias = std::chrono::milliseconds(-3);
// How much faster, after biases, a path of the current path's class must be.
inline constexpr std::chrono::nanoseconds kSwitchMargin = std::chrono::milliseconds(5);

class BiasedRttPathSelector final : public PathSelector {
 public:
  // IPv4 and IPv6 primary (IPv6 with -3 ms), relays backup; a kind without
  // an entry (every custom transport) counts as primary without bias.
  BiasedRttPathSelector();

  std::string debug() const override;
  PathSelection select(const PathSelectionContext& context) const override;
  const TransportBias& bias_of(const transports::AddrKind& kind) const;

 private:
  std::shared_ptr<const std::unordered_map<transports::AddrKind, TransportBias>> biases_;
};

}  // namespace varrow::socket
