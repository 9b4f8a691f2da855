// The records of the relay half of the transports: one relayed transmit
// (`RelaySendItem`), one received batch (`RelayRecvDatagram`), the datagram
// batch they carry, and the home relay status with the handle through
// which the relay actors write it (`HomeRelayWatch`), and the bounds shared
// by the relay queues' users (`StatelessRoom`, `ReceivedShares`).
//
// Plain values, except HomeRelayWatch, whose copies share one watchable
// value (safe from any thread), and the shared bounds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "support/async/watchable.h"
#include "support/error.h"
#include "varrow/addr/relay_url.h"
#include "varrow/key.h"
#include "varrow/socket/transports/relay/byte_pool.h"

namespace varrow::socket::transports {

// Consecutive datagrams of `segment_size` (the last may be shorter) when a
// segment size is given, else one datagram.
struct Datagrams {
  std::vector<std::uint8_t> contents;
  std::optional<std::uint16_t> segment_size;  // never 0
  std::optional<std::uint8_t> ecn;
  bool operator==(const Datagrams&) const = default;
};

// What a relayed transmit is to the send path: a connection's, or a
// stateless answer (a Retry), to a newcomer (a source that had spent
// nothing of its Retry share) or not.
enum class RelayTraffic : std::uint8_t { Connection, Stateless, StatelessNewcomer };

// The room stateless transmits (Retries) take on a transport's relay send
// path, from queued until written or dropped: at most `kInAll` of them
// together and `kPerRelay` through one relay (relays told apart by a hash
// of their URL, two that share one counting as one), and the last quarter
// of each only for newcomers' (a flood's sources are past their first
// Retry; a real client's is its first). The send path's queues hold at
// least twice as many, so the rest of them is always there for
// connections' packets, and however many Retries a flood draws, a
// connection's packet waits behind at most `kPerRelay` of them.
//
// Thread-safety: shared by the senders of any thread; a place is given back
// on whichever thread drops it.
class StatelessRoom : public std::enable_shared_from_this<StatelessRoom> {
 public:
  static constexpr std::size_t kInAll = 64;
  static constexpr std::size_t kPerRelay = 32;
  static constexpr std::size_t kRelaySlots = 16;

  // One stateless transmit's place; given back when dropped.
  class Place {
   public:
    Place(Place&& o) noexcept : room_(std::move(o.room_)), slot_(o.slot_) {}
    Place& operator=(Place&& o) noexcept;
    ~Place() { give_back(); }

   private:
    friend class StatelessRoom;
    Place(std::shared_ptr<StatelessRoom> room, std::size_t slot) : room_(std::move(room)), slot_(slot) {}
    void give_back();
    std::shared_ptr<StatelessRoom> room_;
    std::size_t slot_ = 0;
  };

  static std::shared_ptr<StatelessRoom> make() { return std::shared_ptr<StatelessRoom>(new StatelessRoom()); }
  // A place for a stateless transmit through `url`, none while its share
  // or the whole room is taken (all but the last quarter of them unless
  // it goes to a `newcomer`).
  std::optional<Place> take(const RelayUrl& url, bool newcomer);
  std::size_t taken() const { return in_all_.load(std::memory_order_relaxed); }

 private:
  StatelessRoom() = default;
  static bool take_one(std::atomic<std::size_t>& n, std::size_t bound);

  std::atomic<std::size_t> in_all_{0};
  std::array<std::atomic<std::size_t>, kRelaySlots> per_relay_{};
};

// The shares of the transport's receive queue, one per sending endpoint id:
// until half of `capacity` is queued every batch is let in; past that, a
// source already holding (capacity/2) / (sources holding) batches is refused,
// so a flood from a few ids fills no more than its part of the rest, and the
// last quarter only takes a batch from a source holding none, so the flood's
// ids, each holding some, never fill it and a real client's first Initial
// still gets in. Only sources with batches queued are kept, and never more
// than `capacity` batches together, so the table is bounded by the capacity
// however many ids a peer claims.
//
// Thread-safety: taken by the relay connections' readers, given back on
// whichever thread drops the batch.
class ReceivedShares : public std::enable_shared_from_this<ReceivedShares> {
 public:
  // One queued batch's place; given back when dropped.
  class Place {
   public:
    Place(Place&& o) noexcept : shares_(std::move(o.shares_)), src_(o.src_) {}
    Place& operator=(Place&& o) noexcept;
    ~Place() { give_back(); }

   private:
    friend class ReceivedShares;
    Place(std::shared_ptr<ReceivedShares> shares, const EndpointId& src) : shares_(std::move(shares)), src_(src) {}
    void give_back();
    std::shared_ptr<ReceivedShares> shares_;
    EndpointId src_;
  };

  static std::shared_ptr<ReceivedShares> make(std::size_t capacity) {
    return std::shared_ptr<ReceivedShares>(new ReceivedShares(capacity));
  }
  // A place for a batch from `src`; none when `src` is past its share.
  std::optional<Place> take(const EndpointId& src);
  std::size_t taken() const;
  std::size_t held(const EndpointId& src) const;
  std::size_t sources() const;
  // Batches refused so far.
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  explicit ReceivedShares(std::size_t capacity) : capacity_(capacity) {}

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<EndpointId, std::size_t> held_;  // only sources holding at least one
  std::size_t taken_ = 0;
  std::atomic<std::uint64_t> refused_{0};
};

// One relayed transmit for `dest` through `url`, already encoded as the
// SendDatagrams frame its relay connection writes (relay/frames.h makes
// them), so that the connection writes it as it is. A stateless one holds
// its place in the room it was let in by for as long as it lives.
struct RelaySendItem {
  EndpointId dest;
  RelayUrl url;
  relay::PooledBytes frame;
  std::optional<StatelessRoom::Place> stateless;
};

struct RelayRecvDatagram {
  RelayUrl url;
  EndpointId src;
  Datagrams datagrams;
  // Its source's place in the receive queue, held until the batch is used.
  std::optional<ReceivedShares::Place> share = std::nullopt;
  // "RelayRecvDatagram { url: .., src: .., datagrams: .. }"
  std::string debug() const;
};

// Why the last relay connection attempt failed; made only by `create`.
class RelayConnectionFailure {
 public:
  static std::shared_ptr<const RelayConnectionFailure> create(support::Error error,
                                                              std::optional<std::string> auth_denied_reason);
  const support::Error& error() const { return error_; }
  const std::optional<std::string>& auth_denied_reason() const { return auth_denied_reason_; }
  std::string debug() const;

 private:
  RelayConnectionFailure(support::Error e, std::optional<std::string> r)
      : error_(std::move(e)), auth_denied_reason_(std::move(r)) {}
  support::Error error_;
  std::optional<std::string> auth_denied_reason_;
};

struct RelayConnecting {
  bool operator==(const RelayConnecting&) const = default;
};
struct RelayConnected {
  bool operator==(const RelayConnected&) const = default;
};
struct RelayDisconnected {
  std::shared_ptr<const RelayConnectionFailure> last_failure;
  bool operator==(const RelayDisconnected&) const = default;  // the same shared failure
};
using RelayConnectionState = std::variant<RelayConnecting, RelayConnected, RelayDisconnected>;
// "Connecting", "Connected", "Disconnected { last_failure: .. }"
std::string debug(const RelayConnectionState& s);

struct RelayStatus {
  RelayUrl url;
  RelayConnectionState state;
  bool operator==(const RelayStatus&) const = default;
  std::string debug() const;  // "RelayStatus { url: .., state: .. }"
};

class HomeRelayWatch {
 public:
  HomeRelayWatch() = default;
  // Changes the state when the watched status is of `url`; an actor that is
  // no longer the home relay cannot overwrite the status.
  void set_status(const RelayUrl& url, RelayConnectionState state);
  void set_home(const RelayStatus& status);
  void clear();
  // A handle on the same status whose writes, and its copies', `stop_writes`
  // ends apart from the others'.
  HomeRelayWatch own_writer() const;
  // Every later write through this handle or a copy of it is ignored, and
  // none is under way once it returns. The relay transport's drop calls it:
  // its thread may outlive the endpoint's event loop, where the status's
  // watchers wait.
  void stop_writes();
  std::optional<RelayStatus> get() const { return inner_.get(); }
  support::async::Watcher<std::optional<RelayStatus>> watch() const { return inner_.watch(); }

 private:
  struct Gate {
    std::mutex mutex;
    bool open = true;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  support::async::Watchable<std::optional<RelayStatus>> inner_{std::nullopt};
};

}  // namespace varrow::socket::transports
