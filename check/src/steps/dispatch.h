// The whole of `qiv-check --do STEP`: the Windows level's cleanup step is
// answered here, every other step goes to the Mac steps (steps/mac_steps.h),
// which also answer the Windows-only steps with "No step called ...".
//
// Nothing fails: every problem is a record with `ok` false. Call from one
// thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "facts/record.h"

namespace steps {

// The answer or plan record of `step` with its argument (empty when --arg
// was not given), carried out or, with `plan`, only planned.
facts::Json run(const std::string& step, const std::string& arg, bool plan);

// The ids the cleanup step is given: a JSON list of texts when the argument
// starts with "[" (after white space; an unreadable list is empty), else the
// pieces between "|".
std::vector<std::string> cleanup_ids(std::string_view arg);

}  // namespace steps
