/*
 * Answers a control session's request to share one note with a person. The request passes through
 * checks for open notes, the note itself and the person before the share is recorded, so a refusal
 * leaves no share behind.
 */
#include "serve/control/note_share.h"

#include "base/people.h"
#include <functional>
#include "notes/notes.h"
#include "serve/control/request.h"
#include "serve/features/note_sync.h"

namespace qiv_p2p::serve {

std::string note_key(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    // Only A to F are changed, so "0AFx" becomes "0afx"; an id with other characters isn't refused
    // here.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Task<support::Status> note_share_command(Session& session, const nlohmann::json& request) {
  const std::string note = request::text(request, "note");
  auto notes = qiv_p2p_notes::notes();
  if (!notes) co_return support::fail("notes aren't open");
  auto version = co_await session.node().blocking(
      [](const auto& notes, const std::string& note) { return notes->version(note); }, notes, note);
  if (!version) co_return support::fail("no note " + note + " here");
  const std::string with = request::text(request, "with");
  QIV_CO_TRY(auto person, qiv_p2p_base::people::find(with));
  if (!person) co_return support::fail("no person " + with + " (a person comes in with person-invite)");
  const std::string key = note_key(note);
  QIV_CO_TRY_VOID(qiv_p2p_base::people::share_note(key, person->id));
  (void)sync_note_soon(session.node_ptr(), key, person->id);
  const nlohmann::json done = {{"ev", "done"}, {"note", note}, {"with", person->name}};
  co_return co_await session.say(done);
}

}  // namespace qiv_p2p::serve
