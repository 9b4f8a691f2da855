#include "serve/features/talk_actions.h"

#include <fmt/format.h>
#include <random>

#include "base/devices.h"
#include "base/json_members.h"
#include "base/people.h"
#include "base/store.h"
#include "base/white_space.h"
#include "serve/answer/incoming.h"
#include "serve/control/identity.h"
#include "serve/features/engine_bridge.h"
#include "serve/features/fetch.h"
#include "serve/features/guest_leave.h"
#include "serve/features/talk_sync.h"
#include "serve/features/talks.h"
#include "serve/protocols.h"
#include "serve/tasks/introductions.h"
#include "support/utf8.h"
#include "talk/stored_talk.h"
#include "talk/talk.h"
#include "varrow-blobs/hash.h"

namespace qiv_p2p::serve {

namespace {

namespace store = qiv_p2p_base::store;
using nlohmann::json;
using qiv_p2p_talk::Stored;
using qiv_p2p_talk::StoredTalk;
using qiv_p2p_talk::Talk;

using qiv_p2p_base::json_members::text_member;

std::optional<std::string> tag_of(const json& request) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find("id");
  if (it != request.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

std::string make_tag(const std::optional<std::string>& given) {
  if (given) return *given;
  std::random_device device;
  std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
  return fmt::format("{:x}", value);
}

// A new talk for the guest with this owner's devices as members.
Talk new_guest_talk(const qiv_identity::Secret& key, const std::string& guest,
                    std::map<std::string, std::string> names) {
  std::vector<std::string> members;
  for (const auto& device : store::devices()) members.push_back(device.id);
  return Talk::start_for_guest(key, guest, members, names, store::now_ms());
}

// A line said in a guest's talk and the talk's id.
struct GuestLine {
  qiv_p2p_talk::Line line;
  std::string talk;
};

// Says `text` in the guest's talk, started with this line when there is
// none yet. Runs on the blocking pool: it flushes the line.
support::Result<GuestLine> say_in_guest_talk(const qiv_identity::Secret& key, const std::string& guest,
                                             const std::map<std::string, std::string>& names, const std::string& text,
                                             const std::string& tag) {
  if (Stored talk = StoredTalk::of_guest(guest)) {
    QIV_TRY(auto line, talk->say_with(key, text, tag, store::now_ms()));
    return GuestLine{std::move(line), talk->id()};
  }
  Talk talk = new_guest_talk(key, guest, names);
  QIV_TRY(auto line, talk.say_with(key, text, tag, store::now_ms()));
  QIV_TRY_VOID(StoredTalk::create(talk));
  return GuestLine{std::move(line), talk.id};
}

// The guest's line proposed in its talk (started with it when there is
// none), when the guest row's bounds leave room for it. Runs on the
// blocking pool.
support::Result<GuestLine> propose_in_guest_talk(const qiv_identity::Secret& key, const std::string& guest,
                                                 const std::map<std::string, std::string>& names,
                                                 const std::string& text, const std::string& tag,
                                                 const Leaving& leaving) {
  // The guest's own talk is found by its guest; only it is read, and it
  // holds no more than the guest row lets a guest leave.
  Stored theirs = StoredTalk::of_guest(guest);
  std::optional<Talk> held;
  if (theirs) {
    QIV_TRY(held, theirs->whole());
  }
  const std::uint64_t now = store::now_ms();
  // Only guests' talks with a recent message count toward the cap, from
  // each talk's summary: nothing else of them is read.
  std::size_t guest_talks = 0;
  for (const auto& stored : StoredTalk::all())
    if (stored->guest() && guest_talk_counts(stored->last_at(), now)) ++guest_talks;
  QIV_TRY_VOID(guest_may_leave(held ? &*held : nullptr, guest_talks, guest, text, now, leaving));
  if (theirs) {
    QIV_TRY(auto line, theirs->propose(key, guest, text, tag, now));
    return GuestLine{std::move(line), theirs->id()};
  }
  Talk talk = new_guest_talk(key, guest, names);
  QIV_TRY(auto line, talk.propose(key, guest, text, tag, now));
  QIV_TRY_VOID(StoredTalk::create(talk));
  return GuestLine{std::move(line), talk.id};
}

Task<support::Result<json>> fetch_action(std::shared_ptr<Service> node, const json& request) {
  std::string text = text_member(request, "hash");
  auto hash = varrow_blobs::Hash::from_str(text);
  if (!hash) co_return support::fail(support::Error("not a hash").caused_by(support::Error(hash.error().to_string())));
  QIV_CO_TRY(auto from, co_await fetch_file(*node, *hash, ""));
  co_return json{{"from", from}};
}

}  // namespace

Task<support::Result<json>> say_to_guest(std::shared_ptr<Service> node, std::string guest, std::string text,
                                         std::optional<std::string> cmd) {
  std::string said(qiv_p2p_base::trim_white_space(text));
  auto count = support::code_points(said);
  if (count < 1 || count > 4000) co_return support::fail("a message is 1 to 4000 characters");
  qiv_p2p_talk::Line line;
  std::string id;
  const std::string tag = make_tag(cmd);
  {
    auto guard = co_await talks_lock().lock();
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    QIV_CO_TRY(auto key, store::key());
    QIV_CO_TRY(auto done, co_await node->blocking(say_in_guest_talk, key, guest, device_names(), said, tag));
    line = std::move(done.line);
    id = std::move(done.talk);
  }
  share_talk(node, id);
  node->raise_changed();
  co_return json{{"at", line.at}, {"cmd", tag}, {"ev", "done"}, {"seq", line.seq}, {"talk", id}};
}

Task<support::Result<json>> propose_from(std::shared_ptr<Service> node, std::string guest, std::string text,
                                         std::optional<std::string> cmd) {
  if (qiv_p2p_base::trim_white_space(text).empty()) co_return support::fail("nothing to say");
  qiv_p2p_talk::Line line;
  std::string id;
  const std::string tag = make_tag(cmd);
  {
    auto guard = co_await talks_lock().lock();
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    QIV_CO_TRY(auto key, store::key());
    std::map<std::string, std::string> names;
    for (const auto& device : store::devices()) names[device.id] = device.name;
    for (const auto& device : qiv_p2p_base::people::all()) names[device.id] = device.name;
    names[key.public_key().to_string()] = store::my_name();
    // What any endpoint may leave is bounded by the guest row.
    QIV_CO_TRY(auto done, co_await node->blocking(propose_in_guest_talk, key, guest, names, text, tag,
                                                  protocol_bounds(alpn::kGuest)->leaving));
    line = std::move(done.line);
    id = std::move(done.talk);
  }
  share_talk(node, id);
  node->raise_changed();
  auto engine = co_await to_engine(node, guest, text, tag, line.at);
  co_return json{{"cmd", tag}, {"engine", std::move(engine)}, {"ev", "done"}, {"seq", line.seq}, {"talk", id}};
}

Task<support::Result<json>> talk_action(std::shared_ptr<Service> node, json request) {
  const std::string op = text_member(request, "op");
  if (op == "say") {
    std::optional<json> file;
    if (auto it = request.find("file"); it != request.end() && !it->is_null()) file = *it;
    co_return co_await say_file(node, text_member(request, "talk"), text_member(request, "text"), tag_of(request),
                                std::move(file));
  }
  if (op == "new") {
    std::vector<std::string> with;
    if (auto it = request.find("with"); it != request.end() && it->is_array())
      for (const auto& entry : *it)
        if (entry.is_string()) with.push_back(entry.get<std::string>());
    co_return co_await new_talk(node, text_member(request, "name"), std::move(with));
  }
  if (op == "fetch") co_return co_await fetch_action(node, request);
  if (op == "vcall") {
    json msg = request.contains("msg") ? request["msg"] : json(nullptr);
    co_return co_await vcall_send(*node, text_member(request, "to"), std::move(msg));
  }
  if (op == "state") co_return co_await state(*node);
  if (op == "propose")
    co_return co_await propose_from(node, text_member(request, "guest"), text_member(request, "text"), tag_of(request));
  if (op == "guest-say")
    co_return co_await say_to_guest(node, text_member(request, "guest"), text_member(request, "text"), tag_of(request));
  co_return support::fail("unknown action");
}

}  // namespace qiv_p2p::serve
