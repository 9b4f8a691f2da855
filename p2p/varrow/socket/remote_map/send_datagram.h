// Sending a remote's QUIC datagrams on real paths. The QUIC transport
// addresses a remote by its endpoint-id mapped address; its remote state
// actor picks the paths (the selected one, or every known address while
// none is selected) and sends the datagram on them in a small set of send
// tasks, so that its loop never waits for the network. At most 16 send
// tasks run at once, each for at most 3 s.
//
// Thread-safety: everything here runs on the endpoint's strand, inside the
// remote state actor that owns the send-task set. Transmit contents are
// immutable and shared between targets.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/small_vec.h"
#include "varrow/socket/four_tuple.h"
#include "varrow/socket/remote_map/holepunch.h"
#include "varrow/socket/remote_map/path_state.h"
#include "varrow/socket/transports/transports.h"

namespace varrow::socket {

inline constexpr std::size_t kMaxSendTasks = 16;
inline constexpr std::chrono::seconds kSendTaskTimeout{3};

// One outgoing QUIC transmit owned by a message: copies share the contents.
struct OwnedTransmit {
  std::shared_ptr<const std::vector<std::uint8_t>> contents;
  std::optional<std::uint8_t> ecn;
  std::optional<std::size_t> segment_size;

  static OwnedTransmit copy_of(const transports::Transmit& t);
  transports::Transmit view() const;
};

using SendTargets = support::SmallVec<transports::FourTuple, 8>;

// The paths a datagram goes out on: the selected path alone; else every
// address in `remote_paths` except the endpoint's own direct addresses
// (`own_addrs`). Empty when there is nowhere to send (logged).
SendTargets datagram_targets(const std::optional<transports::FourTuple>& selected_path,
                             const RemotePathState& remote_paths, const CandidateSet& own_addrs);

// Handshake packets (QUIC long headers) of a new connection follow the
// selected path like every datagram. But the selected path stays for its
// idle time after it died, for the connections that live on it; a new
// connection would only ever try the dead path. So the first datagrams of
// a handshake sent there are held, and when `wait` (see `wait_for`) passes
// without an answer, the actor sends the held copies on every other known
// path, and the rest of that handshake follows them there, as it does
// before any path is selected; a resend of the handshake after `wait` does
// the same. An answer shows as a packet with the same source id and a new
// destination id (the server's id in place of the one the client made up,
// or a Retry's): the held copies are dropped then, and the packets with
// the new ids are not held, so a handshake answered in time costs nothing
// on the other paths; they too go everywhere once sent again after
// `wait`. At most 32 handshakes are watched, each for at most 30 s, with
// at most 4 datagrams and 16 KiB held for each.
class HandshakeWatch {
 public:
  static constexpr std::size_t kMaxWatched = 32;
  static constexpr std::chrono::seconds kForgetAfter{30};
  static constexpr std::size_t kMaxHeld = 4;
  static constexpr std::size_t kMaxHeldBytes = 16 * 1024;
  // What a server takes to answer a handshake beyond the round trip: its
  // share of the key exchange and a loaded machine's delays.
  static constexpr std::chrono::milliseconds kAnswerTime{200};
  static constexpr std::chrono::seconds kMostWait{1};

  // How long a handshake may go unanswered on a path whose round trip is
  // `rtt`: that and the server's answer time, a second at most, and a
  // second while the round trip is unknown.
  static std::chrono::nanoseconds wait_for(std::optional<std::chrono::nanoseconds> rtt);

  struct Held {
    transports::TransportsSender sender;
    OwnedTransmit transmit;
  };

  // `transmit` goes out on the selected path: whether it should go on
  // every known path as well. `wait` is asked only for handshake packets.
  bool on_send(const transports::TransportsSender& sender, const OwnedTransmit& transmit,
               Instant now, const std::function<std::chrono::nanoseconds()>& wait);
  // When the earliest held handshake falls due; none while nothing is held.
  std::optional<Instant> next_due() const;
  // The held copies of the handshakes whose wait has passed unanswered;
  // those handshakes go on every known path from now on.
  std::vector<Held> take_due(Instant now);
  std::size_t watched() const { return entries_.size(); }
  std::size_t held() const;

 private:
  struct Entry {
    std::vector<std::uint8_t> dcid, scid;
    Instant first;
    Instant due;
    bool spread = false;
    bool answered = false;
    std::size_t held_bytes = 0;
    std::vector<Held> held;
  };
  std::vector<Entry> entries_;
};

// One target: waits while the transports cannot take the datagram yet.
// Errors: "failed to send datagram to <path>" with the transport's error
// as its cause.
boost::asio::awaitable<support::Status> send_datagram(transports::TransportsSender sender,
                                                      OwnedTransmit transmit,
                                                      transports::FourTuple target);

// Every target at once; a failure is logged for its target only.
boost::asio::awaitable<void> send_datagram_to_targets(transports::TransportsSender sender,
                                                      OwnedTransmit transmit, SendTargets targets);

// The bounded set of running send tasks of one actor. Dropping the set
// abandons the tasks that still run. `on_done` runs (on the strand) each
// time a task ends, so that the owner can look at the set again.
class SendTasks {
 public:
  SendTasks(boost::asio::any_io_executor strand, std::function<void()> on_done);
  SendTasks(const SendTasks&) = delete;
  SendTasks& operator=(const SendTasks&) = delete;
  ~SendTasks();

  // Starts a task sending to `targets` under the 3 s limit; false (and
  // nothing sent) when 16 tasks are running.
  bool try_spawn(transports::TransportsSender sender, OwnedTransmit transmit, SendTargets targets);
  // Forgets one ended task; false when none has ended since the last call.
  bool take_finished();
  std::size_t running() const;
  bool empty() const;
  // "SendTasks { running: 2, finished: 0 }"
  std::string debug() const;

  struct Shared;

 private:
  boost::asio::any_io_executor strand_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace varrow::socket
