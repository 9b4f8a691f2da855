/*
 * Turns the facts about one computer into the advice record: a machine line, the findings, the
 * ways to get Brannoc Omarchy and which of them is recommended. The entry point runs the findings
 * first, because their verdicts (stopped, locked, room and so on) decide on Linux and Windows
 * which ways open and which steps they list. It then hands the record to one builder per system,
 * which fills in the ways and the recommendation. Small helpers build the steps and ways, so the
 * same step id can appear under several ways with different wording.
 */
#include <optional>
#include <string>

#include <fmt/format.h>

#include "advice/advice.h"
#include "advice/findings.h"
#include "check/gb_text.h"

namespace check::advice {
namespace {

using facts::Json;
using facts::number;
using facts::text;

// The room the beside way needs, in GB. It is a double, so it lands in the record as 42.0. The
// make-room texts spell out "42 GB" themselves and have to change along with it.
constexpr double kNeedGb = 42;
// Where the desktop application can be had on a Linux that the layer does not serve yet.
constexpr std::string_view kDeskAddress = "https://brannoc.org/desk";
constexpr std::string_view kStopped = "Something above stops Brannoc Omarchy on this computer.";
// Starts with a space because it is appended directly after a finished sentence.
constexpr std::string_view kLater = " When you're ready, Brannoc takes Windows' room, from inside Brannoc.";

// The extra members go in first and the three fixed ones are set after them, so an extra named id,
// title or say would be overwritten.
Json step(std::string_view id, std::string_view title, std::string say, Json extra = Json::object()) {
  Json s = std::move(extra);
  s["id"] = id;
  s["title"] = title;
  s["say"] = std::move(say);
  return s;
}

// Every way has a prepare array, empty if there is nothing to do. The erases member is left out
// altogether when not given, and its mere presence makes the text report print ERASES for an open
// way, so don't add it as null or as an empty object.
Json way(std::string_view path, std::string_view title, bool open, std::string why, Json prepare = Json::array(),
         std::optional<Json> erases = std::nullopt) {
  Json w{{"path", path}, {"title", title}, {"open", open}, {"why", std::move(why)}, {"prepare", std::move(prepare)}};
  if (erases) w["erases"] = std::move(*erases);
  return w;
}

// What a way that wipes the computer takes with it, so the warning can name it.
Json erases(const Json& f, std::string_view system, double files_gb) {
  // An empty name falls back to a general phrase, so the warning has something to name.
  Json e{{"system", system.empty() ? std::string("the system on this computer") : std::string(system)}};
  std::optional<double> drive;
  const Json* disks = facts::at(f, "disks");
  if (disks && disks->is_array()) {
    for (const auto& d : *disks) {
      // First choice is the disk that holds Windows. USB disks are passed over, as they aren't the
      // drive being wiped.
      if (text(member(&d, "bus")) == "usb" || !facts::is_true(member(&d, "windows"))) continue;
      // A Windows disk of unknown size still sets drive, to 0. That skips the search below, so
      // another disk's size is never shown in its place, and drive_gb is then left out.
      drive = number(member(&d, "size_gb")).value_or(0);
      break;
    }
    // With no Windows disk, as on a Mac or Linux, the first disk that isn't USB and has a size
    // other than 0 is taken. Sizes 0, 233.5 on USB and 250 give 250.
    if (!drive) {
      for (const auto& d : *disks) {
        if (text(member(&d, "bus")) == "usb") continue;
        if (const double size = number(member(&d, "size_gb")).value_or(0); size != 0) {
          drive = size;
          break;
        }
      }
    }
  }
  // Unknown amounts are omitted instead of being written as 0.
  if (drive && *drive > 0) e["drive_gb"] = *drive;
  if (files_gb > 0) e["files_gb"] = files_gb;
  return e;
}

// For ways that wipe the computer. A total of 30 reads "Copy your 30 GB of files"; a total of 0
// means unknown and reads "Copy your own files".
Json copy_off(double files_total) {
  const std::string what = files_total > 0 ? fmt::format("{} GB of", gb_text(files_total)) : "own";
  return step("files-copy", "Copy your files somewhere safe",
              fmt::format("Brannoc Omarchy replaces everything on this computer. Copy your {} files to a USB drive or "
                          "another computer first, while you can still read them.",
                          what));
}

// Shares the id files-copy with copy_off but suits ways that erase nothing, so only title and text
// tell the two apart.
Json keep_copy() {
  return step("files-copy", "Keep a copy of your files",
              "Nothing is erased, but a copy elsewhere is the one thing that protects you from any mistake.");
}

// The install step for ways that replace the system. The beside way has its own step with the same
// id, because there the installer goes into the room made on the disk.
Json usb_install() {
  return step("install", "Install Brannoc Omarchy",
              "From a USB stick we make together, or from your phone. Coming next.",
              Json{{"confirm",
                    "This downloads Omarchy's installer (6.5 GB) into your own user folder (Brannoc), checks it, and "
                    "gets it ready. Nothing on the computer changes until the restart you choose after."}});
}

// Only the exact value "on" counts; a missing or different value adds no Secure Boot step.
bool secure_boot_on(const Json& f) { return text(f, "firmware.secure_boot") == "on"; }

Json secure_boot(const Json& f) {
  const std::string_view maker = text(f, "computer.maker").value_or("");
  // The sentence is left open here and closed by the second part: "on this LENOVO computer." with
  // a known maker, or just a full stop without one.
  return step("secure-boot-off", "Turn Secure Boot off",
              "We restart the computer straight into its settings screen, and show you where the switch is" +
                  (maker.empty() ? std::string(".") : fmt::format(" on this {} computer.", maker)),
              Json{{"confirm",
                    "This restarts the computer now, straight into its settings screen. Save what you're working on "
                    "first. Nothing is changed by the restart itself; you turn the one switch there, then start "
                    "Windows again."}});
}

// The shut layer way that Mac and Windows computers both get, so that their lists still show all
// three ways.
Json layer_elsewhere() {
  return way("layer", "The Brannoc layer on the Linux you have", false, "For a computer that already runs Linux.");
}

// Takes no findings, so a stop such as too little memory doesn't shut the whole way on an Intel
// Mac. Only the chip decides here.
void mac_ways(const Json& f, Json& record) {
  const bool apple = text(f, "cpu.arch") == "arm64";
  const std::string_view name = text(f, "mac.name").value_or("");
  Json ways = Json::array();
  if (apple) {
    ways.push_back(way("whole", "Brannoc Omarchy on the whole computer", false,
                       "Omarchy doesn't install on Apple's own chips yet."));
  } else {
    ways.push_back(way("whole", "Brannoc Omarchy on the whole computer", true,
                       fmt::format("Erases {} and puts Brannoc Omarchy in its place. Only after a copy of your files, "
                                   "and a warning that names what goes.",
                                   name),
                       Json::array({copy_off(0), usb_install()}), erases(f, name, 0)));
  }
  ways.push_back(way("beside", "Brannoc Omarchy beside macOS", false,
                     apple ? "Apple's own chips can't start Omarchy beside macOS yet."
                           : "Coming next, once it's tested on an Intel iMac."));
  ways.push_back(layer_elsewhere());
  record["ways"] = std::move(ways);
  // Even the open Intel way is not recommended, since it wipes the computer.
  record["recommended"] = "none";
}

void linux_ways(const Json& f, const Findings& found, Json& record) {
  const std::string_view name = text(f, "linux.name").value_or("");
  Json layer;
  // Set in one branch only, and read at the end to pick the recommendation.
  bool layer_open = false;
  // Has to be asked before linux.omarchy: an Omarchy that already has Brannoc sets both facts and
  // would otherwise be offered the layer again.
  if (facts::is_true(f, "linux.qiv")) {
    layer = way("layer", "The Brannoc layer on the Linux you have", false, fmt::format("Brannoc is already on {}.", name));
  } else if (facts::is_true(f, "linux.omarchy")) {
    layer_open = true;
    Json add = step(
        "add-layer", "Add Brannoc",
        fmt::format("One click: {} asks for your password, then Brannoc starts on this desktop{}. Nothing of {}'s changes.",
                    name, ", and all of it after a restart", name),
        Json{{"confirm", fmt::format("This adds Brannoc's package source and its packages (a few MB, from Brannoc's "
                                     "server) to {}: Brannoc's zones and docks{}. {} asks for your password first. "
                                     "Your files, apps and settings stay as they are.",
                                     name, ", its name, start-up screen and login", name)}});
    layer = way("layer", "The Brannoc layer on the Linux you have", true,
                fmt::format("You already run {}. The Brannoc layer adds Brannoc to this desktop and changes nothing of "
                            "{}'s.",
                            name, name),
                Json::array({keep_copy(), std::move(add)}));
  } else {
    layer = way("layer", "The Brannoc layer on the Linux you have", false,
                fmt::format("The Brannoc layer for {} isn't ready yet: it's ready for Omarchy today. On this Linux, "
                            "Brannoc Stradel Desk runs as an app beside what you have ({}).",
                            name.empty() ? std::string_view("this Linux") : name, kDeskAddress));
  }
  Json prepare = Json::array({copy_off(0)});
  if (secure_boot_on(f)) prepare.push_back(secure_boot(f));
  prepare.push_back(usb_install());
  // A stop changes only the open flag and the reason. The steps and the erases member stay in the
  // record, unlike on Windows, where a stopped whole way has neither.
  Json whole = way("whole", "Brannoc Omarchy on the whole computer", !found.stopped,
                   found.stopped ? std::string(kStopped)
                                 : fmt::format("Erases {} and puts Brannoc Omarchy in its place. Only if you want a "
                                               "fresh start: copy your files off first.",
                                               name),
                   std::move(prepare), erases(f, name, 0));
  // The layer comes first on Linux; the other systems list the whole way first. Readers should
  // look a way up by its path, not by its position.
  record["ways"] = Json::array({std::move(layer), std::move(whole),
                                way("beside", "Brannoc Omarchy beside Windows", false, "For a computer with Windows on it.")});
  // The whole way is never recommended here, even when it is open.
  record["recommended"] = layer_open ? "layer" : "none";
}

// Lists the steps in the order they are to be done. The whole way reuses this list when Windows
// can stay, so a step added here shows up under both ways.
Json beside_steps(const Json& f, const Findings& r) {
  Json s = Json::array({keep_copy()});
  // The key is saved before the lock is touched, because it is the way back in if unlocking is
  // interrupted. A drive already being unlocked gets just the waiting step.
  if (r.locked) {
    s.push_back(step("bitlocker-key", "Save your drive's recovery key",
                     "Kept in case anything interrupts the next step. We show it to you (Windows asks your "
                     "permission); write it down, print it, or take a photo with your phone. Not on this computer: a "
                     "key next to the lock opens it for anyone."));
    s.push_back(step("bitlocker-off", "Turn the drive lock off",
                     fmt::format("Brannoc Omarchy's installer can't work next to a locked drive, even a paused one. We "
                                 "open Windows' own switch: turn it off for drive {}, and Windows unlocks the drive in "
                                 "the background while you keep working.",
                                 r.letter)));
  } else if (r.unlocking) {
    s.push_back(step("bitlocker-off", "Wait for the drive lock to come off",
                     fmt::format("Windows is unlocking drive {}. Leave the computer on, then check again.", r.letter)));
  }
  // Fast Startup makes Windows hibernate part of itself at shutdown, which leaves its disk in a
  // state other systems shouldn't use.
  if (facts::is_true(f, "windows.fast_startup")) {
    s.push_back(step("fast-startup-off", "Turn off Fast Startup",
                     "One switch in Windows' power settings; we do it with your permission. Windows then starts a few "
                     "seconds slower.",
                     Json{{"confirm", "This turns off one switch in Windows' power settings, Fast Startup, so Brannoc "
                                      "can read the disk safely. Windows asks your permission first; nothing else "
                                      "changes, and you can turn it back on there."}}));
  }
  // Two measures are in play. If ready_room already reaches 42, neither step is needed and room
  // isn't looked at. Otherwise Windows has to shrink, and files must go first only if room is also
  // below 42.
  if (r.ready_room < kNeedGb) {
    if (r.room < kNeedGb) {
      s.push_back(step("free-up", "Free up room",
                       fmt::format("Free about {} GB on drive {} (Downloads, old files, the Recycle Bin).",
                                   gb_text(kNeedGb - std::max(r.room, 0.0)), r.letter)));
    }
    s.push_back(step("make-room", "Give Brannoc its room",
                     "Windows shrinks its own part of the disk by 42 GB, in one piece, which Brannoc's installer then "
                     "fills. Nothing is erased.",
                     Json{{"gb", kNeedGb},
                          {"confirm", "Windows makes its own part of the disk 42 GB smaller and leaves that room empty "
                                      "for Brannoc. Your files and apps stay where they are; Windows asks your "
                                      "permission first."}}));
  }
  // Placed after the work done inside Windows, since this step restarts the computer, and right
  // before the install that needs it.
  if (secure_boot_on(f)) s.push_back(secure_boot(f));
  s.push_back(step("install", "Install Brannoc Omarchy beside Windows",
                   "We download Omarchy (6.5 GB, checked) and set its installer up in the room made above, then "
                   "restart into it once. Nothing of Windows' changes.",
                   Json{{"confirm", "This downloads Omarchy's installer (6.5 GB) into your own user folder "
                                    "(AppData\\Local\\Brannoc), checks it, and sets it up in the empty room made "
                                    "above. Windows and your files are not touched. Nothing starts until you press "
                                    "Restart now."}}));
  return s;
}

void windows_ways(const Json& f, const Findings& r, Json& record) {
  // A missing firmware mode counts as BIOS, which shuts the beside way.
  const bool uefi = text(f, "firmware.mode") == "uefi";
  // Needs UEFI, a TPM that is present and the version text "2.0" exactly. Any missing fact
  // therefore counts as unable to run Windows 11.
  const bool no_windows11 = !(uefi && facts::is_true(f, "tpm.present") && text(f, "tpm.version") == "2.0");
  // Room is left out on purpose of this test: too little of it keeps the way open, and the free-up
  // step deals with it.
  const bool beside_possible = uefi && r.gpt && !r.stopped;

  std::string beside_why;
  // The first matching reason wins, from the most general obstacle to the most specific. The two
  // GPT cases are reached only with UEFI and no stop, exactly when the beside way is possible; the
  // last case is an MBR disk.
  if (r.stopped) {
    beside_why = kStopped;
  } else if (!uefi) {
    beside_why = "This computer starts the old way (BIOS); Brannoc Omarchy can only sit beside Windows on the newer "
                 "start-up system (UEFI).";
  } else if (r.gpt && r.room < kNeedGb) {
    beside_why = fmt::format("Keeps Windows. It needs about {} GB more room first.", gb_text(kNeedGb - std::max(r.room, 0.0)));
  } else if (r.gpt) {
    beside_why = "Keeps Windows and everything in it. You choose Windows or Brannoc when the computer starts.";
  } else {
    beside_why = "Windows' disk uses the older layout (MBR); Brannoc Omarchy beside Windows needs the newer one (GPT).";
  }
  // Built once and used for both ways. A shut beside way gets an empty list.
  const Json beside_prepare = beside_possible ? beside_steps(f, r) : Json::array();

  // Windows 10 is tested first, so a Windows 10 computer without TPM 2.0 gets only that sentence.
  // The text is empty for a computer that is fine on Windows 11.
  const std::string lead_in = r.windows10      ? "Windows 10 is near the end of its security fixes on this computer. "
                              : no_windows11 ? "This computer can't move to Windows 11. "
                                             : "";
  Json whole;
  if (r.stopped) {
    whole = way("whole", "Brannoc Omarchy on the whole computer", false, std::string(kStopped));
  } else if (beside_possible) {
    // Works on a copy, so that give-room is added to the whole way alone. No erases is passed
    // below, because nothing is wiped at this stage.
    Json prepare = beside_prepare;
    prepare.push_back(step("give-room", "Later, give Windows' room to Brannoc",
                           "Once you've used Brannoc and found your files there, Brannoc takes Windows' room from inside "
                           "Brannoc. Nothing is erased until you say so, there."));
    whole = way("whole", "Brannoc Omarchy on the whole computer", true,
                lead_in + "Starts beside Windows, so nothing is erased now." + std::string(kLater), std::move(prepare));
    // The beside text speaks of Brannoc taking over later only when there is a reason to leave
    // this Windows.
    if (!lead_in.empty()) beside_why = lead_in + beside_why + std::string(kLater);
  } else {
    // Reached with no stop but BIOS or an MBR disk, where the whole way really wipes the drive.
    const std::string_view name = text(f, "windows.name").value_or("");
    Json prepare = Json::array({copy_off(r.files_total)});
    // Only the key is saved and the lock is not turned off, because this way replaces the drive's
    // content instead of sharing it.
    if (r.locked) {
      prepare.push_back(step("bitlocker-key", "Save your drive's recovery key",
                             "If Windows starts again after the Secure Boot change, it asks for this key once. We show "
                             "it to you (Windows asks your permission); write it down, print it, or take a photo with "
                             "your phone."));
    }
    if (secure_boot_on(f)) prepare.push_back(secure_boot(f));
    prepare.push_back(usb_install());
    whole = way("whole", "Brannoc Omarchy on the whole computer", true,
                fmt::format("Erases {} and everything on this drive: {} Only after a copy of your files, and a warning "
                            "that names what goes.",
                            name.empty() ? std::string_view("Windows") : name,
                            uefi ? "Windows' disk uses the older layout (MBR), so Brannoc can't sit beside Windows."
                                 : "this computer starts the old way (BIOS), so Brannoc can't sit beside Windows."),
                std::move(prepare), erases(f, name, r.files_total));
  }
  record["ways"] = Json::array({std::move(whole),
                                way("beside", "Brannoc Omarchy beside Windows", beside_possible, std::move(beside_why),
                                    beside_prepare),
                                layer_elsewhere()});
  record["recommended"] = beside_possible ? "beside" : "none";
  // Only a stopped Windows computer gets a prepare list on the record itself. The text report
  // falls back to it when no way is recommended. Without known files the list is empty but still
  // present.
  if (r.stopped) {
    const Json* files = facts::at(f, "files");
    record["prepare"] = files && files->is_object() && !files->empty()
                            ? Json::array({step("files-copy", "Keep a copy of your files",
                                                "A copy on another disk, a USB drive or another computer.")})
                            : Json::array();
  }
}

}  // namespace

Json advice(const Json& f) {
  Findings found = find(f);
  Json record = Json::object();
  record["machine"] = machine_line(f);
  const auto system = text(f, "system");
  if (system == "mac") {
    mac_ways(f, record);
  } else if (system == "linux") {
    linux_ways(f, found, record);
  } else {
    // Also takes a missing or unknown system, so every input ends up with ways and a
    // recommendation.
    windows_ways(f, found, record);
  }
  // The list is moved out last, after the builders are done with the findings.
  record["findings"] = std::move(found.list);
  return record;
}

}  // namespace check::advice
