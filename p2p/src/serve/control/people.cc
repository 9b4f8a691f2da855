/*
 * Carries out the commands about the Circle, people, an own device, held asks and relay passes.
 * Each handler reads its request, works on the stored records or the node's shared state, and
 * answers with one "done" event; an error returned earlier takes that event's place. The Circle is
 * read under `circle_lock` and the paths are touched under `paths_lock`, while `allow_command` and
 * `deny_command` share `asked` for their checks.
 */
#include "serve/control/people.h"

#include <functional>
#include <limits>

#include "base/devices.h"
#include "base/json_members.h"
#include "base/pass.h"
#include "base/people.h"
#include "base/store.h"
#include "base/white_space.h"
#include "serve/control/request.h"
#include "serve/control/tickets.h"
#include "serve/features/asks.h"
#include "varrow/addr/relay_url.h"

namespace qiv_p2p::serve {

namespace {

namespace people = qiv_p2p_base::people;
namespace store = qiv_p2p_base::store;
using nlohmann::json;

constexpr std::uint64_t kDaySeconds = 86400;

using qiv_p2p_base::json_members::text_member;

struct Asked {
  std::string app;
  store::Device person;
};

// "from" and "app" of allow and deny: the person and the trimmed app.
support::Result<Asked> asked(const json& request) {
  const std::string from = request::text(request, "from");
  const std::string app(qiv_p2p_base::trim_white_space(request::text(request, "app")));
  // Tested after trimming and before the person is looked up, so an app of "  " gives this error
  // even when the person is unknown too.
  if (app.empty()) return support::fail("say which app");
  QIV_TRY(auto person, people::find(from));
  if (!person) return support::fail("no person " + from);
  return Asked{app, std::move(*person)};
}

}  // namespace

Task<support::Status> circle_command(Session& session, const json&) {
  Service& node = session.node();
  // Taken before the test for a Circle, so that the test, the entry count and the state all speak
  // of the same moment.
  auto guard = co_await node.circle_lock.lock();
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  if (!node.circle) co_return support::fail("no Circle yet: give Brannoc to someone to start one");
  const json done = {{"entries", node.circle->entries().size()},
                     {"ev", "done"},
                     {"state", node.circle->state().to_json()}};
  co_return co_await session.say(done);
}

Task<support::Status> people_command(Session& session, const json&) {
  Service& node = session.node();
  json list = json::array();
  {
    // The guard's block closes before the answer is written, so a slow client doesn't keep others
    // from the paths. A person counts as online when the paths hold an entry for their id.
    auto guard = co_await node.paths_lock.lock();
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    for (const auto& person : people::all()) {
      list.push_back({{"id", person.id},
                      {"kind", person.kind},
                      {"name", person.name},
                      {"online", node.paths.contains(person.id)}});
    }
  }
  const json done = {{"ev", "done"}, {"people", std::move(list)}};
  co_return co_await session.say(done);
}

Task<support::Status> forget_command(Session& session, const json& request) {
  Service& node = session.node();
  const std::string who = request::text(request, "who");
  // An empty text would match the first device of the list.
  std::optional<store::Device> device;
  if (!who.empty()) {
    QIV_CO_TRY(device, store::find(who));
  }
  // Reached with no device both for an empty "who" and for one that matched nothing.
  if (!device) co_return support::fail("no such device");
  // Written on the blocking pool: the record's flush may wait on the disk.
  QIV_CO_TRY(bool was_there,
             co_await node.blocking([](const std::string& id) { return store::forget(id); }, device->id));
  {
    // The path goes only after the record was forgotten without error, so a failed write leaves it
    // in place. The block releases the lock before `raise_changed` and the answer.
    auto guard = co_await node.paths_lock.lock();
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    node.paths.erase(device->id);
  }
  node.raise_changed();
  const json done = {{"ev", "done"}, {"forgot", device->name}, {"id", device->id}, {"was_there", was_there}};
  co_return co_await session.say(done);
}

Task<support::Status> allow_command(Session& session, const json& request) {
  QIV_CO_TRY(Asked who, asked(request));
  QIV_CO_TRY(std::size_t came, co_await allow_asks(session.node_ptr(), who.person, who.app));
  const json done = {{"allowed", who.app}, {"came", came}, {"ev", "done"}, {"from", who.person.name}};
  co_return co_await session.say(done);
}

Task<support::Status> deny_command(Session& session, const json& request) {
  QIV_CO_TRY(Asked who, asked(request));
  // Taking the asks removes them and returns them, and their number becomes "denied"; it may be 0.
  QIV_CO_TRY(auto taken, people::take_asks(who.person.id, who.app));
  session.node().raise_changed();
  const json done = {{"denied", taken.size()}, {"ev", "done"}};
  co_return co_await session.say(done);
}

Task<support::Status> asks_command(Session& session, const json&) {
  json list = json::array();
  // Each `ask` is a copy, so dropping "start" and adding "name" change the answer and not the
  // stored list. Entries that aren't objects are passed over.
  for (auto ask : people::read_list("asks.json")) {
    if (!ask.is_object()) continue;
    ask.erase("start");
    // An ask whose sender is no longer among the people is still listed, with an empty name.
    auto person = people::by_id(text_member(ask, "from"));
    ask["name"] = person ? person->name : "";
    list.push_back(std::move(ask));
  }
  const json done = {{"asks", std::move(list)}, {"ev", "done"}};
  co_return co_await session.say(done);
}

std::uint64_t pass_seconds(const json& request) {
  const json* hours = nullptr;
  if (request.is_object()) {
    auto found = request.find("hours");
    if (found != request.end()) hours = &*found;
  }
  // Parsed JSON such as 2 is unsigned and gives 7200, and 0 gives 0, while -1, 1.5, "2" or a
  // missing member give 86400. A value built in C++ from a signed int also counts as not unsigned.
  if (hours == nullptr || !hours->is_number_unsigned()) return kDaySeconds;
  const std::uint64_t h = hours->get<std::uint64_t>();
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  // Dividing first avoids the overflow: 5124095576030431 hours still multiply to
  // 18446744073709551600, and one hour more gives the maximum.
  return h > kMost / 3600 ? kMost : h * 3600;
}

Task<support::Status> relay_pass_command(Session& session, const json& request) {
  auto url = varrow::RelayUrl::parse(request::text(request, "relay"));
  if (!url) co_return support::fail(std::move(url.error()).context("give the relay's URL"));
  // A URL can parse and still have no host, so this is tested apart from the parse, before the
  // audience is derived from it.
  if (url->host().empty()) co_return support::fail("the relay URL has no host");
  const std::string audience = pass_audience(*url);
  const std::uint64_t seconds = pass_seconds(request);
  QIV_CO_TRY(auto key, store::key());
  const std::string pass = qiv_p2p_base::pass::make(store::endpoint_key(key), audience, seconds);
  // "hours" is worked back from the seconds used, so a request without hours reports 24 and one
  // that was capped reports 5124095576030431.
  const json done = {{"ev", "done"}, {"hours", seconds / 3600}, {"pass", pass}, {"relay", url->as_str()}};
  co_return co_await session.say(done);
}

}  // namespace qiv_p2p::serve
