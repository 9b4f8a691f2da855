#include "serve/features/vcall.h"

#include <fmt/format.h>

#include "base/devices.h"
#include "base/give.h"
#include "base/helper.h"
#include "base/people.h"
#include "base/stamp.h"
#include "base/white_space.h"
#include "host/guest_hall.h"
#include "identity/json_strict.h"
#include "serve/answer/stream_read.h"
#include "serve/features/help_facts.h"
#include "serve/tasks/introductions.h"
#include "support/async/timeout.h"

namespace qiv_p2p::help {

namespace {

using nlohmann::json;

// A member as the pages may show it: text only, no control character but
// the line feed, at most `n` characters.
std::string clean(const json& msg, const char* name, std::size_t n) {
  auto it = msg.find(name);
  if (it == msg.end() || !it->is_string()) return "";
  std::string out;
  const std::string& text = it->get_ref<const std::string&>();
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\n') {
      ++i;
    } else if (c == 0x7f) {
      ++i;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      i += 2;  // a C1 control
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return cut(out, n);
}

}  // namespace

std::optional<json> from_helper(const json& msg, std::string_view base) {
  if (!msg.is_object()) return std::nullopt;
  auto t = msg.find("t");
  if (t == msg.end() || !t->is_string()) return std::nullopt;
  if (*t == "help-phone") {
    const std::string url = clean(msg, "url", 1000);
    if (!url.starts_with(base) || url.substr(base.size(), 6) != "#host=" || qiv_p2p_base::has_white_space(url)) return std::nullopt;
    auto qr = qiv_p2p_base::give::qr_svg(url);
    if (!qr) return std::nullopt;
    return json{{"qr", *qr}, {"t", "help-phone"}, {"url", url}};
  }
  if (*t == "help-step") {
    const std::string title = clean(msg, "title", 120);
    if (title.empty()) return std::nullopt;
    std::string press = clean(msg, "press", 40);
    if (press.empty()) press = "Done";
    return json{{"id", clean(msg, "id", 40)},
                {"press", press},
                {"t", "help-step"},
                {"text", clean(msg, "text", 2000)},
                {"title", title}};
  }
  return std::nullopt;
}

}  // namespace qiv_p2p::help

namespace qiv_p2p::serve {

namespace {

using nlohmann::json;

constexpr auto kReplyBound = std::chrono::seconds(10);
// Messages are handled one after another, so a stream the peer never ends
// must not hold up the ones behind it.
constexpr auto kMessageRead = std::chrono::seconds(30);

using qiv_p2p_base::stamp::say;

// The sender as the pages name it: an own device's name, else a person's
// device's, else the short key.
std::string caller_name(const std::string& peer) {
  for (const auto& device : qiv_p2p_base::store::devices()) {
    if (device.id == peer) return device.name;
  }
  for (const auto& device : qiv_p2p_base::people::all()) {
    if (device.id == peer) return device.name;
  }
  return peer.substr(0, 8);
}

// What a ringing peer hears when no page is open here.
json nothing_reply(const json& ring) {
  auto call = ring.find("call");
  return json{{"call", call == ring.end() ? json(nullptr) : *call}, {"t", "nothing"}};
}

json page_event(const std::string& peer, const std::string& name, json msg) {
  return json{{"ev", "vcall"}, {"from", peer}, {"msg", std::move(msg)}, {"name", name}};
}

std::string t_of(const json& msg) {
  if (!msg.is_object()) return "";
  auto it = msg.find("t");
  return it != msg.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Task<support::Status> answer_vcall(std::shared_ptr<Service> node, varrow::endpoint::Connection connection,
                                   std::string peer) {
  const std::string name = caller_name(peer);
  const std::string who = peer.substr(0, 8);
  for (;;) {
    auto stream = co_await connection.accept_uni();
    if (!stream) co_return support::Status();
    auto bytes = co_await support::async::timeout(kMessageRead, read_to_end(connection, *stream, kVcallMessageLimit));
    if (!bytes) {
      // The rest of a message that is dropped is not wanted either.
      auto stopped = co_await connection.stop(*stream, 0);
      (void)stopped;
      continue;
    }
    json msg = json::parse(*bytes, nullptr, false);
    if (msg.is_discarded() || qiv_identity::too_deep(msg)) continue;

    const std::string t = t_of(msg);
    if (t == "help-phone" || t == "help-step") {
      auto clean = help::from_helper(msg, help::visit_base());
      if (!clean || !qiv_p2p_base::helper::may_help(peer)) {
        say(fmt::format("help: let no {} in from {} (not let help now, or not as a helper sends it)", t, who));
        continue;
      }
      msg = std::move(*clean);
    }
    const bool no_page = !node->guests || node->guests->pages_open() == 0;
    std::optional<json> nothing;
    if (t == "ring" && no_page) nothing = nothing_reply(msg);
    if (t == "help-ask") {
      auto kept = co_await node->blocking(qiv_p2p_base::helper::keep_ask, peer, name, msg);
      if (!kept) say(fmt::format("help: couldn't keep {}'s request ({})", name, kept.error().to_string()));
    }
    if (node->guests) {
      // Sent whether or not a page listens, and before any reply: the
      // caller may open a page here as soon as it hears back, and that
      // page must not see a message from before it opened.
      node->guests->page_events.send(page_event(peer, name, std::move(msg)));
    }
    if (nothing) {
      auto sent = co_await support::async::timeout(kReplyBound, vcall_send(*node, peer, std::move(*nothing)));
      if (!sent) say(fmt::format("vcall: couldn't say nothing is open here: {}", sent.error().to_string()));
    }
  }
}

}  // namespace qiv_p2p::serve
