/*
 * Builds the JSON records from plain values. A plan starts as an answer record and gains its
 * further members, so both share "ok", "say" and "step", and needs_admin decides two of the plan's
 * members.
 */
#include "steps/records.h"

namespace steps {

using facts::Json;

Json answer(std::string_view step, bool ok, std::string_view say) {
  return Json{{"ok", ok}, {"say", std::string(say)}, {"step", std::string(step)}};
}

bool needs_admin(std::string_view step) {
  return step == "make-room" || step == "install-beside" || step == "restart";
}

Json plan(std::string_view step, std::vector<std::string> will, Json checks,
          std::vector<std::string> refuses, bool restarts, bool reversible,
          std::string_view ready) {
  // Copied out now, because `refuses` is moved into the record further down.
  const std::string say = refuses.empty() ? std::string(ready) : refuses.front();
  Json record = answer(step, refuses.empty(), say);
  record["plan"] = true;
  record["needs_admin"] = needs_admin(step);
  if (needs_admin(step)) record["asks"] = "macOS asks for your password next.";
  record["restarts"] = restarts;
  record["reversible"] = reversible;
  record["will"] = std::move(will);
  record["checks"] = checks.is_null() ? Json::array() : std::move(checks);
  record["refuses"] = std::move(refuses);
  return record;
}

}  // namespace steps
