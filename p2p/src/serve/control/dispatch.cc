/*
 * Maps a command's name to the function that carries it out, through a constant table that is
 * searched from the top; as nothing here changes at run time, lookups need no lock.
 */
#include "serve/control/dispatch.h"

#include <array>
#include <utility>

#include "serve/control/circle_join.h"
#include "serve/control/devices.h"
#include "serve/control/give.h"
#include "serve/control/guest_calls.h"
#include "serve/control/identity.h"
#include "serve/control/note_share.h"
#include "serve/control/people.h"
#include "serve/control/talks.h"
#include "serve/features/ask_engine.h"
#include "serve/features/files_cmd.h"
#include "serve/features/forward.h"
#include "serve/features/help.h"
#include "serve/features/pairing.h"
#include "serve/features/send.h"
#include "serve/features/versions_cmd.h"

namespace qiv_p2p::serve {

namespace {

// The size has to follow the rows: with too many rows it doesn't compile, and with too few the
// array ends in empty names with null handlers. "share", "files" and "get" lead to one handler,
// which receives the whole request.
constexpr std::array<std::pair<std::string_view, Handler>, 37> kCommands{{
    {"id", id_command},
    {"watch", watch_command},
    {"talk", talk_command},
    {"talks", talks_command},
    {"talk-new", talk_new_command},
    {"say", say_command},
    {"share", files_cmd},
    {"files", files_cmd},
    {"get", files_cmd},
    {"send", send_command},
    {"forward", forward_command},
    {"note-share", note_share_command},
    {"versions", versions_command},
    {"circle", circle_command},
    {"people", people_command},
    {"forget", forget_command},
    {"allow", allow_command},
    {"deny", deny_command},
    {"asks", asks_command},
    {"answer", answer_command},
    {"relay-pass", relay_pass_command},
    {"invite", invite_command},
    {"join", join_command},
    {"give", give_command},
    {"take", take_command},
    {"person-invite", person_invite_command},
    {"person-join", person_join_command},
    {"ping", ping_command},
    {"devices", devices_command},
    {"about", about_command},
    {"ask", ask_command},
    {"help-ask", help_ask_command},
    {"help-grant", help_grant_command},
    {"help-revoke", help_revoke_command},
    {"help-state", help_state_command},
    {"help-asks", help_asks_command},
    {"help-phone-link", help_phone_link_command},
}};

}  // namespace

// The first match wins, so a second row with the same name would never be reached. Names are
// compared exactly: "ID" doesn't find "id".
Handler find_handler(std::string_view cmd) {
  for (const auto& [name, handler] : kCommands) {
    if (name == cmd) return handler;
  }
  return nullptr;
}

}  // namespace qiv_p2p::serve
