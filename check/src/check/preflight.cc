/*
 * Turns a facts record into a verdict and a list of plain sentences. preflight() picks the Windows
 * or the Mac rules by the record's system, and those rules push sentences into one Says, whose
 * lists then decide the verdict. A stop doesn't end the rules, so the record also carries the
 * other findings. Within a list, sentences come out in the order they were pushed, apart from the
 * Windows room note, so moving a rule changes the output. Disk sizes are read as binary gigabytes
 * and compared as decimal ones.
 */
#include "check/preflight.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "check/gb_text.h"
#include "support/encoding.h"

namespace preflight {
namespace {

using facts::Json;
using facts::number;
using facts::text;

// With kKeepGb this asks for 62 decimal GB free on a drive that has to shrink, about 57.7 in the
// record's binary unit.
constexpr double kNeedGb = 42;     // decimal gigabytes the new system takes
constexpr double kKeepGb = 20;     // decimal gigabytes the old system keeps free
// 2^30 / 10^9, so a fact of 100 becomes 107.37 decimal GB.
constexpr double kBinaryToDecimal = 1.073741824;

// One stop makes the verdict "no"; without stops, one need makes it "needs"; notes have no say in
// it.
struct Says {
  std::vector<std::string> stops, needs, notes;
};

// Passes null through, so lookups can be chained on an object that wasn't found, such as
// system_drive below.
const Json* member(const Json* v, const char* key) { return v ? facts::at(*v, key) : nullptr; }

// Decimal gigabytes from a binary-gigabyte fact; `absent` when it is missing.
double decimal_gb(const Json* v, double absent = 0) {
  const auto n = number(v);
  return n ? *n * kBinaryToDecimal : absent;
}

void memory_rules(const Json& f, Says& says) {
  const auto m = number(f, "memory_gb");
  // An absent, zero or negative size counts as unknown and says nothing, as does 8 or more. So 3.5
  // is a stop, while 4 and 6 are notes.
  if (!m || *m <= 0 || *m >= 8) return;
  if (*m < 4) {
    says.stops.push_back(
        fmt::format("{:.1f} GB of memory is too little for a modern desktop; 4 GB is the least.", *m));
  } else {
    says.notes.push_back(fmt::format("{} GB of memory: enough, but slow with many windows open.", check::gb_text(*m)));
  }
}

// A value of another type reads as absent, so callers can loop over the result after a null test
// alone.
const Json* list_at(const Json& f, const char* key) {
  const Json* v = facts::at(f, key);
  return v && v->is_array() ? v : nullptr;
}

// The order of the rules here is the order of the sentences within each list; the tests compare
// the whole list.
void windows_rules(const Json& f, Says& says) {
  const auto arch = text(f, "cpu.arch");
  if (arch == "x86") {
    says.stops.push_back("This processor is 32-bit, too old for Brannoc Linux, which needs a 64-bit one.");
  } else if (arch == "arm64") {
    says.stops.push_back(
        "This computer has the kind of chip phones use (ARM). Brannoc Linux doesn't run on these yet.");
  }
  memory_rules(f, says);

  const Json* disks = list_at(f, "disks");
  if (disks) {
    for (const auto& d : *disks) {
      if (text(member(&d, "bus")) == "usb") continue;
      const auto health = text(member(&d, "health"));
      // An absent or unknown health says nothing. Each worn disk that isn't on USB adds its own
      // stop.
      if (health != "warning" && health != "unhealthy") continue;
      says.stops.push_back(fmt::format(
          "Windows says the disk {} is wearing out. Copy your files off it first; don't install anything new on it.",
          text(member(&d, "name")).value_or("")));
    }
  }

  const auto mode = text(f, "firmware.mode");
  if (mode == "bios") {
    says.stops.push_back(
        "This computer starts the old way (BIOS); Brannoc Linux can only sit beside Windows on the newer start-up "
        "system (UEFI).");
  } else if (mode != "uefi") {
    says.needs.push_back("We couldn't tell how this computer starts (UEFI or the old BIOS). A person can look with you.");
  }

  // These point into f, so they hold only while the record is alive and unchanged.
  std::vector<const Json*> windows_disks;
  if (disks) {
    for (const auto& d : *disks) {
      if (facts::is_true(member(&d, "windows"))) windows_disks.push_back(&d);
    }
  }
  for (const Json* d : windows_disks) {
    if (text(member(d, "style")) == "mbr") {
      says.stops.push_back(
          "Windows' disk uses the older layout (MBR); Brannoc Linux beside Windows needs the newer one (GPT).");
      // One sentence is enough, however many Windows disks use MBR.
      break;
    }
  }

  const Json* system_drive = nullptr;
  if (const Json* drives = list_at(f, "drives")) {
    for (const auto& d : *drives) {
      if (facts::is_true(member(&d, "windows"))) {
        system_drive = &d;
        // The first drive marked as Windows wins; later ones are ignored even if they have more
        // room.
        break;
      }
    }
  }
  const std::string letter(text(member(system_drive, "letter")).value_or("C:"));

  // No lock fact means no sentence. States are compared exactly, so "Suspended" lands in the last
  // branch, as an unreadable state, and gives a note where "suspended" gives a need.
  if (const auto lock = text(member(system_drive, "bitlocker"))) {
    if (*lock == "on" || *lock == "locked" || *lock == "waiting" || *lock == "suspended" || *lock == "encrypting") {
      says.needs.push_back(fmt::format(
          "The drive lock (BitLocker) on {} comes off first, not just paused: save its recovery key, then Windows "
          "unlocks it in the background.",
          letter));
    } else if (*lock == "decrypting") {
      says.needs.push_back(
          fmt::format("Windows is unlocking {} now. Leave the computer on and look again later.", letter));
    } else if (*lock != "off" && *lock != "not_encryptable") {
      says.notes.push_back(
          fmt::format("We couldn't read whether {} is locked (BitLocker); Windows' BitLocker page shows it.", letter));
    }
  }

  // Space that is already set aside counts in full, without the 20 GB reserve. The candidates are
  // compared, not added: 40 unallocated is 42.9 decimal GB and passes alone, but two disks with 25
  // each do not.
  double ready = decimal_gb(member(system_drive, "room_after_gb"));
  for (const Json* d : windows_disks) ready = std::max(ready, decimal_gb(member(d, "unallocated_gb")));
  // Goes negative on a nearly full drive: 1 free gives 1.07 - 20 = -18.93. ready starts from 0 or
  // more when its facts are absent, so it then wins the max below.
  const double shrink = decimal_gb(member(system_drive, "free_gb")) - kKeepGb;
  const double room = std::max(ready, shrink);
  // Held back until the end, because it has to stand before notes that are already in the list by
  // now.
  std::optional<std::string> room_note;
  if (room >= kNeedGb) {
    room_note = fmt::format("Room: about {} GB free; Brannoc Linux gets 42 GB and Windows keeps 20 GB free.",
                            check::gb_text(room));
  } else {
    // The clamp keeps the request at 42 GB at most. With 50 free, room is 53.69 - 20 = 33.69, and
    // the sentence asks for 8.3.
    says.needs.push_back(fmt::format(
        "Free about {} GB on {} first (Downloads, old files, the Recycle Bin): Brannoc Linux gets 42 GB and Windows "
        "keeps 20 GB free.",
        check::gb_text(kNeedGb - std::max(room, 0.0)), letter));
  }

  if (text(f, "firmware.secure_boot") == "on") {
    const auto maker = text(f, "computer.maker");
    const std::string where = maker && !maker->empty() ? fmt::format(" on this {}", *maker) : "";
    says.needs.push_back(fmt::format(
        "Secure Boot goes off: one switch in the computer's settings screen{}; we show you where.", where));
  }
  if (facts::is_true(f, "windows.fast_startup")) {
    says.needs.push_back(
        "Fast Startup goes off: one switch in Windows' power settings, so the two systems never trip over each "
        "other.");
  }
  if (auto n = network_need(f)) says.needs.push_back(std::move(*n));

  if (const Json* games = list_at(f, "windows.secure_boot_games")) {
    std::vector<std::string_view> names;
    for (const auto& g : *games) {
      // Entries that aren't text are dropped, and if none are left the note is dropped too.
      if (auto t = text(&g)) names.push_back(*t);
    }
    if (!names.empty()) {
      says.notes.push_back(fmt::format(
          "{} needs Secure Boot on: with Brannoc beside Windows it stops working in Windows.", fmt::join(names, ", ")));
    }
  }
  // Puts the room first among the notes, ahead of memory and BitLocker.
  if (room_note) says.notes.insert(says.notes.begin(), std::move(*room_note));
}

// Both chip tests run, so an Apple chip with the T2 fact set gives two stops. Unlike on Windows,
// the memory note comes before the room note.
void mac_rules(const Json& f, Says& says) {
  if (text(f, "cpu.arch") == "arm64") {
    says.stops.push_back("This Mac has Apple's own chip. Brannoc Linux goes beside macOS on Intel Macs only, for now.");
  }
  if (facts::is_true(f, "mac.t2")) {
    says.stops.push_back(
        "This Mac has Apple's T2 chip: its keyboard, trackpad and Wi-Fi need a Linux kernel Brannoc doesn't carry "
        "yet.");
  }
  memory_rules(f, says);

  const Json* donor = facts::at(f, "mac.donor");
  // A picked disk replaces macOS's own: the container isn't read at all then. A donor that isn't
  // an object counts as no pick.
  if (donor && donor->is_object()) {
    // Tested before the size, since an absent disk would otherwise be reported as one with too
    // little room.
    if (facts::is_true(member(donor, "missing"))) {
      says.needs.push_back("The disk picked for Brannoc Linux isn't here: plug it in, then look again.");
    } else {
      const double room = decimal_gb(member(donor, "free_gb")) - kKeepGb;
      if (room >= kNeedGb) {
        says.notes.push_back(fmt::format(
            "Room on the disk you picked ({}): about {} GB free in it; Brannoc Linux gets 42 GB and it keeps 20 GB "
            "free. This Mac's own disk isn't touched.",
            text(member(donor, "reference")).value_or(""), check::gb_text(room)));
      } else {
        says.needs.push_back(fmt::format(
            "Free about {} GB on the disk you picked first: Brannoc Linux gets 42 GB and it keeps 20 GB free.",
            check::gb_text(kNeedGb - std::max(room, 0.0))));
      }
    }
  } else {
    const Json* container = facts::at(f, "mac.container");
    // An unread container asks for a person, but an empty object counts as read, with 0 GB free,
    // and asks for 42 GB.
    if (container == nullptr || container->is_null()) {
      says.needs.push_back("We couldn't read macOS's disk (APFS). A person can look with you before any room is made.");
    } else {
      const double room = decimal_gb(member(container, "free_gb")) - kKeepGb;
      if (room >= kNeedGb) {
        says.notes.push_back(fmt::format(
            "Room: about {} GB free; Brannoc Linux gets 42 GB and macOS keeps 20 GB free.", check::gb_text(room)));
      } else {
        says.needs.push_back(fmt::format(
            "Free about {} GB in macOS first (Downloads, old files, the Trash): Brannoc Linux gets 42 GB and macOS "
            "keeps 20 GB free.",
            check::gb_text(kNeedGb - std::max(room, 0.0))));
      }
      // Independent of the room test, so it can follow either a need or a room note.
      if (facts::is_true(member(container, "fusion"))) {
        says.notes.push_back(
            "This Mac's disk is a Fusion Drive (a small SSD and a hard disk as one): Brannoc Linux's room comes from "
            "the hard disk, so it runs slower than macOS. Making room on a Fusion Drive isn't tried yet.");
      }
    }
  }
  if (auto n = network_need(f)) says.needs.push_back(std::move(*n));
}

}  // namespace

// Looks both ids up as text, ignoring ASCII case, so "43A0" finds "43a0". An entry without one of
// the ids, or with a number in its place, has no name here.
std::optional<std::string> wifi_chip_name(const Json& entry) {
  struct Chip {
    std::string_view device, name;
  };
  static constexpr Chip kChips[] = {
      {"4365", "Broadcom BCM43142"}, {"43a0", "Broadcom BCM4360"}, {"43b1", "Broadcom BCM4352"},
      {"4331", "Broadcom BCM4331"},  {"4328", "Broadcom BCM4321"}, {"432b", "Broadcom BCM4322"},
      {"4311", "Broadcom BCM4311"},  {"4312", "Broadcom BCM4312"}, {"4315", "Broadcom BCM4312"},
      {"4318", "Broadcom BCM4318"},
  };
  const auto vendor = text(member(&entry, "vendor_id"));
  const auto device = text(member(&entry, "device_id"));
  if (!vendor || !device || support::ascii_lower(*vendor) != "14e4") return std::nullopt;
  // The table is compared with a lower-case id, so new rows must be written in lower case.
  const std::string id = support::ascii_lower(*device);
  for (const auto& c : kChips) {
    if (c.device == id) return std::string(c.name);
  }
  return std::nullopt;
}

// Asks for a cable only if every Wi-Fi entry is a chip from the table, or if there are no entries.
std::optional<std::string> network_need(const Json& f) {
  const Json* wifi = list_at(f, "wifi");
  if (wifi == nullptr || wifi->empty()) {
    return "No Wi-Fi found: plug in a network cable, or your phone's internet through its USB cable, for the install.";
  }
  std::optional<std::string> first;
  for (const auto& entry : *wifi) {
    auto name = wifi_chip_name(entry);
    // One entry that isn't in the table is taken as usable and ends the search with no need.
    if (!name) return std::nullopt;
    if (!first) first = std::move(name);
  }
  const Json* wired = list_at(f, "wired");
  const char* cable = wired && !wired->empty() ? "bring a network cable for this computer's own port"
                                               : "bring a network cable and adapter";
  // first is set by now: the list wasn't empty and each entry got a name. With several chips only
  // the first is named.
  return fmt::format(
      "This Wi-Fi ({}) has no driver in the installer: {}, or tether your phone over its USB cable, for the install.",
      *first, cable);
}

// Compares the system name exactly, so "Linux" is told "this system" and only "linux" is named.
Json preflight(const Json& f) {
  Says says;
  Json record = Json::object();
  const auto system = text(f, "system");
  if (system == "mac") {
    mac_rules(f, says);
    record["beside"] = "macOS";
  } else if (system == "windows") {
    windows_rules(f, says);
    record["beside"] = "Windows";
  } else {
    // Leaves without a "beside" key, and none of the other facts are looked at.
    return Json{{"verdict", "no"},
                {"says",
                 Json::array({fmt::format(
                     "This computer runs {}: Linux beside Windows is for a computer with Windows on it.",
                     system == "linux" ? "Linux" : "this system")})}};
  }
  record["verdict"] = !says.stops.empty() ? "no" : !says.needs.empty() ? "needs" : "ready";
  Json list = Json::array();
  // This order is what readers of "says" see: stops, then needs, then notes.
  for (auto* part : {&says.stops, &says.needs, &says.notes}) {
    for (auto& s : *part) list.push_back(std::move(s));
  }
  record["says"] = std::move(list);
  return record;
}

}  // namespace preflight
