// The guest hall: visitors from outside ("guests") who connect over
// "brannoc/guest/1". Any endpoint may come in. A guest gets a greeting
// (this node's name and id, its Circle log, ICE servers for a call and the
// shared calculator's key log), may ring, exchange call signals once the
// owner's page answered, hang up, press calculator keys and leave a message
// for the owner. The local pages see every step as page events and act on
// guests through `act`.
//
// The hall owns the guest table, the calculator key log, the page event
// broadcast and the talker through which guests' messages reach the talks.
// Each guest has a queue of 64 messages drained by its own writer; a guest
// whose queue overflows (it does not read) is dropped, so it never holds up
// other guests, presses or page actions. A guest that sends no whole frame
// for the quiet bound is let go too, unless its call rings or was answered
// (a call's quiet stretches are the owner's to end).
//
// Thread-safety: every operation may run from any task at once. The guest
// table and the key log sit behind asynchronous mutexes, reached only
// through `Rooms`, which holds both in the page side's lock order (see
// hall.h); the talker behind a short blocking one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/streams.h"
#include "support/async/broadcast.h"
#include "support/async/channel.h"
#include "support/async/mutex.h"
#include "support/async/oneshot.h"
#include "support/error.h"

namespace qiv_p2p::host {

class Ice;

// A talk action (a JSON request) with the one-shot channel of its answer.
using TalkReply = support::Result<nlohmann::json>;
using TalkAction = std::pair<nlohmann::json, support::async::OneshotSender<TalkReply>>;
using Talker = support::async::Sender<TalkAction>;

// Frames from a guest are at most this long.
inline constexpr std::size_t kGuestFrameLimit = 65'536;
inline constexpr std::size_t kGuestQueue = 64;
// The key log keeps the latest presses only, so every greeting stays far
// below a frame's limit; the count of presses goes on past it.
inline constexpr std::size_t kKeyLogCap = 1000;
// How long a guest may go without a whole frame, out of a call.
inline constexpr std::chrono::seconds kGuestQuiet{60};

// Whether `key` is a calculator key: one of 0-9 . + - * / =, "back",
// "clear", "negate", "percent", or "recall:" and 1 to 31 bytes of a finite
// decimal number.
bool key_ok(std::string_view key);

// One guest's stream, as the hall uses it. The hall's writer and its
// reading loop use the two halves at once; `cut` may come from any task
// and must make pending and later reads and writes fail soon.
class GuestLink {
 public:
  virtual ~GuestLink() = default;
  virtual qiv_p2p_base::SendStream& send() = 0;
  virtual qiv_p2p_base::RecvStream& recv() = 0;
  // Ends the sending half after the last frame.
  virtual boost::asio::awaitable<support::Status> finish() = 0;
  // Ends the visit from outside; `why` is what the guest is told (it fell
  // behind, or said nothing for too long).
  virtual void cut(std::string_view why) = 0;
};

class GuestHall {
 public:
  // `name` and `own_key` are this node's; `ice` gives each guest its ICE
  // servers; `quiet` is the quiet bound (kGuestQuiet but in tests).
  GuestHall(std::string name, std::array<std::uint8_t, 32> own_key, std::shared_ptr<Ice> ice,
            std::chrono::steady_clock::duration quiet = kGuestQuiet);

  // The page event broadcast (room for 256): guest steps, presses and call
  // signals; every page event stream subscribes here.
  support::async::Broadcast<nlohmann::json> page_events{256};

  // Installs the sender of talk actions (dropping the one before).
  void set_talker(Talker talker);

  // Runs one visit over `link` until the guest's stream ends, fails or is
  // cut. `guest_key` is the guest's endpoint key, `log` the Circle log's
  // entries (or null). Errors: the visit's queue closed under it (the
  // writer's write failed); the guest was then removed as on a normal end.
  boost::asio::awaitable<support::Status> answer(std::shared_ptr<GuestLink> link, std::array<std::uint8_t, 32> guest_key,
                               nlohmann::json log);

  // Records an accepted key (the caller checked it with key_ok) and tells
  // every guest and the pages.
  boost::asio::awaitable<void> press(std::string key);

  // One page action ({"do": "say" | "press" | "answer" | "signal" |
  // "hangup", ...}). Errors: the texts the pages show ("no such guest", "no
  // answered call with that guest", ...).
  boost::asio::awaitable<support::Status> act(const nlohmann::json& body);

  // Asks the open pages to answer the ringing guest ({"ev": "answer-now"}).
  void answer_from_bar();

  // How many page event streams are open now.
  std::size_t pages_open() const { return page_events.receiver_count(); }

  // The guests now ({"answered", "guest", "pictures", "ringing"} each, in
  // id order) and the kept key log, for the pages' view of the node.
  boost::asio::awaitable<std::pair<nlohmann::json, nlohmann::json>> now();

 private:
  struct Visit;
  struct Guest {
    std::array<std::string_view, 3> pictures;
    support::async::Sender<nlohmann::json> out;
    bool answered = false;
    bool ringing = false;
    std::shared_ptr<Visit> visit;
  };
  using Table = std::map<std::string, Guest>;  // full id -> guest
  struct KeyLog {
    std::deque<std::string> keys;
    std::uint64_t presses = 0;
  };

  // The guest table and the key log, each behind its asynchronous lock and
  // reachable only while it is held. `both` is the one way to hold the two,
  // and takes them in order: the table first.
  class Rooms {
   public:
    template <class T>
    class Held {
     public:
      Held(support::async::Mutex::Guard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
      T& operator*() const { return *value_; }
      T* operator->() const { return value_; }

     private:
      support::async::Mutex::Guard guard_;
      T* value_;
    };

    boost::asio::awaitable<support::Result<Held<Table>>> table();
    boost::asio::awaitable<support::Result<Held<KeyLog>>> keys();
    boost::asio::awaitable<support::Result<std::pair<Held<Table>, Held<KeyLog>>>> both();

   private:
    support::async::Mutex table_lock_;
    Table table_;  // guarded by table_lock_
    support::async::Mutex keys_lock_;
    KeyLog keys_;  // guarded by keys_lock_
  };

  enum class Queued { Yes, Overflow, Closed };

  // Queues `msg` for a guest of the held table; a guest that overflows is
  // taken out of the table and cut.
  Queued queue_locked(Table& table, Table::iterator it, nlohmann::json msg);
  std::optional<Talker> talker();
  boost::asio::awaitable<support::Result<nlohmann::json>> talk(nlohmann::json request);
  boost::asio::awaitable<void> propose(Visit& visit, const nlohmann::json& message);
  boost::asio::awaitable<support::Status> run_visit(std::shared_ptr<Visit> visit);
  // Lets the visit go once it is quiet past the bound out of a call; ends
  // when `over` is sent or dropped.
  boost::asio::awaitable<void> watch_quiet(std::shared_ptr<Visit> visit, support::async::OneshotReceiver<bool> over);
  void event(nlohmann::json ev) { page_events.send(std::move(ev)); }

  const std::string name_;
  const std::array<std::uint8_t, 32> own_key_;
  const std::shared_ptr<Ice> ice_;
  const std::chrono::steady_clock::duration quiet_;

  Rooms rooms_;

  std::mutex talker_lock_;
  std::optional<Talker> talker_;  // guarded by talker_lock_
};

}  // namespace qiv_p2p::host
