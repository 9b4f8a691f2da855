// The local page host's shared state (`Hall`): what the desktop
// application's pages reach on 127.0.0.1 (QIV_P2P_HOST_PORT, default
// 47321). One Hall lives as long as the node; the page listener, every page
// connection and the node's own tasks hold it by reference count.
//
// The host knows nothing of the node itself: the node installs two senders
// (talk actions, and control requests run as sessions) and a copy of its
// change signal, and hands over the guest hall's side (its page event
// broadcast, its view of guests and presses, ICE servers and guest actions)
// as callbacks. Until a piece is installed the routes that need it answer
// that it is not running.
//
// Thread-safety: every member may be used from any task at once. The
// installed senders and the waiting asks sit behind short blocking mutexes,
// held only to copy, replace, insert or remove one entry, never across a
// wait.
//
// The page side's locks, in the one order a task may hold them together
// (one held lock may be followed only by a later one of the list):
//   1. GuestHall's guest table (asynchronous; through GuestHall::Rooms)
//   2. GuestHall's key log (asynchronous; through GuestHall::Rooms, whose
//      `both` takes 1 then 2)
//   3. a guest visit's end reason (blocking), taken under 1 when a guest
//      that fell behind is cut
// and, with no other lock held, each alone:
//   - Ice's cache (asynchronous, held across a whole fetch of the TURN
//     service's list, so never under 1 or 2: a fetch would hold up every
//     guest),
//   - GuestHall's talker and the Hall's own lock (blocking, held only to
//     copy or swap a value: a sender before is dropped outside them, and
//     the GuestSide callbacks are called with none held).
// No lock of the list is held while a page or guest stream is written.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "host/guest_hall.h"
#include "support/async/broadcast.h"
#include "support/async/channel.h"
#include "support/async/oneshot.h"
#include "support/error.h"

namespace qiv_p2p::host {

template <class T>
using Task = boost::asio::awaitable<T>;

// Talk actions (TalkAction, Talker) are the guest hall's: both send them.

// A control session started for a page: the lines it writes (as JSON) and
// a way to answer its questions.
struct PageAsked {
  support::async::Receiver<nlohmann::json> events;
  support::async::Sender<nlohmann::json> answers;
};
using AskReply = support::Result<PageAsked>;
using AskAction = std::pair<nlohmann::json, support::async::OneshotSender<AskReply>>;
using Asker = support::async::Sender<AskAction>;

// The node's change signal (an empty notification).
using NodeChanges = support::async::Broadcast<std::monostate>;

// What the guest hall lends the pages. Any callback may be empty.
struct GuestSide {
  // Guest steps, presses and call signals for every "/events" stream.
  support::async::Broadcast<nlohmann::json> page_events{256};
  // The guests ({"answered","guest","pictures","ringing"} each) and the
  // calculator's key log, for the "now" event.
  std::function<Task<std::pair<nlohmann::json, nlohmann::json>>()> guests_now;
  // The ICE settings for a caller kind ("host", "device").
  std::function<Task<nlohmann::json>(std::string)> ice_for;
  // One page action of "/do".
  std::function<Task<support::Status>(const nlohmann::json&)> act;
  // Hands the guest hall the talker too.
  std::function<void(Talker)> set_talker;
};

class Hall {
 public:
  // `own_key` is this device's 32-byte endpoint key; `device_name` its name.
  Hall(std::string device_name, std::array<std::uint8_t, 32> own_key, GuestSide guests = {});

  const std::string device_name;
  const std::array<std::uint8_t, 32> own_key;
  // 64 lower-case hex of `own_key`: how this device signs its talk lines.
  const std::string own_key_text;
  GuestSide guests;

  // Stores the talk-action sender and the change signal, dropping the ones
  // before (the guest hall gets the talker too).
  void set_talker(Talker talker, NodeChanges changes);
  void set_asker(Asker asker);
  std::optional<Talker> talker();
  std::optional<NodeChanges> node_changes();
  std::optional<Asker> asker();

  // The waiting asks of pages (a "join" or "invite" that may ask the
  // pictures question): the answers sender under its ask number.
  void wait_ask(std::uint64_t number, support::async::Sender<nlohmann::json> answers);
  void end_ask(std::uint64_t number);
  std::optional<support::async::Sender<nlohmann::json>> waiting_ask(std::uint64_t number);
  // The next ask number of this run (1 first).
  std::uint64_t next_ask() { return next_ask_.fetch_add(1) + 1; }

  // Sends `request` to the talker and waits for its answer. Errors: "talks
  // aren't running" (no talker), "no answer" (the talker dropped it), the
  // action's own.
  Task<TalkReply> talk(nlohmann::json request);

  // The "now" event: {"calc","ev","guests","ice","me"}.
  Task<nlohmann::json> now();

 private:
  std::mutex lock_;
  std::optional<Talker> talker_;          // guarded by lock_
  std::optional<NodeChanges> changes_;    // guarded by lock_
  std::optional<Asker> asker_;            // guarded by lock_
  std::map<std::uint64_t, support::async::Sender<nlohmann::json>> waiting_;  // guarded by lock_
  std::atomic<std::uint64_t> next_ask_{0};
};

// The page listener: binds 127.0.0.1 at QIV_P2P_HOST_PORT (default 47321),
// makes the page key, then serves every connection in a task of its own.
// A port that cannot be bound is logged and ends the listener alone.
Task<void> serve_page(std::shared_ptr<Hall> hall);

// The listener's loop on a bound listener: every connection in a task of
// its own. When the system is short of descriptors, buffers or memory it
// pauses a moment before accepting again; any other accept error ends it.
// Connections that send no head in time are logged together, at most once
// a minute with their count.
Task<void> accept_pages(std::shared_ptr<Hall> hall, boost::asio::ip::tcp::acceptor& listener);

// A count of like events told at most once a minute: `note` gives the
// number to tell (those held since the last time it told, this one
// included) when a minute has passed since then, else none. Any thread.
class QuietCount {
 public:
  static constexpr std::chrono::minutes kQuietFor{1};
  std::optional<std::uint64_t> note(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> told_;
  std::uint64_t held_ = 0;
};

// The port the listener binds: QIV_P2P_HOST_PORT as an unsigned 16-bit
// decimal number ("+" allowed), else 47321.
std::uint16_t page_port();

}  // namespace qiv_p2p::host
