/*
 * Runs the visits of guests. `answer` handles one visit from beginning to end: it starts the
 * writer, queues the greeting, lists the guest in the shared table, lets `run_visit` handle
 * incoming frames, and then takes it all down. Frames for a guest go through its bounded queue,
 * which `write_out` empties into the stream; nobody waits for room in it, and a guest whose queue
 * is full is let go. The page steers guests through `act`, reads the state with `now` and hears of
 * changes through `event`. Where the table and the key log are both held, the table is locked
 * first.
 */
#include "host/guest_hall.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>

#include "base/join.h"
#include "base/json_members.h"
#include "base/pictures.h"
#include "base/stamp.h"
#include "base/white_space.h"
#include "host/ice.h"
#include "identity/json_strict.h"
#include "support/async/timeout.h"
#include "support/encoding.h"
#include "support/utf8.h"

namespace qiv_p2p::host {

namespace {

using nlohmann::json;
namespace async = support::async;

// A guest that stops reading while its last frames wait to be written is
// cut after this long, so that its visit can end.
constexpr auto kWriterDrain = std::chrono::seconds(10);
// Counted in code points after trimming, not in bytes.
constexpr std::size_t kMessageChars = 4000;
// In bytes. A longer id does not spoil the message: it is taken as null.
constexpr std::size_t kProposeIdLimit = 64;

// Also the mark for "no other reason yet": end_as replaces only this value, and run_visit stops
// once the reason is something else.
constexpr std::string_view kGone = "gone";
constexpr std::string_view kFellBehind = "fell behind";
constexpr std::string_view kStreamFailed = "its stream failed";
constexpr std::string_view kQuiet = "said nothing for too long";

using qiv_p2p_base::stamp::say;

// One line without spaces. Invalid UTF-8 is replaced because the library's default is to throw,
// and some of this text comes from guests.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The first member name in byte order; empty for anything but a non-empty
// object.
std::string kind_of(const json& message) {
  // Member order in the message does not matter, as the library keeps objects sorted:
  // {"signal":1,"call":{}} is a "call".
  if (!message.is_object() || message.empty()) return "";
  return message.begin().key();
}

using qiv_p2p_base::json_members::member_or_null;
using qiv_p2p_base::json_members::text_member;

std::string error_text(const support::Error& error) {
  return error.to_string();
}

// Drains the guest's queue into its stream until the queue is closed and
// empty or a write fails; then ends the sending half.
boost::asio::awaitable<void> write_out(std::shared_ptr<GuestLink> link, async::Receiver<json> queue,
                     async::OneshotSender<bool> done) {
  for (;;) {
    // Receiving ends only when every copy of the sending end is gone and the queue is empty, so
    // frames queued before a visit ends are still written.
    auto next = co_await queue.recv();
    if (!next) break;
    auto wrote = co_await qiv_p2p_base::join::write_frame(link->send(), compact(*next));
    if (!wrote) break;
  }
  // Further queueing fails from now on: the visit learns that its writer is
  // gone.
  queue.close();
  // `done` is sent after this, so whoever waits for it knows that the stream's sending half has
  // been dealt with too. The result is dropped: the visit is over either way.
  auto finished = co_await link->finish();
  (void)finished;
  (void)done.send(true);
}

}  // namespace

// Accepts one character of kSingles, one of four words, or "recall:" with a finite number. "7" and
// "recall:-1.5e3" pass; "12", "recall:" and "recall:1e999" do not.
bool key_ok(std::string_view key) {
  static constexpr std::string_view kSingles = "0123456789.+-*/=";
  if (key.size() == 1) return kSingles.find(key[0]) != std::string_view::npos;
  if (key == "back" || key == "clear" || key == "negate" || key == "percent") return true;
  constexpr std::string_view kRecall = "recall:";
  if (!key.starts_with(kRecall)) return false;
  std::string_view number = key.substr(kRecall.size());
  if (number.empty() || number.size() > 31) return false;
  // A decimal number only: no hexadecimal, infinities or NaN spelt out.
  for (char c : number) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return false;
  }
  double value = 0;
  // from_chars stops at the first character it can't use, so the end must be checked too: "1-2"
  // parses as 1 and is refused for what is left. A leading plus is not accepted either.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                   std::chars_format::general);
  if (ec != std::errc() || end != number.data() + number.size()) return false;
  return std::isfinite(value);
}

// What the coroutines of one visit share. Each holds it by shared_ptr, as does the guest's table
// entry, so it outlives whichever of them ends first.
struct GuestHall::Visit {
  std::shared_ptr<GuestLink> link;
  // `full` is the guest's key in hex, 64 characters, and the key of its table entry; `who` is the
  // first 8 of them, for the log.
  std::string full, who;
  std::array<std::string_view, 3> pictures;
  // Must be reset when the visit ends: as long as one copy of the sending end lives, the writer
  // goes on waiting.
  std::optional<async::Sender<json>> out;  // the visit's own sending end
  // When its last whole frame came (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> last_frame{std::chrono::steady_clock::now().time_since_epoch().count()};

  // May be taken while the table lock is held, as queue_locked does, so nothing may wait for the
  // table while holding it.
  std::mutex mutex;
  std::string reason{kGone};  // guarded by mutex
  bool queue_closed = false;  // guarded by mutex

  // The first reason stays: a guest that fell behind and is then found quiet still left because it
  // fell behind. `closed` is noted whatever the reason already is.
  void end_as(std::string_view why, bool closed = false) {
    std::lock_guard lock(mutex);
    if (reason == kGone) reason = why;
    if (closed) queue_closed = true;
  }
};

// `ice` may be null, in which case guests are told of no servers. `quiet` is how long a guest
// outside a call may send nothing.
GuestHall::GuestHall(std::string name, std::array<std::uint8_t, 32> own_key, std::shared_ptr<Ice> ice,
                     std::chrono::steady_clock::duration quiet)
    : name_(std::move(name)), own_key_(own_key), ice_(std::move(ice)), quiet_(quiet) {}

void GuestHall::set_talker(Talker talker) {
  std::optional<Talker> before;  // dropped without the lock held
  // Declared after `before`, so it is released first on return; the old talker is destroyed only
  // then.
  std::lock_guard lock(talker_lock_);
  before = std::exchange(talker_, std::move(talker));
}

// Hands out a copy, so the caller can wait on it without keeping the lock.
std::optional<Talker> GuestHall::talker() {
  std::lock_guard lock(talker_lock_);
  return talker_;
}

boost::asio::awaitable<support::Result<GuestHall::Rooms::Held<GuestHall::Table>>> GuestHall::Rooms::table() {
  // The guard moves into the returned Held, so the lock lasts as long as that object. Callers keep
  // it in a narrow scope for this reason.
  QIV_CO_TRY(auto guard, co_await table_lock_.lock());
  co_return Held<Table>(std::move(guard), table_);
}

boost::asio::awaitable<support::Result<GuestHall::Rooms::Held<GuestHall::KeyLog>>> GuestHall::Rooms::keys() {
  QIV_CO_TRY(auto guard, co_await keys_lock_.lock());
  co_return Held<KeyLog>(std::move(guard), keys_);
}

boost::asio::awaitable<
    support::Result<std::pair<GuestHall::Rooms::Held<GuestHall::Table>, GuestHall::Rooms::Held<GuestHall::KeyLog>>>>
GuestHall::Rooms::both() {
  // The order matters: whoever needs both takes the table first. `press` and `answer` let go of
  // the key log before they ask for the table, so they can't block against this.
  QIV_CO_TRY(auto table, co_await this->table());
  QIV_CO_TRY(auto keys, co_await this->keys());
  co_return std::pair(std::move(table), std::move(keys));
}

// The caller holds the table lock. After Overflow the entry is erased and `it` must not be used
// again; after Closed the entry stays, and the end of the visit removes it.
GuestHall::Queued GuestHall::queue_locked(Table& table, Table::iterator it, json msg) {
  auto sent = it->second.out.try_send(std::move(msg));
  if (sent) return Queued::Yes;
  if (sent.error().is(async::ChannelError::Full)) {
    // Holding the message back would hold up every other guest: the guest
    // that does not read is let go.
    auto visit = it->second.visit;
    // Destroys the entry with its sending end; the copy of the visit taken above keeps the link
    // reachable for the cut.
    table.erase(it);
    // The reason is set before the cut, so that it is already there when the cut wakes the visit.
    visit->end_as(kFellBehind);
    visit->link->cut(kFellBehind);
    return Queued::Overflow;
  }
  return Queued::Closed;
}

// Sends the request together with the means to reply, then waits for that reply. A talker that is
// gone, or that drops the request unanswered, both give "no answer".
boost::asio::awaitable<support::Result<json>> GuestHall::talk(json request) {
  auto sender = talker();
  if (!sender) co_return support::fail("messages aren't taken here");
  auto ends = async::oneshot<TalkReply>();
  auto& reply = ends.second;
  auto sent = co_await sender->send(TalkAction{std::move(request), std::move(ends.first)});
  if (!sent) co_return support::fail("no answer");
  auto answer = co_await reply.recv();
  if (!answer) co_return support::fail("no answer");
  co_return std::move(*answer);
}

// A press from a guest or from the page: logs it, numbers it and shows it to every guest in the
// table, the one who pressed included.
boost::asio::awaitable<void> GuestHall::press(std::string key) {
  std::uint64_t n = 0;
  {
    auto held = co_await rooms_.keys();
    if (!held) co_return;
    KeyLog& log = **held;
    log.keys.push_back(key);
    // Only the log is capped. `presses` counts on, so n keeps growing after old keys have dropped
    // out.
    if (log.keys.size() > kKeyLogCap) log.keys.pop_front();
    n = ++log.presses;
  }
  const json msg = {{"n", n}, {"press", key}};
  {
    auto held = co_await rooms_.table();
    if (!held) co_return;
    Table& table = **held;
    for (auto it = table.begin(); it != table.end();) {
      // Taken beforehand, because queue_locked may erase the entry that `it` points to.
      auto next = std::next(it);
      (void)queue_locked(table, it, msg);
      it = next;
    }
  }
  event({{"ev", "press"}, {"key", key}, {"n", n}});
}

boost::asio::awaitable<support::Status> GuestHall::answer(std::shared_ptr<GuestLink> link,
                                        std::array<std::uint8_t, 32> guest_key, json log) {
  // Shared, because the watcher runs detached and may still hold it when this coroutine returns.
  auto visit = std::make_shared<Visit>();
  visit->link = std::move(link);
  visit->full = support::hex_encode(support::ByteView(guest_key.data(), guest_key.size()));
  visit->who = visit->full.substr(0, 8);

  auto queue = async::channel<json>(kGuestQueue);
  auto& out = queue.first;
  auto writer_done = async::oneshot<bool>();
  auto& done = writer_done.second;
  auto executor = co_await boost::asio::this_coro::executor;
  // Runs by itself so that a slow stream holds up only this guest's queue and not the handling of
  // its frames.
  boost::asio::co_spawn(executor, write_out(visit->link, std::move(queue.second), std::move(writer_done.first)),
                        boost::asio::detached);
  visit->out.emplace(out);
  visit->pictures = qiv_p2p_base::pictures::for_call(own_key_, guest_key);

  // Sent as it stands when there is no Ice.
  json ice = json{{"policy", "all"}, {"servers", json::array()}};
  if (ice_) ice = co_await ice_->ice_for(visit->who);
  json calc = json::array();
  {
    auto held = co_await rooms_.keys();
    // If the lock can't be had, the guest is greeted with an empty log instead of being turned
    // away.
    if (held) {
      for (const auto& k : (*held)->keys) calc.push_back(k);
    }
  }
  // Queued before the guest enters the table, so no press or page action can get ahead of the
  // greeting.
  const json hello = {{"hello",
                       {{"calc", std::move(calc)},
                        {"ice", std::move(ice)},
                        {"id", support::hex_encode(support::ByteView(own_key_.data(), own_key_.size()))},
                        {"log", std::move(log)},
                        {"name", name_}}}};
  (void)out.try_send(hello);  // a fresh queue has room

  {
    auto held = co_await rooms_.table();
    if (held) {
      (*held)->insert_or_assign(visit->full, Guest{visit->pictures, out, false, false, visit});
    }
  }
  say(fmt::format("guest {} came in", visit->who));
  const json pictures = json::array({visit->pictures[0], visit->pictures[1], visit->pictures[2]});
  event({{"ev", "guest"}, {"guest", visit->full}, {"pictures", pictures}});

  // Sending on this channel after run_visit is how the watcher learns that the visit is over.
  auto [over_tx, over_rx] = async::oneshot<bool>();
  boost::asio::co_spawn(executor, watch_quiet(visit, std::move(over_rx)), boost::asio::detached);
  auto ran = co_await run_visit(visit);
  (void)over_tx.send(true);

  // The end: out of the table, the queue released so the writer finishes
  // after what is queued, then the "left" event.
  {
    // Three copies of the sending end are alive here: in the table entry, in the visit and in
    // `out`. All three have to go, or the writer would not see the queue close and the wait below
    // would run to its limit.
    auto held = co_await rooms_.table();
    if (held) (*held)->erase(visit->full);
  }
  visit->out.reset();
  {
    // `out` above is a copy of the visit's sending end too.
    auto released = std::move(out);
  }
  auto drained = co_await async::timeout(kWriterDrain, done.recv());
  if (!drained) {
    // The writer is stuck on a guest that does not read. The cut is there to make its write fail,
    // and the second wait has no limit of its own.
    visit->link->cut(kFellBehind);
    auto gone = co_await done.recv();
    (void)gone;
  }
  std::string reason;
  {
    // Read after the writer has ended, and under the mutex because others may set it.
    std::lock_guard lock(visit->mutex);
    reason = visit->reason;
  }
  say(fmt::format("guest {} left ({})", visit->who, reason));
  event({{"ev", "left"}, {"guest", visit->full}});
  co_return ran;
}

// Handles the guest's frames one at a time, each to its end before the next is read. Ends when the
// stream does, when a reply can't be queued, or when someone else has let the guest go.
boost::asio::awaitable<support::Status> GuestHall::run_visit(std::shared_ptr<Visit> visit) {
  // Queues one of the visit's own answers; false when the visit must end.
  auto reply = [&visit](json msg) -> bool {
    auto sent = visit->out->try_send(std::move(msg));
    if (sent) return true;
    if (sent.error().is(async::ChannelError::Full)) {
      visit->end_as(kFellBehind);
      visit->link->cut(kFellBehind);
    } else {
      // Not full means closed: the writer gave up on the stream. This is the case that turns the
      // visit's result into an error.
      visit->end_as(kStreamFailed, true);
    }
    return false;
  };

  for (;;) {
    auto frame = co_await qiv_p2p_base::join::read_frame(visit->link->recv(), kGuestFrameLimit);
    if (!frame) break;
    // Every whole frame counts as a sign of life, even one that is refused below.
    visit->last_frame = std::chrono::steady_clock::now().time_since_epoch().count();
    json message;
    const std::string_view text(reinterpret_cast<const char*>(frame->data()), frame->size());
    // Parsing is told not to throw and marks bad input as discarded instead. Input nested too deep
    // is refused with the same words, and the visit goes on.
    message = json::parse(text, nullptr, false);
    const bool parsed = !message.is_discarded() && !qiv_identity::too_deep(message);
    if (!parsed) {
      if (!reply({{"refused", "not JSON"}})) break;
      continue;
    }

    const std::string kind = kind_of(message);
    bool going = true;
    if (kind == "hello") {
      // nothing to do
    } else if (kind == "call") {
      {
        // The lock is let go before the event and the reply. The entry is looked up afresh each
        // time, because an overflow may have erased it meanwhile.
        auto held = co_await rooms_.table();
        if (!held) break;
        if (auto it = (*held)->find(visit->full); it != (*held)->end()) it->second.ringing = true;
      }
      const json pictures = json::array({visit->pictures[0], visit->pictures[1], visit->pictures[2]});
      event({{"ev", "ring"}, {"guest", visit->full}, {"pictures", pictures}});
      going = reply({{"ringing", json::object()}});
    } else if (kind == "signal") {
      // Signals pass only once the page has answered; a call that is merely ringing is not enough.
      bool answered = false;
      {
        auto held = co_await rooms_.table();
        if (!held) break;
        if (auto it = (*held)->find(visit->full); it != (*held)->end()) answered = it->second.answered;
      }
      if (answered) {
        event({{"ev", "signal"}, {"guest", visit->full}, {"signal", member_or_null(message, "signal")}});
      } else {
        going = reply({{"refused", "signal before the call was answered"}});
      }
    } else if (kind == "hangup") {
      {
        auto held = co_await rooms_.table();
        if (!held) break;
        if (auto it = (*held)->find(visit->full); it != (*held)->end()) it->second.ringing = false;
      }
      event({{"ev", "hangup"}, {"guest", visit->full}});
    } else if (kind == "press") {
      // The kind is a member name of this message, so the member exists and the lookup adds
      // nothing.
      const json& key = message["press"];
      if (key.is_string() && key_ok(key.get_ref<const std::string&>())) {
        co_await press(key.get<std::string>());
      } else {
        say(fmt::format("guest {}: refused press {}", visit->who, compact(key)));
        going = reply({{"refused", "that isn't a calculator key"}});
      }
    } else if (kind == "propose") {
      // Reports nothing back: if its reply can't be queued, that is in the visit's state, which is
      // checked below.
      co_await propose(*visit, message["propose"]);
    } else {
      say(fmt::format("guest {}: refused {}", visit->who, support::debug_quoted(kind)));
      going = reply({{"refused", "a guest can't ask for " + compact(json(kind))}});
    }
    if (!going) break;
    {
      // A press or a page action may have let this guest go meanwhile.
      std::lock_guard lock(visit->mutex);
      if (visit->reason != kGone || visit->queue_closed) break;
    }
  }

  std::lock_guard lock(visit->mutex);
  // Only a closed queue is a failure. A guest that left, fell behind or was let go for being quiet
  // gives a plain success.
  if (visit->queue_closed) co_return support::fail(fmt::format("guest {}: its queue closed", visit->who));
  co_return support::Status();
}

// Lets go of a guest that is silent outside a call. Waking at intervals, it needs no signal from
// run_visit for each frame, only the shared time of the last one.
boost::asio::awaitable<void> GuestHall::watch_quiet(std::shared_ptr<Visit> visit,
                                                    async::OneshotReceiver<bool> over) {
  using Clock = std::chrono::steady_clock;
  // The bound holds to within a sixth of itself.
  const Clock::duration look = std::max<Clock::duration>(quiet_ / 6, std::chrono::milliseconds(10));
  for (;;) {
    // The timeout doubles as the timer: timing out is the normal case, and anything else means
    // that the visit has ended.
    auto ended = co_await async::timeout(look, over.recv());
    if (ended || !ended.error().is(support::CommonError::TimedOut)) co_return;
    bool in_call = false;
    {
      auto held = co_await rooms_.table();
      if (!held) co_return;
      // A guest no longer in the table counts as not in a call, so the bound goes on running for
      // it.
      if (auto it = (*held)->find(visit->full); it != (*held)->end())
        in_call = it->second.ringing || it->second.answered;
    }
    const auto now = Clock::now();
    // A call's quiet stretch counts from its end.
    if (in_call) visit->last_frame = now.time_since_epoch().count();
    if (now - Clock::time_point(Clock::duration(visit->last_frame.load())) < quiet_) continue;
    say(fmt::format("guest {} said nothing for {} s: let go", visit->who,
                    std::chrono::duration_cast<std::chrono::seconds>(quiet_).count()));
    visit->end_as(kQuiet);
    visit->link->cut(kQuiet);
    co_return;
  }
}

// Takes the visit by reference, so it must be awaited by a caller that keeps the visit alive, as
// run_visit does.
boost::asio::awaitable<void> GuestHall::propose(Visit& visit, const json& message) {
  auto reply = [&visit](json msg) {
    auto sent = visit.out->try_send(std::move(msg));
    if (sent) return;
    if (sent.error().is(async::ChannelError::Full)) {
      visit.end_as(kFellBehind);
      visit.link->cut(kFellBehind);
    } else {
      visit.end_as(kStreamFailed, true);
    }
  };
  const std::string raw = text_member(message, "text");
  const std::string text(qiv_p2p_base::trim_white_space(raw));
  // Counted after trimming: a text of spaces alone counts 0 and is refused, and a two-byte letter
  // counts 1.
  const std::size_t chars = support::code_points(text);
  if (chars < 1 || chars > kMessageChars) {
    reply({{"refused", "a message is 1 to 4000 characters"}});
    co_return;
  }
  json id = nullptr;
  if (message.is_object()) {
    auto it = message.find("id");
    if (it != message.end() && it->is_string() && it->get_ref<const std::string&>().size() <= kProposeIdLimit)
      id = *it;
  }
  // Asked before sending, so the guest gets a clear refusal. `talk` checks again, as the talker
  // may have been replaced in between.
  if (!talker()) {
    reply({{"refused", "messages aren't taken here"}});
    co_return;
  }
  const json msg1 = {{"guest", visit.full}, {"id", id}, {"op", "propose"}, {"text", text}};
  auto answer = co_await talk(msg1);
  if (!answer) {
    reply({{"refused", error_text(answer.error())}});
    co_return;
  }
  say(fmt::format("guest {} left a message", visit.who));
  event({{"ev", "proposed"}, {"guest", visit.full}});
  // The guest is told only the "cmd" of the talker's answer, not the whole of it.
  reply({{"proposed", {{"cmd", member_or_null(*answer, "cmd")}}}});
}

boost::asio::awaitable<support::Status> GuestHall::act(const json& body) {
  const std::string guest = text_member(body, "guest");
  const std::string action = text_member(body, "do");

  // Queues `msg` for the guest the page named, in the held table.
  auto queue = [this](Table& table, Table::iterator it, json msg) -> support::Status {
    // Turns the outcome into what the page is told. After an overflow the guest is already out of
    // the table, so `it` is not touched again.
    switch (queue_locked(table, it, std::move(msg))) {
      case Queued::Yes:
        return {};
      case Queued::Overflow:
        return support::fail("that guest fell behind and was let go");
      case Queued::Closed:
        break;
    }
    return support::fail(support::CommonError::Closed);
  };

  if (action == "say") {
    const json request = {
        {"guest", guest}, {"id", member_or_null(body, "id")}, {"op", "guest-say"}, {"text", text_member(body, "text")}};
    // Done without the table lock, since waiting for the talker with it held would stop every
    // guest.
    auto answer = co_await talk(request);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const std::string trimmed(qiv_p2p_base::trim_white_space(text_member(body, "text")));
    auto held = co_await rooms_.table();
    if (!held) co_return std::unexpected(std::move(held.error()));
    Table& table = **held;
    auto it = table.find(guest);
    // The talker has already taken the message, so a guest that is gone by now is no failure.
    if (it == table.end()) co_return support::Status();
    co_return queue(table, it, {{"said",
                          {{"at", member_or_null(*answer, "at")},
                           {"cmd", member_or_null(*answer, "cmd")},
                           {"text", trimmed}}}});
  }
  if (action == "press") {
    const std::string key = text_member(body, "key");
    // The presence of the member is checked first, because indexing a const json by a missing name
    // is undefined.
    const bool is_text = body.is_object() && body.contains("key") && body["key"].is_string();
    if (!is_text || !key_ok(key)) co_return support::fail("that isn't a calculator key");
    co_await press(key);
    co_return support::Status();
  }
  if (action == "answer" || action == "signal" || action == "hangup") {
    // Held until the return, so the change of flags and the frame that announces it are one step
    // to everyone else who uses the table.
    auto held = co_await rooms_.table();
    if (!held) co_return std::unexpected(std::move(held.error()));
    Table& table = **held;
    auto it = table.find(guest);
    if (action == "answer") {
      if (it == table.end()) co_return support::fail("no such guest");
      it->second.answered = true;
      it->second.ringing = false;
      co_return queue(table, it, {{"answered", json::object()}});
    }
    if (action == "signal") {
      // The same rule as for signals from the guest: none before the call is answered.
      if (it == table.end() || !it->second.answered) co_return support::fail("no answered call with that guest");
      co_return queue(table, it, {{"signal", member_or_null(body, "signal")}});
    }
    // Hanging up on a guest that is gone succeeds, as there is no call left to end.
    if (it == table.end()) co_return support::Status();
    it->second.answered = false;
    it->second.ringing = false;
    co_return queue(table, it, {{"ended", json::object()}});
  }
  co_return support::fail("nothing called " + support::debug_quoted(action));
}

void GuestHall::answer_from_bar() {
  // Changes no guest's state itself: a call counts as answered only when `act` is given "answer"
  // for a guest.
  event({{"ev", "answer-now"}});
}

boost::asio::awaitable<std::pair<json, json>> GuestHall::now() {
  json guests = json::array();
  json calc = json::array();
  // Both locks at once, so the guests and the keys are of the same moment. If they can't be had,
  // both lists come back empty.
  auto held = co_await rooms_.both();
  if (!held) co_return std::pair{guests, calc};
  auto& [table, keys] = *held;
  for (const auto& [id, g] : *table) {
    guests.push_back(json{{"answered", g.answered},
                      {"guest", id},
                      {"pictures", json::array({g.pictures[0], g.pictures[1], g.pictures[2]})},
                      {"ringing", g.ringing}});
  }
  for (const auto& k : keys->keys) calc.push_back(k);
  co_return std::pair{guests, calc};
}

}  // namespace qiv_p2p::host
