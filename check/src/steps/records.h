// The two records that every `qiv-check --do` answers with: the answer
// record ({ok, say, step}) of a step carried out, and the plan record of a
// step that was only asked what it would do (nothing changed). Agents read
// their members by name, so the names and texts are fixed.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "facts/record.h"

namespace steps {

// {"ok": ok, "say": say, "step": step}
facts::Json answer(std::string_view step, bool ok, std::string_view say);

// The plan record: the answer record (ok exactly when nothing is refused,
// say the first refusal or else `ready`) with `plan` true, `needs_admin`
// (and `asks`) for the steps that need the administrator, `restarts`,
// `reversible`, `will`, `checks` (an empty list for null) and `refuses`.
facts::Json plan(std::string_view step, std::vector<std::string> will, facts::Json checks,
                 std::vector<std::string> refuses, bool restarts, bool reversible,
                 std::string_view ready);

// Whether `step` needs administrator rights when carried out.
bool needs_admin(std::string_view step);

}  // namespace steps
