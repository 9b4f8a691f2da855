/*
 * Serves the asks held for a person's app once the user allows it. allow_asks takes the held asks,
 * records the permission and hands them one by one to serve_ask, then drops those that were
 * served. The merge or the sharing is awaited and decides whether an ask was served; the sync with
 * the person's device is only started.
 */
#include "serve/features/asks.h"

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json_members.h"
#include "base/people.h"
#include "base/stamp.h"
#include "notes/notes.h"
#include "serve/control/note_share.h"
#include "serve/features/note_sync.h"
#include "serve/features/talk_sync.h"
#include "serve/features/talks.h"
#include "talk/line.h"

namespace qiv_p2p::serve {

namespace {

namespace people = qiv_p2p_base::people;
using nlohmann::json;
using qiv_p2p_base::json_members::text_member;

// Runs one exchange for a talk a person was let into; its failure is logged.
void answer_held_talk(const std::shared_ptr<Service>& node, std::string talk, std::string device) {
  // The lambda captures nothing: its arguments are copied into the coroutine's frame, while
  // captures would be gone with the lambda object.
  node->spawn("held talk", [](std::shared_ptr<Service> node, std::string talk,
                              std::string device) -> Task<void> {
    auto synced = co_await sync_talk(node, talk, device);
    if (!synced)
      qiv_p2p_base::stamp::say(
          fmt::format("talk {}: {}", qiv_p2p_talk::short_form(talk), synced.error().to_string()));
  }(node, std::move(talk), std::move(device)));
}

// One held ask let in.
Task<support::Status> serve_ask(const std::shared_ptr<Service>& node, const qiv_p2p_base::store::Device& person,
                                const json& ask) {
  const std::string kind = text_member(ask, "kind");
  if (kind == "talk") {
    auto start_value = ask.is_object() && ask.contains("start") ? ask["start"] : json(nullptr);
    QIV_CO_TRY(auto start, qiv_p2p_talk::Line::from_value(start_value));
    QIV_CO_TRY(Merged merged, co_await merge_talk(*node, start, {}));
    answer_held_talk(node, merged.talk->id(), person.id);
  } else if (kind == "note") {
    const std::string note = note_key(text_member(ask, "id"));
    QIV_CO_TRY_VOID(people::share_note(note, person.id));
    auto notes = qiv_p2p_notes::notes();
    if (!notes) co_return support::fail("notes aren't open");
    auto made = co_await node->blocking(
        [](const auto& notes, const std::string& note) -> support::Status {
          // A note that already has a version is left as it is, so serving the same ask twice
          // doesn't empty it.
          if (notes->version(note)) return {};
          return notes->create_empty(note);
        },
        notes, note);
    QIV_CO_TRY_VOID(made);
    (void)sync_note_soon(node, note, person.id);
  }
  co_return support::Status();
}

}  // namespace

Task<support::Result<std::size_t>> allow_asks(std::shared_ptr<Service> node, const qiv_p2p_base::store::Device& person,
                                              std::string_view app) {
  auto asks = people::asks_of(person.id, app);
  QIV_CO_TRY_VOID(people::allow(person.id, app));
  std::vector<json> served;
  support::Status outcome;
  // Stops at the first failure. With three asks and the second failing, the first is dropped below
  // and the other two stay held.
  for (const auto& ask : asks) {
    outcome = co_await serve_ask(node, person, ask);
    if (!outcome) break;
    served.push_back(ask);
  }
  auto dropped = people::drop_asks(served);
  // Raised after a failure too, since the permission is already recorded by then.
  node->raise_changed();
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  QIV_CO_TRY_VOID(dropped);
  co_return asks.size();
}

}  // namespace qiv_p2p::serve
