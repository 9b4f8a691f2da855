/*
 * Gives each step of an install level a state (done, needed, blocked or unknown) and often a
 * reason. step_states picks the macOS or Windows level and builds the context: what this machine's
 * folder, staged installer and make-room plan say. The level then passes through `stated`, which
 * calls the system's rules once per step. Those rules try the shared opening steps first, then
 * their own, and leave the rest to the shared closing steps. Facts are read through lookups that
 * tolerate missing members, so incomplete facts still give every step object a state.
 */
#include "steps/states.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "check/gb_text.h"
#include "dirs/dirs.h"
#include "levels/channel.h"
#include "steps/mac_steps.h"
#include "steps/secure_boot.h"

namespace level {
namespace {

using facts::Json;

// Windows' sizes are binary gigabytes; the room is counted in decimal ones.
constexpr double kGiBinGB = 1.073741824;
constexpr std::string_view kUnknownStep = "qiv-check doesn't know this step yet.";

// Follows symbolic links and doesn't open the file, so it shows only that something is there. Any
// failure of stat counts as absent.
bool can_stat(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Null when the object isn't one or lacks the key. The pointer leads into `object`, so it is good
// only while that lives unchanged.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_or_empty(const Json* v) {
  return std::string(facts::text(v).value_or(""));
}

std::string_view trim_spaces(std::string_view s) {
  while (s.starts_with(' ')) s.remove_prefix(1);
  while (s.ends_with(' ')) s.remove_suffix(1);
  return s;
}

// The values the Windows rules read.
struct WindowsRoom {
  // Points into the facts given to windows_room, which must outlive this struct.
  const Json* drive = nullptr;
  std::string letter = "C:";
  std::string bitlocker;
  bool locked = false;
  // Decimal gigabytes, as are `need` and `free_beyond`; the drive's figures are converted before
  // they are stored.
  double room = 0;
  bool room_there = false;
  double need = 42;
  // Free space less a reserve of 20. The starting value is what zero free space would give, so an
  // unread figure counts as none.
  double free_beyond = -20;
  std::string secure_boot;
  bool plan_ok = false;
  // Whether the plan's verdict can be used at all; `plan_ok` alone doesn't tell a refusal from a
  // missing plan.
  bool plan_tells = false;
  bool fix_unpin = false;
  std::string refusal;
  // Starts with a space, since it is mostly appended to another sentence.
  std::string note;
};

// Gathers once what several Windows steps need, so that they all judge by the same numbers.
WindowsRoom windows_room(const Json& f, const StepContext& c) {
  WindowsRoom w;
  if (const Json* drives = member(f, "drives"); drives && drives->is_array()) {
    for (const auto& d : *drives) {
      // If several drives are marked as Windows', the last one is used.
      if (facts::is_true(member(d, "windows"))) w.drive = &d;
    }
  }
  const Json none;
  const Json& drive = w.drive ? *w.drive : none;
  if (const auto letter = facts::text(member(drive, "letter"))) w.letter = *letter;
  w.bitlocker = text_or_empty(member(drive, "bitlocker"));
  // Suspended and half-finished encryption count as locked too. "decrypting" doesn't:
  // state_windows handles it separately.
  w.locked = w.bitlocker == "on" || w.bitlocker == "locked" || w.bitlocker == "waiting" ||
             w.bitlocker == "encrypting" || w.bitlocker == "suspended";

  std::optional<double> room;
  // Keeps the largest figure offered, converted to decimal gigabytes. Figures are not added
  // together, because each stands for a separate stretch of room.
  auto consider = [&room](const Json* v) {
    if (const auto n = facts::number(v))
      room = std::max(room.value_or(*n * kGiBinGB), *n * kGiBinGB);
  };
  consider(member(drive, "room_after_gb"));
  if (const Json* disks = member(f, "disks"); disks && disks->is_array()) {
    for (const auto& d : *disks) {
      if (facts::is_true(member(d, "windows"))) consider(member(d, "unallocated_gb"));
    }
  }
  w.room = room.value_or(0);
  // Half a gigabyte under the 42 asked for is accepted. For example, 39 binary gigabytes are 41.88
  // decimal ones and pass, while 38 are 40.80 and don't.
  w.room_there = w.room >= 41.5;
  // With 60 binary gigabytes free this is 64.42 - 20 = 44.42, enough for 42; with 50 it is 33.69,
  // which is too little.
  if (const auto free = facts::number(member(drive, "free_gb")))
    w.free_beyond = *free * kGiBinGB - 20;
  w.secure_boot = text_or_empty(facts::at(f, "firmware.secure_boot"));

  const Json& plan = c.room_plan;
  w.plan_ok = facts::is_true(member(plan, "ok"));
  bool smallest_said = false;
  if (const Json* checks = member(plan, "checks");
      checks && checks->is_array() && !checks->empty()) {
    const Json* smallest = member(checks->front(), "smallest_windows_allows");
    smallest_said = smallest != nullptr && !smallest->is_null();
  }
  // A refusal always tells something. An ok plan tells something only if its first check holds the
  // smallest size Windows allows; with that null or absent, the plan is treated as not having an
  // answer.
  w.plan_tells = plan.is_object() && !plan.empty() && (!w.plan_ok || smallest_said);
  w.fix_unpin = facts::text(member(plan, "fix")) == "room-unpin";
  if (const Json* refuses = member(plan, "refuses");
      refuses && refuses->is_array() && !refuses->empty()) {
    w.refusal = text_or_empty(&refuses->front());
  }
  if (c.unpinned) {
    w.note =
        " Hibernation and the page file are still off: make-room puts them back (or room-repin on "
        "its own).";
  }
  return w;
}

std::string step_id(const Json& step) {
  return text_or_empty(member(step, "id"));
}

// The steps that open every system's table, `machine` naming this one ("this
// Mac's"); false for any other step, whose state is left to the caller.
bool state_opening_step(Json& step, const std::string& id, const StepContext& c,
                        std::string_view machine) {
  if (id == "get-app") {
    set_state(step, "done", "qiv-check is running.");
  } else if (id == "table-before") {
    // Asked before layout_written, because without a local folder a missing file proves nothing.
    if (!c.local) {
      set_state(step, "unknown", fmt::format("Only {} Brannoc folder can say.", machine));
    } else if (c.layout_written) {
      set_state(step, "done", "The layout before is written down.");
    } else {
      set_state(step, "needed", "");
    }
  } else if (id == "files-copy") {
    // No fact can settle this, so the step never becomes done here.
    set_state(step, "needed", "Only you know whether your files have a copy.");
  } else {
    return false;
  }
  return true;
}

// The steps that close every system's table, and any step the table does not
// know; `starts_at` says when a staged installer starts ("the next start").
void state_closing_step(Json& step, const std::string& id, const StepContext& c,
                        std::string_view starts_at) {
  if (id == "get-installer") {
    if (c.installer)
      return set_state(step, "done", "It's downloaded (its check compares the hash).");
    // A missing installer means "needed" only when this machine's own folder was looked at.
    return set_state(step, c.local ? "needed" : "unknown", "");
  }
  if (id == "install-beside") {
    if (c.staged)
      return set_state(step, "done",
                       fmt::format("Brannoc's installer is set up and starts at {}.", starts_at));
    return set_state(step, c.local ? "needed" : "unknown", "");
  }
  if (id == "restart-install") return set_state(step, "needed", "");
  set_state(step, "unknown", kUnknownStep);
}

void state_mac(Json& step, const Json& f, const StepContext& c) {
  const std::string id = step_id(step);
  if (state_opening_step(step, id, c, "this Mac's")) return;
  if (id == "make-room") {
    const Json* container = facts::at(f, "mac.container");
    // Comes before the plan: without a container in the facts, no plan can make room.
    if (container == nullptr || container->is_null()) {
      return set_state(step, "blocked",
                       "macOS's disk isn't APFS, or couldn't be read: a person can look with you.");
    }
    const Json& plan = c.room_plan;
    if (!plan.is_object() || plan.empty()) {
      return set_state(step, "unknown",
                       "Only this Mac's diskutil can say how much room macOS gives.");
    }
    const std::string say = text_or_empty(member(plan, "say"));
    if (facts::is_true(member(plan, "ok"))) {
      const Json* will = member(plan, "will");
      // An accepted plan with nothing left to do means that the room is there already, and the
      // plan's own text becomes the reason.
      if (will && will->is_array() && will->empty()) return set_state(step, "done", say);
      return set_state(step, "needed", "");
    }
    const Json* refuses = member(plan, "refuses");
    // In a plan built by steps::plan the first refusal and `say` are the same text. The fallback
    // below serves records without refusals, such as a bare answer.
    if (refuses && refuses->is_array() && !refuses->empty() && refuses->front().is_string()) {
      return set_state(step, "blocked", refuses->front().get<std::string>());
    }
    return set_state(step, "blocked", say);
  }
  state_closing_step(step, id, c, "the next start");
}

void state_windows(Json& step, const Json& f, const StepContext& c, const WindowsRoom& w) {
  const std::string id = step_id(step);
  const std::string& letter = w.letter;
  if (state_opening_step(step, id, c, "this computer's")) return;
  if (id == "bitlocker-key" || id == "bitlocker-off") {
    // The key step and the unlocking step share their rules, and part ways only while Windows is
    // decrypting.
    if (w.locked) return set_state(step, "needed", "");
    if (w.bitlocker == "off" || w.bitlocker == "not_encryptable") {
      return set_state(step, "done", fmt::format("Drive {} isn't locked.", letter));
    }
    if (w.bitlocker == "decrypting") {
      // The key is no longer asked for once unlocking has begun, but the unlocking step stays open
      // until it has finished.
      return set_state(
          step, id == "bitlocker-key" ? "done" : "needed",
          fmt::format(
              "Windows is unlocking drive {}. Leave the computer on, and check again later.",
              letter));
    }
    return set_state(step, "unknown",
                     fmt::format("Couldn't read whether drive {} is locked.", letter));
  }
  if (id == "fast-startup-off") {
    if (facts::is_true(f, "windows.fast_startup")) return set_state(step, "needed", "");
    return set_state(step, "done", "Fast Startup is off.");
  }
  if (id == "room-cleanup") {
    if (!w.room_there && w.free_beyond < w.need) {
      // Free space below the reserve is counted as 0, so the gap is never more than 42. With 33.69
      // beyond the reserve it is 8.31.
      const double gap = w.need - std::max(w.free_beyond, 0.0);
      return set_state(
          step, "needed",
          fmt::format("About {} GB more is needed on drive {}.", check::gb_text(gap), letter));
    }
    return set_state(step, "done", "There's room enough.");
  }
  if (id == "room-unpin") {
    // Room that exists settles the step whatever the plan says, so this must come before the plan
    // is read.
    if (w.room_there) return set_state(step, "done", "The room is already there.");
    if (!w.plan_tells) {
      return set_state(step, "unknown",
                       "Only make-room's plan, with Windows' permission, can tell whether "
                       "something is in the way.");
    }
    if (w.plan_ok) return set_state(step, "done", "Nothing is in the way." + w.note);
    // Only a refusal whose fix is room-unpin makes this step the one to do. For any other, the
    // step is blocked, or done if unpinning has already happened.
    if (w.fix_unpin) return set_state(step, "needed", w.refusal);
    return set_state(step, c.unpinned ? "done" : "blocked", w.refusal + w.note);
  }
  if (id == "make-room") {
    if (w.room_there) {
      return set_state(
          step, "done",
          fmt::format("There's {} GB of empty room beside Windows.", check::gb_text(w.room)) +
              w.note);
    }
    // Too little free space is reported before any refusal of the plan, so the user is sent to the
    // cleanup step first.
    if (w.free_beyond < w.need) return set_state(step, "blocked", "Free up room first.");
    if (w.plan_tells && !w.plan_ok) {
      return set_state(step, "blocked",
                       w.fix_unpin ? std::string("Free the end of the drive first.") : w.refusal);
    }
    // Here the note stands alone, so its leading space goes. An empty note adds no reason.
    return set_state(step, "needed", trim_spaces(w.note));
  }
  // Both steps depend on the same fact: the trip into the firmware settings is needed only while
  // Secure Boot is on.
  if (id == "firmware" || id == "secure-boot-off") {
    if (w.secure_boot == "on") return set_state(step, "needed", "");
    if (w.secure_boot == "off") return set_state(step, "done", "Secure Boot is off.");
    return set_state(step, "unknown", "Couldn't read Secure Boot.");
  }
  state_closing_step(step, id, c, "the next restart");
}

// The guide's entry for this computer, on a walk that asks for it.
void add_walk(Json& step, const Json& f) {
  const Json* walk = member(step, "walk");
  if (walk == nullptr || !walk->is_object() || !facts::text(member(*walk, "match")).has_value() ||
      *facts::text(member(*walk, "match")) != "maker") {
    return;
  }
  const Json* computer = member(f, "computer");
  // Facts without a computer pass null, which brings the generic entry, so the walk still has
  // something to show.
  const Json entry = secure_boot(computer ? *computer : Json());
  Json maker = Json::object();
  for (const char* key : {"name", "setup_key", "boot_menu_key", "steps", "gotcha", "checked"}) {
    const Json* v = member(entry, key);
    // A key the entry lacks becomes null, so all six are present for the reader. The entry's id
    // and match patterns are left out.
    maker[key] = v ? *v : Json();
  }
  step["walk"]["maker"] = std::move(maker);
}

// Every step of the level stated by `state` in order; entries that are not
// objects cannot take a state and pass through as they are.
template <typename State>
Json stated(Json level, State state) {
  if (!level.is_object()) return level;
  Json steps = Json::array();
  // A level whose "steps" is missing or not a list ends up with an empty list.
  if (const auto old = level.find("steps"); old != level.end() && old->is_array())
    steps = std::move(*old);
  for (auto& step : steps) {
    if (step.is_object()) state(step);
  }
  level["steps"] = std::move(steps);
  return level;
}

}  // namespace

// An empty `why` writes nothing, so a reason already in the step stays as it was.
void set_state(Json& step, std::string_view state, std::string_view why) {
  if (!step.is_object()) return;
  step["state"] = std::string(state);
  if (!why.empty()) step["why"] = std::string(why);
}

// Looks at the machine it runs on, so `f` must be this machine's own facts.
StepContext step_context(const Json& f) {
  StepContext c;
  const auto product = qiv_dirs::qiv();
  if (const auto installer = product / "omarchy.iso"; can_stat(installer))
    c.installer = installer.string();
  c.layout_written = can_stat(product / "help" / "table-before.txt");
  const auto system = facts::text(member(f, "system"));
  if (system == "mac" || system == "windows") {
    c.staged = mac_steps::staged();
    // Asks for the same 42 that WindowsRoom::need holds; the two have to change together.
    c.room_plan = mac_steps::run("make-room", "42", true);
  }
  c.local = true;
  c.unpinned = false;
  return c;
}

Json stated_mac(Json level, const Json& f, const StepContext& c) {
  return stated(std::move(level), [&](Json& step) { state_mac(step, f, c); });
}

Json stated_windows(Json level, const Json& f, const StepContext& c) {
  // Worked out once for the whole level. It points into `f`, which outlives the call.
  const WindowsRoom w = windows_room(f, c);
  return stated(std::move(level), [&](Json& step) {
    state_windows(step, f, c, w);
    // Runs after the state is set and independently of it, so even a step that is done keeps its
    // instructions.
    add_walk(step, f);
  });
}

Json steps_mac(const Json& f, const StepContext& c) {
  return stated_mac(level::get("os-beside-macos"), f, c);
}
Json steps_windows(const Json& f, const StepContext& c) {
  return stated_windows(level::get("os-beside-windows"), f, c);
}

Json step_states(const Json& f, bool gathered) {
  // Facts that weren't gathered here may describe another computer, so this machine's files and
  // plan are not consulted for them.
  const StepContext context = gathered ? step_context(f) : StepContext{};
  // Any system other than "mac", even a missing one, gets the Windows level.
  return facts::text(member(f, "system")) == "mac" ? steps_mac(f, context)
                                                   : steps_windows(f, context);
}

}  // namespace level
