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
#include "talk/talk.h"
#include "varrow-blobs/hash.h"

namespace qiv_p2p::serve {

namespace {

namespace store = qiv_p2p_base::store;
using nlohmann::json;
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

// The guest's talk, or a new one.
Talk guest_talk(const qiv_identity::Secret& key, const std::string& guest, std::map<std::string, std::string> names) {
  for (auto& talk : Talk::all())
    if (talk.guest() == guest) return std::move(talk);
  return new_guest_talk(key, guest, std::move(names));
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
    Talk talk = guest_talk(key, guest, device_names());
    QIV_CO_TRY(line, talk.say_with(key, said, tag, store::now_ms()));
    QIV_CO_TRY_VOID(co_await save_talk(*node, talk));
    id = talk.id;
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
    const std::uint64_t now = store::now_ms();
    std::optional<Talk> theirs;
    std::size_t guest_talks = 0;
    for (auto& talk : Talk::all()) {
      auto of = talk.guest();
      if (!of) continue;
      if (guest_talk_counts(talk, now)) ++guest_talks;
      if (*of == guest) theirs = std::move(talk);
    }
    QIV_CO_TRY_VOID(guest_may_leave(theirs ? &*theirs : nullptr, guest_talks, guest, text, now,
                                    protocol_bounds(alpn::kGuest)->leaving));
    Talk talk = theirs ? std::move(*theirs) : new_guest_talk(key, guest, std::move(names));
    QIV_CO_TRY(line, talk.propose(key, guest, text, tag, now));
    QIV_CO_TRY_VOID(co_await save_talk(*node, talk));
    id = talk.id;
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
