// A page's control request ("/api/ask"): run as one control session of the
// node through the Hall's asker, its events streamed back as JSON lines. A
// "join" or "invite" may ask the pictures question; the page answers it
// through "/api/answer" under the ask's number.
#include <array>
#include <fmt/format.h>

#include "host/page_http.h"
#include "support/async/timeout.h"
#include "support/utf8.h"

namespace qiv_p2p::host {

namespace {

constexpr std::array<std::string_view, 19> kPageCommands = {
    "ping",       "join",       "asks",       "deny",        "about",       "allow",      "invite",
    "forget",     "people",     "devices",    "help-ask",    "help-asks",   "note-share", "help-grant",
    "help-state", "person-join", "help-revoke", "person-invite", "help-phone-link",
};

std::string command_of(const nlohmann::json& body) {
  if (!body.is_object()) return {};
  auto it = body.find("cmd");
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

Task<support::Status> ask_for_page(Hall& hall, const nlohmann::json& body, tcp::socket& socket) {
  std::string command = command_of(body);
  if (std::find(kPageCommands.begin(), kPageCommands.end(), command) == kPageCommands.end()) {
    nlohmann::json refused{{"error", fmt::format("a page can't ask for {}", support::debug_quoted(command))}};
    co_return co_await reply_json(socket, 400, refused);
  }
  auto asker = hall.asker();
  if (!asker) co_return co_await reply(socket, 503, "text/plain", "not running");
  auto [tell, told] = support::async::oneshot<AskReply>();
  auto sent = co_await asker->send(AskAction(body, std::move(tell)));
  (void)sent;  // a closed asker drops the pair, and with it the reply
  asker.reset();
  auto got = co_await told.recv();
  if (!got) co_return co_await reply(socket, 500, "text/plain", "no answer");
  if (!*got) co_return co_await reply_error(socket, 400, got->error());
  PageAsked asked = std::move(**got);

  Response head = stream_head("application/x-ndjson");
  head.fields.add("Connection", "close");
  QIV_CO_TRY_VOID(co_await start_stream(socket, std::move(head)));
  const std::uint64_t number = hall.next_ask();
  support::Status result;
  if (command == "join" || command == "invite") {
    hall.wait_ask(number, asked.answers);
    // Members in this order, as the pages read them.
    result = co_await write_all(socket, fmt::format("{{\"ask\":{},\"ev\":\"asked\"}}\n", number));
  }
  while (result) {
    auto event = co_await support::async::timeout(std::chrono::seconds(10), asked.events.recv());
    if (!event && event.error().code() == support::CommonError::TimedOut) {
      result = co_await write_all(socket, "\n");
      continue;
    }
    if (!event) break;
    result = co_await write_all(socket, dump(*event) + "\n");
  }
  hall.end_ask(number);
  shut_send(socket);
  co_return result;
}

}  // namespace qiv_p2p::host
