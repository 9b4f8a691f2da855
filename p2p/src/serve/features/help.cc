/*
 * Carries out the help commands, each ending in one "done" event to the control client or in an
 * error returned to the session. A grant or its end is recorded first and then signalled to the
 * helper through tell_helper, so a helper who can't be reached changes neither the record nor the
 * command's result. Asking for help leaves no such record here, so there a failed send fails the
 * command.
 */
#include "serve/features/help.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "base/helper.h"
#include "base/pass.h"
#include "base/people.h"
#include "base/stamp.h"
#include "base/store.h"
#include "serve/control/request.h"
#include "serve/control/tickets.h"
#include "serve/features/help_facts.h"
#include "serve/relay_settings.h"
#include "serve/tasks/introductions.h"
#include "serve/times.h"
#include "support/async/timeout.h"
#include "support/log.h"
#include "support/utf8.h"

namespace qiv_p2p::serve {

namespace {

namespace helper = qiv_p2p_base::helper;
namespace people = qiv_p2p_base::people;
namespace store = qiv_p2p_base::store;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kNoteLength = 500;
constexpr std::uint64_t kDefaultMinutes = 60;
constexpr std::uint64_t kPhonePassSeconds = 21600;
constexpr auto kTellLimit = 10s;

std::uint64_t now_s() {
  return store::now_ms() / 1000;
}

json as_json(const helper::Grant& grant) {
  // Going through text gives a plain json value whatever JSON type to_json returns.
  return json::parse(grant.to_json().dump());
}

// The grant's start as the record says it. Under the test time setting a
// grant ends as much sooner as every other long timer of the node; its
// start moves back by as much, so the record keeps its length in minutes.
std::uint64_t grant_start(std::uint64_t minutes) {
  const auto span = std::chrono::seconds(minutes * 60);
  // For example, 60 minutes are 3600 s; if the test setting scales them to 36 s, the start moves
  // back by 3564 s. Unscaled, the difference is 0 and the start is now. Rounding up keeps a very
  // short grant from shrinking to 0 s.
  const auto shortened = std::chrono::ceil<std::chrono::seconds>(
      times::scaled(std::chrono::duration_cast<std::chrono::milliseconds>(span)));
  return now_s() - static_cast<std::uint64_t>((span - shortened).count());
}

}  // namespace

// `key` and `message` are taken by value so that the coroutine owns them while it is suspended;
// `node` is a reference and must outlive the task.
Task<void> tell_helper(Service& node, std::string key, json message) {
  auto told = co_await support::async::timeout(kTellLimit, vcall_send(node, key, std::move(message)));
  if (!told)
    support::log::print_err("{} help: couldn't tell the helper ({})\n", qiv_p2p_base::stamp::stamp(),
               told.error().to_string());
}

Task<support::Status> help_ask_command(Session& session, const json& request) {
  const std::string to = request::text(request, "to");
  // A failed lookup returns here with its own error; an empty result means that nobody matches
  // `to`.
  QIV_CO_TRY(auto device, people::find(to));
  if (!device)
    co_return support::fail("no person " + support::debug_quoted(to) +
                            " (a person comes in with person-invite)");
  // Gathering the facts can sleep for as long as the checker runs, so it must not happen in the
  // session's task.
  json facts = co_await session.node().blocking([] { return help::facts(); });
  // Counted in characters, not bytes, so a long note isn't split inside a UTF-8 sequence.
  const std::string note = help::cut(request::text(request, "note"), kNoteLength);
  json asking = {{"t", "help-ask"}, {"note", note}, {"facts", facts}};
  auto sent = co_await vcall_send(session.node(), device->id, std::move(asking));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  json done = {{"ev", "done"}, {"asked", device->name}, {"facts", facts}};
  co_return co_await session.say(done);
}

Task<support::Status> help_grant_command(Session& session, const json& request) {
  const std::string to = request::text(request, "to");
  QIV_CO_TRY(auto device, people::find(to));
  if (!device)
    co_return support::fail("no person " + support::debug_quoted(to) +
                            ": a helper is someone met with person-invite");
  const std::uint64_t minutes = request::count(request, "minutes", kDefaultMinutes);
  // Checked here as well, since the start below is computed from them.
  if (minutes == 0 || minutes > helper::kMaxMinutes)
    co_return support::fail(fmt::format("a helper may help for 1 to {} minutes", helper::kMaxMinutes));
  // Written, with its flush, on the blocking pool before the helper hears
  // of it.
  auto grant = co_await session.node().blocking(
      [](const std::string& id, const std::string& name, auto minutes) {
        // grant_start reads the clock here, on the pool, so time spent waiting for a thread isn't
        // taken from the grant.
        return helper::grant_in(store::home(), id, name, minutes, grant_start(minutes));
      },
      device->id, device->name, minutes);
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  json told = {{"t", "help-granted"}, {"until", grant->until}};
  co_await tell_helper(session.node(), grant->key, std::move(told));
  json done = {{"ev", "done"}, {"grant", as_json(*grant)}};
  co_return co_await session.say(done);
}

Task<support::Status> help_revoke_command(Session& session, const json&) {
  auto ended = helper::revoke();
  // With no grant to end nobody is told, and the command still succeeds with "ended" null.
  if (ended) {
    json told = {{"t", "help-end"}};
    co_await tell_helper(session.node(), ended->key, std::move(told));
  }
  json done = {{"ev", "done"}, {"ended", ended ? json(ended->name) : json(nullptr)}};
  co_return co_await session.say(done);
}

Task<support::Status> help_state_command(Session& session, const json&) {
  auto live = helper::live();
  // "now" is this node's clock in seconds, which lets the client work out the time left without
  // trusting its own clock. "most" is the same bound that help_grant_command enforces.
  json done = {{"ev", "done"},
               {"grant", live ? as_json(*live) : json(nullptr)},
               {"now", now_s()},
               {"most", helper::kMaxMinutes}};
  co_return co_await session.say(done);
}

Task<support::Status> help_asks_command(Session& session, const json&) {
  // Starts as an array so that no asks gives [] and not null.
  json asks = json::array();
  for (const auto& ask : helper::asks()) asks.push_back(json::parse(ask.to_json().dump()));
  json done = {{"ev", "done"}, {"asks", std::move(asks)}};
  co_return co_await session.say(done);
}

Task<support::Status> help_phone_link_command(Session& session, const json&) {
  const auto own = session.node().endpoint.addr();
  const varrow::RelayUrl* relay = own.relay_url();
  if (relay == nullptr) co_return support::fail("no relay yet: a phone reaches this computer through one");
  // If the list of own relays can't be had, the relay counts as not our own and the link carries
  // no pass.
  auto mine = own_relays();
  const bool own_relay =
      mine && std::find(mine->begin(), mine->end(), *relay) != mine->end();
  std::optional<std::string> pass;
  // A pass is made only for a relay on our own list, with that relay as its audience. The key is
  // read only in this case, and failing to read it fails the command rather than giving a link
  // without its pass.
  if (own_relay && !relay->host().empty()) {
    auto key = store::key();
    if (!key) co_return std::unexpected(std::move(key.error()));
    pass = qiv_p2p_base::pass::make(store::endpoint_key(*key), pass_audience(*relay),
                                    kPhonePassSeconds);
  }
  const std::string link =
      help::phone_link(own.id.to_string(), relay->as_str(), store::my_name(), pass);
  json done = {{"ev", "done"}, {"url", link}};
  co_return co_await session.say(done);
}

}  // namespace qiv_p2p::serve
