// What one remote state actor knows about where its remote endpoint might
// be reached: every transport address reported for it (by resolve requests,
// address lookup services, or paths that opened), who reported it and when,
// and whether a path to it is open, was open, failed or was never tried.
// It answers resolve requests that wait for a first address, and prunes
// itself so that it cannot grow without bound.
//
// Thread-safety: owned by its actor and used on the actor's task only; the
// counters it updates are atomic.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "support/async/oneshot.h"
#include "varrow/address_lookup/services.h"
#include "varrow/socket/four_tuple.h"
#include "varrow/socket/metrics.h"

namespace varrow::socket {

using Instant = std::chrono::steady_clock::time_point;
using Clock = std::function<Instant()>;

// Who reported an address.
struct Source {
  enum class Kind : std::uint8_t { Resolve, Lookup, PathOpened };
  Kind kind;
  std::string name;  // the service's provenance, for Lookup only

  static Source resolve() { return {Kind::Resolve, {}}; }
  static Source lookup(std::string_view service) { return {Kind::Lookup, std::string(service)}; }
  static Source path_opened() { return {Kind::PathOpened, {}}; }
  bool operator==(const Source&) const = default;
};

struct SourceHash {
  std::size_t operator()(const Source& s) const noexcept {
    return std::hash<std::string>()(s.name) * 3 + static_cast<std::size_t>(s.kind);
  }
};

struct PathStateStatus {
  enum class Kind : std::uint8_t {
    Untried,   // never tried
    Open,      // a path to it is open on some connection
    Inactive,  // was open; the last path to it went away at `since`
    Unusable,  // a path to it went away without it ever having been open
  };
  Kind kind = Kind::Untried;
  Instant since{};  // Inactive only
};

struct PathState {
  std::unordered_map<Source, Instant, SourceHash> sources;  // latest report of each source
  PathStateStatus status;
};

// The answer to a resolve request: success once an address is known.
using ResolveReply = std::expected<void, address_lookup::AddressLookupFailed>;
using ResolveReplySender = support::async::OneshotSender<ResolveReply>;

// Pruning starts at this many entries and keeps this many unusable ones
// when nothing else is left; at most kPruneInactive inactive entries go per pass.
inline constexpr std::size_t kMaxPaths = 30;
inline constexpr std::size_t kPruneInactive = 10;

class RemotePathState {
 public:
  explicit RemotePathState(std::shared_ptr<SocketMetrics> metrics, Clock clock = &std::chrono::steady_clock::now)
      : metrics_(std::move(metrics)), clock_(std::move(clock)) {}

  // Records addresses reported by `source`; answers waiting resolve
  // requests when these are the first addresses.
  void insert_multiple(const std::vector<transports::Addr>& addrs, const Source& source);
  // A path to `addr` was registered.
  void opened_path(const transports::Addr& addr);
  // The last path with remote address `addr` on a connection went away.
  void abandoned_path(const transports::Addr& addr);
  // Answers and empties the queue of waiting resolve requests: success
  // whenever an address is known, else `result` (success becomes NoResults).
  void emit_pending_resolve_requests(const ResolveReply& result);
  void add_pending_resolve_request(ResolveReplySender reply) { pending_resolve_requests_.push_back(std::move(reply)); }
  void prune_paths();

  const std::unordered_map<transports::Addr, PathState>& paths() const { return paths_; }
  bool has_pending_resolve_requests() const { return !pending_resolve_requests_.empty(); }

 private:
  support::metrics::Counter& added_counter(const transports::Addr& addr) const;
  support::metrics::Counter& removed_counter(const transports::Addr& addr) const;

  std::deque<ResolveReplySender> pending_resolve_requests_;
  std::unordered_map<transports::Addr, PathState> paths_;
  std::shared_ptr<SocketMetrics> metrics_;
  Clock clock_;
};

// A transport address of the remote `remote` as the socket names it: a
// relay URL is paired with the remote's id; IPv4-mapped addresses become IPv4.
transports::Addr to_transports_addr(const TransportAddr& addr, const EndpointId& remote);

// One output of the remote's address lookup stream (none: its end) fed
// into `state`. Returns whether the lookup goes on; false means the lookup
// ended and its stream is to be released.
bool handle_address_lookup_item(RemotePathState& state, const EndpointId& remote,
                                const std::optional<address_lookup::LookupOutput>& output);

}  // namespace varrow::socket
