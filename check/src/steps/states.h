// The step states of `qiv-check --steps`: the level in force, each of whose
// steps has gained `state` ("done", "needed", "blocked" or "unknown") and,
// when there is something to say, `why`. A Mac's facts are stated by the Mac
// rules on the macOS level; any other facts by the Windows rules on the
// Windows level, whose Secure Boot walk also gets the guide's entry for the
// computer.
//
// The rules read the facts record and the step context: what this
// computer's product folder and disks say (blank for facts read from a
// file). No rule fails; missing facts fall into "unknown" or the defaults.
// Building a context runs diskutil; call from one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "facts/record.h"

namespace level {

struct StepContext {
  std::optional<std::string> installer;  // <data>/omarchy.iso, when it exists
  bool local = false;                    // the facts are this computer's own
  bool layout_written = false;           // <data>/help/table-before.txt exists
  bool unpinned = false;                 // never set by this program (a Windows matter)
  bool staged = false;                   // the volume QIVSTAGE exists
  facts::Json room_plan;                 // make-room's plan for "42", or null
};

// The context of this computer for `facts` (the disks are asked only when
// the facts' `system` is "mac" or "windows").
StepContext step_context(const facts::Json& facts);

// The macOS level in force with every step stated by the Mac rules.
facts::Json steps_mac(const facts::Json& facts, const StepContext& context);
// The Windows level in force with every step stated by the Windows rules.
facts::Json steps_windows(const facts::Json& facts, const StepContext& context);

// The same, on a level handed in (the ones above take `level::get`); a
// level that is not an object comes back as it is.
facts::Json stated_mac(facts::Json level, const facts::Json& facts, const StepContext& context);
facts::Json stated_windows(facts::Json level, const facts::Json& facts, const StepContext& context);

// Sets `state`, and `why` when it is not empty; a step that is not an
// object is left as it is.
void set_state(facts::Json& step, std::string_view state, std::string_view why);

// What --steps prints: the context of this computer when the facts were
// gathered here (blank otherwise), then the Mac or the Windows rules.
facts::Json step_states(const facts::Json& facts, bool gathered);

}  // namespace level
