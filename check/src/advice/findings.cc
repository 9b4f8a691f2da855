/*
 * Turns one facts record into an ordered list of findings, each with a topic, a level, a title and
 * an explanation. find passes one Findings object through the steps in turn: processor, memory,
 * firmware and devices for any system, then the Windows steps, which also fill in the flags and
 * sizes that are kept beside the list. Findings go in through add, so a single stop marks the
 * whole result as stopped. Facts are read through helpers that answer null or an empty optional,
 * so a missing value falls into a default branch instead of failing.
 */
#include "advice/findings.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "check/gb_text.h"

namespace check::advice {
namespace {

using facts::Json;
using facts::number;
using facts::text;

// 1024^3 / 1000^3. The drive and disk sizes in room are multiplied by it before they meet the two
// limits below, which are in decimal gigabytes.
constexpr double kBinaryToDecimal = 1.073741824;
// The texts in room spell out this figure and the next one, so a change here needs the same change
// there.
constexpr double kNeedGb = 42;
// Taken off the free space inside the Windows drive only; space that is already outside it counts
// in full.
constexpr double kKeepGb = 20;
constexpr std::uint32_t kNewerNvidia = 0x1340;  // first NVIDIA generation our driver serves

// Compares with the six ASCII space characters directly, so the bytes of a non-ASCII name don't
// match, whatever the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The view borrows its characters, so callers copy them into a title or use them while the record
// is alive.
std::string_view text_or_empty(const Json* v) { return text(v).value_or(""); }

// Null for a missing path and for a value of another type, so one test covers both before a loop.
const Json* list_at(const Json& f, const char* path) {
  const Json* v = facts::at(f, path);
  return v && v->is_array() ? v : nullptr;
}

// A device id as a 32-bit hexadecimal number; absent when it does not read as one.
std::optional<std::uint32_t> hex_id(std::string_view s) {
  // One leading plus sign is accepted: "+1F00" reads as 0x1f00, while "+" alone is absent.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    n = n * 16 + static_cast<std::uint64_t>(d);
    // Checked after each digit, so n is below 2^32 before the next multiplication and can't
    // overflow 64 bits. "1000000000" is refused at its ninth digit; leading zeros do no harm.
    if (n > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// The larger of two values, ignoring one that is not a number.
double larger(double a, double b) {
  // A comparison with NaN is false, so without these two checks a NaN in b would be returned and
  // spread into the room figures.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

// Drops each "Apple " in the name, because the caller's title puts the maker in front itself. "
// Apple M2   Pro " becomes "M2 Pro" once the spaces are squeezed.
std::string cleaned_chip(std::string_view name) {
  std::string out;
  constexpr std::string_view kApple = "Apple ";
  while (!name.empty()) {
    if (name.starts_with(kApple)) {
      name.remove_prefix(kApple.size());
    } else {
      out += name.front();
      name.remove_prefix(1);
    }
  }
  return squeeze_spaces(out);
}

void processor(const Json& f, Findings& r) {
  const auto arch = text(f, "cpu.arch");
  const auto vendor = text(f, "cpu.vendor");
  const std::string_view name = text(f, "cpu.name").value_or("");
  // Must come before the arm64 test: an Apple chip under macOS is good, but the same chip under
  // Linux falls through to the ARM stop.
  if (text(f, "system") == "mac" && vendor == "apple") {
    r.add("cpu", "good", "Processor: Apple " + cleaned_chip(name), "Runs Omarchy in a window on this Mac.");
  } else if (arch == "x86") {
    r.add("cpu", "stop", "Processor: 32-bit", "This processor is too old for Brannoc Omarchy, which needs a 64-bit one.");
  } else if (arch == "arm64") {
    r.add("cpu", "stop", "Processor: ARM",
          "This computer has the kind of chip phones use. Brannoc Omarchy doesn't run on these yet.");
  } else if (arch == "x86_64" && (vendor == "amd" || vendor == "intel")) {
    r.add("cpu", "good", fmt::format("Processor: {}, 64-bit", vendor == "amd" ? "AMD" : "Intel"),
          "Brannoc Omarchy runs on this kind of processor.");
  } else {
    // Also reached when the architecture is missing or the vendor is unknown. It is a note, not a
    // stop, so an unrecognised processor doesn't rule the computer out.
    r.add("cpu", "note", fmt::format("Processor: {}", name), "We couldn't tell what kind of processor this is.");
  }
}

void memory(const Json& f, Findings& r) {
  // Missing memory counts as 0 and therefore gives a stop.
  const double m = number(f, "memory_gb").value_or(0);
  std::string title = fmt::format("Memory: {} GB", gb_text(m));
  // The levels use the exact value and the title a rounded one: 7.99 is titled 8.0 GB and still
  // gets the note.
  if (m < 4) {
    r.add("memory", "stop", std::move(title),
          "Too little memory for a modern desktop. 4 GB is the least; 8 GB is comfortable.");
  } else if (m < 8) {
    r.add("memory", "note", std::move(title),
          "Enough to run, but it will feel slow with many windows open. 8 GB or more is comfortable.");
  } else {
    r.add("memory", "good", std::move(title), "Plenty.");
  }
}

void firmware(const Json& f, Findings& r) {
  const auto mode = text(f, "firmware.mode");
  if (mode == "bios") {
    r.add("firmware", "note", "Start-up: the old way (BIOS)",
          "Brannoc Omarchy can take over the whole computer this way, but can't sit beside Windows: that needs the "
          "newer start-up system (UEFI).");
  }
  // A missing or unexpected value adds no finding, because none of the branches below matches it.
  const auto sb = text(f, "firmware.secure_boot");
  if (sb == "on") {
    r.add("secure_boot", "note", "Secure Boot: on",
          "A start-up lock that only lets Microsoft-approved systems start. Brannoc Omarchy's installer doesn't "
          "start while it's on, so it goes off; we show you the switch on your computer.");
  } else if (sb == "off") {
    r.add("secure_boot", "good", "Secure Boot: off", "Nothing to change here.");
  } else if (sb == "unsupported" && mode == "uefi") {
    // Without UEFI this stays silent, since the BIOS note above already describes the start-up
    // system.
    r.add("secure_boot", "good", "Secure Boot: not on this computer", "Nothing to change here.");
  }
  if (facts::is_true(f, "tpm.present")) {
    r.add("tpm", "good", fmt::format("Security chip: TPM {}", text(f, "tpm.version").value_or("")),
          "Windows uses it to hold its keys. Nothing to change.");
  }
}

void devices(const Json& f, Findings& r) {
  if (const Json* gpus = list_at(f, "gpus")) {
    for (const auto& g : *gpus) {
      std::string title = fmt::format("Graphics: {}", text_or_empty(member(&g, "name")));
      const auto id = hex_id(text_or_empty(member(&g, "device_id")));
      // An id that is missing or unreadable counts as an older card. 1340 is the first that works;
      // 133f gets the note.
      if (text(member(&g, "vendor_id")) == "10de" && !(id && *id >= kNewerNvidia)) {
        r.add("graphics", "note", std::move(title),
              "An older NVIDIA card: Brannoc Omarchy has no driver for it, so the screen works but videos and games "
              "are slower.");
      } else {
        r.add("graphics", "good", std::move(title), "Works.");
      }
    }
  }
  const Json* wifi = list_at(f, "wifi");
  // A missing list and an empty one mean the same here: the note about a cable, except on a Mac,
  // where nothing is added.
  if (wifi && !wifi->empty()) {
    for (const auto& w : *wifi) {
      std::string title = fmt::format("Wi-Fi: {}", text_or_empty(member(&w, "name")));
      const auto device = text(member(&w, "device_id"));
      if (text(member(&w, "vendor_id")) == "14e4" && (device == "43a0" || device == "4331")) {
        r.add("wifi", "note", std::move(title),
              "This Wi-Fi chip needs a driver that Brannoc Omarchy fetches while installing, so plug in a network "
              "cable or your phone's USB cable for that part.");
      } else {
        r.add("wifi", "good", std::move(title), "Works.");
      }
    }
  } else if (text(f, "system") != "mac") {
    r.add("wifi", "note", "Wi-Fi: none found",
          "Use a network cable, or your phone's internet through its USB cable, while installing.");
  }
  if (const Json* disks = list_at(f, "disks")) {
    for (const auto& d : *disks) {
      // USB disks give no finding, so a worn stick can't stop the installation.
      if (text(member(&d, "bus")) == "usb") continue;
      const auto kind = text(member(&d, "kind"));
      const auto health = text(member(&d, "health"));
      std::string title = fmt::format("Disk: {} GB {}", gb_text(number(member(&d, "size_gb")).value_or(0)),
                                      kind == "hdd" ? "spinning disk" : kind == "ssd" ? "SSD" : "drive");
      // Health is tested before the kind, so an unhealthy spinning disk gets the stop and not the
      // milder note about speed.
      if (health == "warning" || health == "unhealthy") {
        r.add("disk", "stop", std::move(title),
              "Windows says this disk is wearing out. Copy your files off it first; don't install anything new on it.");
      } else if (kind == "hdd") {
        r.add("disk", "note", std::move(title),
              "A spinning disk is slow. It works; a small SSD would make the computer feel new.");
      } else {
        r.add("disk", "good", std::move(title), "Healthy.");
      }
    }
  }
}

void windows_system(const Json& f, Findings& r) {
  if (const auto name = text(f, "windows.name"); name && !name->empty()) {
    // Looked for anywhere in the name, so "Microsoft Windows 10 Pro" matches too.
    if (name->find("Windows 10") != std::string_view::npos) {
      r.add("windows", "note", std::string(*name),
            "Microsoft stopped its normal updates for Windows 10. Security fixes come only to computers enrolled in "
            "its extended programme, which ends on 12 October 2027.");
      r.windows10 = true;
    } else {
      r.add("windows", "good", fmt::format("{} {}", *name, text(f, "windows.version").value_or("")),
            "Up to date with Microsoft's support.");
    }
  }
}

// Returns a pointer into f, or null when no drive is marked. With several marked drives the last
// one wins, because the loop doesn't stop at the first.
const Json* system_drive(const Json& f) {
  const Json* found = nullptr;
  if (const Json* drives = list_at(f, "drives")) {
    for (const auto& d : *drives) {
      if (facts::is_true(member(&d, "windows"))) found = &d;
    }
  }
  return found;
}

// Expects r.letter to be set already, as the texts name the drive. Without a system drive there is
// nothing to say.
void drive_lock(const Json* drive, Findings& r) {
  if (!drive) return;
  const std::string_view state = text_or_empty(member(drive, "bitlocker"));
  const std::string& l = r.letter;
  // A suspended lock counts as on because the lock has to be off, not just paused; encrypting and
  // waiting drives count the same way.
  if (state == "on" || state == "locked" || state == "encrypting" || state == "waiting" || state == "suspended") {
    r.add("bitlocker", "note", "Drive lock (BitLocker): on",
          fmt::format("Windows keeps drive {} locked with a key. To sit beside Windows, Brannoc Omarchy needs the lock "
                      "off, not just paused; Windows takes it off in the background.",
                      l));
    r.locked = true;
  } else if (state == "decrypting") {
    r.add("bitlocker", "note", "Drive lock (BitLocker): coming off",
          fmt::format("Windows is unlocking drive {} in the background. Leave the computer on, and check again later.",
                      l));
    r.unlocking = true;
  } else if (state == "off" || state == "not_encryptable") {
    r.add("bitlocker", "good", "Drive lock (BitLocker): off", "Nothing to do.");
  } else {
    r.add("bitlocker", "note", "Drive lock (BitLocker): couldn't tell",
          fmt::format("We couldn't read whether drive {} is locked. Windows' own BitLocker page shows it.", l));
  }
}

void games_and_startup(const Json& f, Findings& r) {
  if (const Json* games = list_at(f, "windows.secure_boot_games"); games && !games->empty()) {
    std::vector<std::string_view> names;
    // An entry that isn't text keeps its place as an empty name, so the title then shows two
    // commas in a row.
    for (const auto& g : *games) names.push_back(text_or_empty(&g));
    r.add("games", "note", fmt::format("Games that need Secure Boot: {}", fmt::join(names, ", ")),
          "These games' anti-cheat (Valorant and League use Riot Vanguard) only runs with Secure Boot on. With "
          "Brannoc beside Windows they stop working in Windows.");
  }
  if (facts::is_true(f, "windows.fast_startup")) {
    r.add("fast_startup", "note", "Fast Startup: on",
          "Windows doesn't fully shut down; it half-sleeps, which leaves its drive in use. We turn it off so the two "
          "systems never trip over each other.");
  }
}

// Works out the room beside Windows and stores it in r as well as in the finding. drive may be
// null; its figures then count as absent.
void room(const Json& f, const Json* drive, Findings& r) {
  double unallocated = 0;
  if (const Json* disks = list_at(f, "disks")) {
    for (const auto& d : *disks) {
      if (!facts::is_true(member(&d, "windows"))) continue;
      // Keeps the largest single value and not the sum: disks with 60 and 10 give 60.
      unallocated = larger(unallocated, number(member(&d, "unallocated_gb")).value_or(0));
      // One MBR disk that holds Windows is enough, and a later disk doesn't set the flag back.
      if (text(member(&d, "style")) == "mbr") r.gpt = false;
    }
  }
  const double after = number(member(drive, "room_after_gb")).value_or(0);
  r.ready_room = larger(unallocated * kBinaryToDecimal, after * kBinaryToDecimal);
  const auto free = number(member(drive, "free_gb"));
  // Free space inside the drive is usable only after Windows keeps its share: 100 becomes 107.37 -
  // 20 = 87.37. When it is unknown, the negative value loses to ready_room below.
  const double shrinkable = free ? *free * kBinaryToDecimal - kKeepGb : -kKeepGb;
  r.room = larger(r.ready_room, shrinkable);
  std::string title = fmt::format("Free room: about {} GB", gb_text(larger(r.room, 0)));
  // Compares the exact figure, so 40.8 is titled 41 GB and is still a note.
  if (r.room >= kNeedGb) {
    r.add("room", "good", std::move(title),
          "Enough to put Brannoc Omarchy beside Windows (we give it 42 GB) and still leave Windows 20 GB.");
  } else {
    r.add("room", "note", std::move(title),
          "Brannoc Omarchy beside Windows gets 42 GB while Windows keeps 20 GB for itself. Emptying Downloads or old "
          "files would make room.");
  }
}

void files(const Json& f, Findings& r) {
  const Json* files = facts::at(f, "files");
  if (!files || !files->is_object() || files->empty()) return;
  r.files_total = number(member(files, "total_gb")).value_or(0);
  std::string say = "Desktop, Documents, Pictures, Music, Videos and Downloads.";
  // Amounts of 0.05 or less are left out; 0.06 is shown as 0.1 GB.
  if (const double online = number(member(files, "online_only_gb")).value_or(0); online > 0.05) {
    say += fmt::format(" Of that, {} GB lives only in OneDrive, online.", gb_text(online));
  }
  r.add("files", "note", fmt::format("Your files: {} GB", gb_text(r.files_total)), std::move(say));
}

}  // namespace

// The way to append a finding: pushing to list directly would leave stopped unset for a stop.
void Findings::add(std::string_view topic, std::string_view level, std::string title, std::string say) {
  list.push_back(Json{{"topic", topic}, {"level", level}, {"title", std::move(title)}, {"say", std::move(say)}});
  if (level == "stop") stopped = true;
}

// Spaces at either end vanish, as a separator is written only between two words. Text made of
// spaces alone gives an empty string.
std::string squeeze_spaces(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// Accepts null so that lookups can be chained without tests in between. The result points into v
// and is valid only as long as v is unchanged.
const Json* member(const Json* v, const char* key) {
  if (!v || !v->is_object()) return nullptr;
  const auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

// A missing system equals neither name, so a record that doesn't say counts as Windows.
bool is_windows(const Json& f) {
  const auto system = text(f, "system");
  return system != "mac" && system != "linux";
}

// The order of the calls is the order in which findings are shown, and the tests compare it
// exactly.
Findings find(const Json& f) {
  Findings r;
  processor(f, r);
  memory(f, r);
  firmware(f, r);
  devices(f, r);
  // On other systems the Windows fields keep their defaults: letter "C:", gpt true and both rooms
  // 0.
  if (!is_windows(f)) return r;
  windows_system(f, r);
  const Json* drive = system_drive(f);
  // Must run before drive_lock, which puts the letter in its texts. An empty or mistyped letter
  // leaves "C:".
  if (const auto letter = text(member(drive, "letter")); letter && !letter->empty()) r.letter = *letter;
  drive_lock(drive, r);
  games_and_startup(f, r);
  room(f, drive, r);
  files(f, r);
  return r;
}

}  // namespace check::advice
