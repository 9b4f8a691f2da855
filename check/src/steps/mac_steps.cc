/*
 * Answers each named step with a JSON record, either a plan of what would happen or the outcome of
 * doing it. run picks the step by name; for make-room and install-beside it builds the disk model
 * first and hands it to a plan function, which turns byte counts into checks, refusals and
 * sentences. pick-disk and table-before can also be carried out, and both write through
 * make_folder and then write_replacing. The container that pick-disk keeps decides which one later
 * disk models describe, so it has to be chosen before the steps meant to use it.
 */
#include "steps/mac_steps.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include "check/json_out.h"
#include "dirs/dirs.h"
#include "facts/chosen.h"
#include "levels/channel.h"
#include "steps/records.h"
#include "support/encoding.h"

namespace mac_steps {
namespace {

using facts::Json;

constexpr std::int64_t kMiB = 1048576;
// Byte counts beyond this are not disks; capping them keeps every sum and
// difference of the plans inside a signed 64-bit count.
constexpr std::int64_t kMostBytes = std::int64_t{1} << 62;

// The install layout after the container, in bytes from the room's start.
constexpr std::int64_t kNeeds = 41236299776;  // 39,326 MiB
// The pieces lie end to end, so each offset is the sum of the sizes before it: 268435456 +
// 6608125952 = 6876561408 for the ESP, and 2147483648 more gives 9024045056 for the root. Changing
// one size means moving every later offset. kNeeds minus kRootAt leaves the root at least
// 32212254720 bytes (30 GiB).
constexpr std::int64_t kCidataBytes = 268435456;
constexpr std::int64_t kStageAt = 268435456;
constexpr std::int64_t kStageBytes = 6608125952;
constexpr std::int64_t kEspAt = 6876561408;
constexpr std::int64_t kEspBytes = 2147483648;
constexpr std::int64_t kRootAt = 9024045056;

// Compared while still unsigned: a count of 2^63 or more would turn negative if it were cast
// first, and would then pass for a tiny disk.
std::int64_t capped(std::uint64_t bytes) {
  return bytes > static_cast<std::uint64_t>(kMostBytes) ? kMostBytes
                                                        : static_cast<std::int64_t>(bytes);
}

// Follows symbolic links, so a dangling link counts as absent, and so does a path that can't be
// reached. A folder counts as present.
bool can_stat(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Gives "" for a non-object, a missing key or a value that isn't text. The contains test has to
// come first, because operator[] on a const Json needs the key to exist.
std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  return std::string(facts::text(object.contains(key) ? &object[key] : nullptr).value_or(""));
}

// Replaces `path` with `bytes` through a file beside it, so a failed write
// leaves the old file as it was.
bool write_replacing(const std::filesystem::path& path, std::string_view bytes) {
  // The process id keeps two running processes off the same temporary name. A leftover with that
  // name is unlinked first, since O_EXCL would refuse to open over it. Being in the same folder
  // also keeps the rename within one file system.
  const std::string temp = path.string() + ".new-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  int fd;
  do {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = true;
  // write may take only part of the bytes, so what it took is cut off the front and the rest is
  // tried again. An interrupted call is repeated; a count of 0 ends as a failure rather than
  // looping forever.
  while (ok && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
    } else {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Synced before the rename, so that the final name isn't given to a file whose bytes haven't
  // been handed to the disk yet.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Closed on failure too, so the descriptor doesn't leak. An interrupted close isn't repeated,
  // because the descriptor may be gone already and its number in use again.
  if (::close(fd) != 0 && errno != EINTR) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// create_directories reports no error for a folder that already exists, so its return value is
// ignored, and is_directory settles whether the path really is a folder.
bool make_folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return !ec && std::filesystem::is_directory(path, ec);
}

// An empty name or exactly "macos" drops the kept choice; the comparison is case-sensitive, so
// "MACOS" is looked up as a container. For any other name diskutil is asked even when planning, so
// an unknown name is refused in both modes.
Json pick_disk(const std::string& arg, bool plan) {
  const std::string name = picked_name(arg);
  if (name.empty() || name == "macos") {
    if (plan) {
      return steps::plan("pick-disk", {"The room comes from macOS's own container again."}, nullptr,
                         {}, false, true, "Ready.");
    }
    std::error_code ignored;
    std::filesystem::remove(chosen_path(), ignored);
    return steps::answer("pick-disk", true, "The room comes from macOS's own container.");
  }
  // If diskutil gives nothing usable, the result lacks the expected shape, entry stays null and
  // the name is refused below.
  const Json apfs = diskutil_json({"apfs", "list", "-plist"});
  const Json* entry = nullptr;
  if (apfs.is_object() && apfs.contains("Containers") && apfs["Containers"].is_array()) {
    for (const auto& c : apfs["Containers"]) {
      if (is_container(c, name)) {
        // Points into apfs, so apfs must outlive every use of entry.
        entry = &c;
        break;
      }
    }
  }
  if (entry == nullptr) {
    return steps::answer("pick-disk", false,
                         fmt::format("{} isn't an APFS container or one of its disks.", name));
  }
  const std::string ref = text_member(*entry, "ContainerReference");
  // The UUID is what gets stored, because macOS can hand out names such as disk3 differently after
  // a restart.
  const std::string uuid = text_member(*entry, "APFSContainerUUID");
  if (plan) {
    return steps::plan("pick-disk",
                       {fmt::format("The room comes from the container {} ({}), kept in {}.", ref,
                                    uuid, chosen_path().string())},
                       nullptr, {}, false, true, "Ready.");
  }
  // An empty id would read back as no choice at all: the room would come
  // from macOS's container while the answer said otherwise.
  if (support::trim_ascii_space(uuid).empty() || !make_folder(qiv_dirs::qiv()) ||
      !write_replacing(chosen_path(), uuid)) {
    return steps::answer("pick-disk", false, "Couldn't keep the choice.");
  }
  return steps::answer("pick-disk", true,
                       fmt::format("The room comes from the container {} from now on.", ref));
}

// The plan only checks whether the file exists and runs no diskutil. Carried out, it replaces an
// earlier layout.
Json table_before(bool plan) {
  const auto layout = layout_path();
  if (plan) {
    return steps::plan(
        "table-before",
        {fmt::format("Write down every disk's partitions and macOS's container (diskutil list, "
                     "diskutil apfs list) in {}. Nothing else changes.",
                     layout.string())},
        Json::array({{{"what", "written already"}, {"there", can_stat(layout)}}}), {}, false, true,
        "Ready to write down how the disks are laid out.");
  }
  const auto disks = diskutil({"list"});
  const auto containers = diskutil({"apfs", "list"});
  // Both commands must have succeeded before the folder or the file is touched, so a failing
  // diskutil leaves no empty folder and doesn't disturb an earlier layout.
  if (disks && containers && disks->code == 0 && containers->code == 0 &&
      make_folder(layout.parent_path()) &&
      write_replacing(layout, disks->text + "\n" + containers->text)) {
    return steps::answer("table-before", true,
                         fmt::format("The layout is written down in {}.", layout.string()));
  }
  return steps::answer("table-before", false, "Couldn't write the layout down.");
}

}  // namespace

// get-installer and install-beside both take the path from here, so the file one of them plans to
// download is the one the other looks for.
std::filesystem::path installer_path() {
  return qiv_dirs::qiv() / "omarchy.iso";
}
std::filesystem::path layout_path() {
  return qiv_dirs::qiv() / "help" / "table-before.txt";
}

// Divides by 10^9, not 2^30, so binary sizes look odd: 268435456 bytes (256 MiB) reads "0.3 GB".
std::string gb1(std::int64_t bytes) {
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

double wanted_gb(std::string_view arg) {
  arg = support::trim_ascii_space(arg);
  double gb = 0;
  const auto [end, ec] =
      std::from_chars(arg.data(), arg.data() + arg.size(), gb, std::chars_format::fixed);
  // The whole argument has to be used up, so "30x" falls back, and so does "1e3", since the fixed
  // format stops at the e. from_chars accepts "nan" and "inf", hence isfinite; it takes no leading
  // plus, so "+30" becomes 42 too.
  if (ec != std::errc() || end != arg.data() + arg.size() || !std::isfinite(gb) || !(gb > 0))
    return 42;
  return gb;
}

// Trimmed before the prefixes come off, or a leading space would hide "/dev/". " /dev//dev/disk3"
// becomes "disk3", and "/dev/" alone becomes empty, which pick_disk reads as clearing the choice.
std::string picked_name(std::string_view arg) {
  arg = support::trim_ascii_space(arg);
  while (arg.starts_with("/dev/")) arg.remove_prefix(5);
  return std::string(arg);
}

// Fusion is tested first, so a disk marked both Fusion and external gets the Fusion wording.
std::string disk_text(const MacDisk& d) {
  if (d.fusion) return d.whole + " (the Fusion Drive's hard disk)";
  if (d.external)
    return fmt::format("{} ({}, {})", d.whole,
                       d.media_name.empty() ? "an external disk" : d.media_name, d.bus);
  return d.whole;
}

// The sentences of the plan are given even when it is refused; the refusal alone makes the record
// not ok.
Json plan_restart(bool staged) {
  std::vector<std::string> refuses;
  if (!staged) refuses.emplace_back("Brannoc's installer isn't set up yet: the step before.");
  return steps::plan(
      "restart",
      {"The next start, and only that one, goes to CIDATA: bless --mount /Volumes/CIDATA --setBoot "
       "--nextonly.",
       "The Mac restarts now. Save your work first.",
       "If it starts macOS instead, restart holding Option and choose EFI Boot."},
      nullptr, std::move(refuses), true, true, "Ready to restart into the installer.");
}

// Finds the container size that leaves gb free after it. The existing room counts towards the
// wish, so the container shrinks only by what is missing.
Json plan_make_room(const MacDisk& d, double gb) {
  const auto [start, room_after_bytes] = room_after(d);
  (void)start;
  const std::int64_t room = capped(room_after_bytes);
  const std::int64_t store = capped(d.store_bytes);
  const std::int64_t smallest = capped(d.smallest);
  // The range is checked while the value is still a double, because casting one too large for
  // int64 is undefined. 1e300 GB overflows to infinity here and becomes kMostBytes; NaN fails both
  // comparisons and becomes 0.
  const double want_bytes = std::trunc(gb * 1e9);
  const std::int64_t want = want_bytes >= static_cast<double>(kMostBytes) ? kMostBytes
                            : want_bytes > 0 ? static_cast<std::int64_t>(want_bytes)
                                             : 0;
  Json checks = Json::array({{{"container", d.container},
                              {"store", d.store},
                              {"disk", d.whole},
                              {"fusion", d.fusion},
                              {"solid_state", d.solid_state},
                              {"store_bytes", store},
                              {"smallest_macos_allows", smallest},
                              {"room_after_bytes", room}}});
  const std::string disk = disk_text(d);
  // Room up to 512 MiB short of the wish is accepted, so a container isn't resized again over
  // rounding. For 42 GB the limit is 41463129088 bytes. This record carries no new_bytes.
  if (room >= want - 536870912) {
    return steps::plan("make-room", {}, std::move(checks), {}, false, true,
                       fmt::format("There's {} of empty room after the container on {} already.",
                                   gb1(room), disk));
  }
  // Rounded down to a whole MiB with 2 MiB to spare, so the room left is never below the wish.
  // With store 500000000000, no room and 42 GB wanted, 457997902848 rounds down to 457997025280. A
  // wish larger than the disk makes this negative, which the comparison with smallest refuses.
  const std::int64_t new_bytes = (room + store - want - 2097152) / kMiB * kMiB;

  std::vector<std::string> refuses;
  // Has to be tested before new_bytes: with smallest at 0, almost any size would pass the
  // comparison below.
  if (smallest < 1) {
    refuses.emplace_back(
        "diskutil didn't say how small macOS's container may be, so nothing is changed.");
  } else if (new_bytes < smallest) {
    // When the store is already below the smallest size, store - smallest would be negative and
    // eat into the real room, so only the room is offered.
    refuses.push_back(
        fmt::format("{} needs its room: its container can give up to {}, and Brannoc OS needs {}. "
                    "Free some room on it first "
                    "(Downloads, old files, the Trash).",
                    d.is_system ? std::string("macOS") : d.whole,
                    gb1(store < smallest ? room : room + store - smallest), gb1(want)));
  }

  std::string stays = "macOS stays as it is";
  if (!d.is_system) {
    stays = d.volumes.empty() ? std::string("what is on it stays as it is")
                              : fmt::format("{} stay as they are", fmt::join(d.volumes, ", "));
  }
  // Filled in even when refusals exist, so the person still sees what was asked for.
  std::vector<std::string> will;
  will.push_back(
      fmt::format("{} {} on {} goes from {} to {} with macOS's own tool: diskutil apfs "
                  "resizeContainer {} {}B. Nothing is "
                  "erased; {}.",
                  d.is_system ? "macOS's container" : "The container", d.container, disk,
                  gb1(store), gb1(new_bytes), d.store, new_bytes, stays));
  // Worked out from new_bytes rather than want, so it includes what the rounding adds.
  will.push_back(
      fmt::format("The {} after it is left empty for Brannoc OS.", gb1(room + store - new_bytes)));
  if (d.fusion)
    will.emplace_back(
        "Brannoc OS's room is on the hard disk, so it runs slower than macOS, which keeps the "
        "SSD.");
  if (d.external) {
    will.push_back(
        fmt::format("Brannoc OS lives on {}: it starts only while that disk is plugged in. This "
                    "Mac's own disks aren't touched.",
                    disk));
  }
  Json record = steps::plan("make-room", std::move(will), std::move(checks), std::move(refuses),
                            false, true, "Ready to make room for Brannoc OS.");
  record["new_bytes"] = new_bytes;
  return record;
}

// Presence alone decides: if the file exists there is nothing to do, and its size and hash aren't
// looked at here.
Json plan_get_installer(const Json& level, const std::filesystem::path& installer) {
  const Json* art = facts::at(level, "artifacts.omarchy");
  const Json none;
  // A level without the artifact is treated as a null value, so the lookups below yield "null" for
  // the size and empty text for the address and hash instead of reading through a null pointer.
  if (art == nullptr) art = &none;
  const bool present = can_stat(installer);
  std::vector<std::string> will;
  if (!present) {
    const Json* size = art->is_object() && art->contains("size_mb") ? &(*art)["size_mb"] : &none;
    will.push_back(
        fmt::format("Download Omarchy's installer ({} MB) from {} with macOS's own curl; it "
                    "carries on where it stopped.",
                    check::compact(*size), text_member(*art, "url")));
    will.push_back(
        fmt::format("Compare its SHA-256 with Brannoc's ({}); only when they match it becomes {}.",
                    text_member(*art, "sha256"), installer.string()));
  }
  Json checks =
      Json::array({{{"what", "the installer"}, {"path", installer.string()}, {"there", present}}});
  return steps::plan(
      "get-installer", std::move(will), std::move(checks), {}, false, true,
      present ? "It's downloaded already." : "Ready to download Omarchy's installer.");
}

Json plan_install_beside(const MacDisk& d, const std::filesystem::path& installer, bool present) {
  const auto [start_u, room_u] = room_after(d);
  const std::int64_t start = capped(start_u);
  const std::int64_t room = capped(room_u);
  // With too little room the layout is shown at its least size. Otherwise the root's length would
  // go negative: a room of 102760448 bytes minus kRootAt is below 0. With more room than needed,
  // the root takes all the rest.
  const std::int64_t used = std::max(room, kNeeds);
  Json checks = Json::array({{{"disk", d.whole},
                              {"after", d.store},
                              {"room_bytes", room},
                              {"needs_bytes", kNeeds},
                              {"cidata", {start, kCidataBytes}},
                              {"stage", {start + kStageAt, kStageBytes}},
                              {"esp", {start + kEspAt, kEspBytes}},
                              {"root", {start + kRootAt, used - kRootAt}}}});
  // Returns before any refusal, so neither the room nor a missing installer file matters once the
  // drives are set up.
  if (d.staged) {
    Json record =
        steps::plan("install-beside", {}, std::move(checks), {}, false, true,
                    "Brannoc's installer is set up already: the next step restarts into it.");
    record["staged"] = true;
    return record;
  }
  std::vector<std::string> refuses;
  if (room < kNeeds) {
    refuses.push_back(fmt::format(
        "There's {} of empty room after the container, and the install needs {}: make room first.",
        gb1(room), gb1(kNeeds)));
  }
  if (!present) refuses.emplace_back("Omarchy's installer isn't downloaded yet: the step before.");
  const std::string disk = disk_text(d);
  std::vector<std::string> will{
      fmt::format("A {} drive, {} (FAT32), right after the container {} on {}: diskutil "
                  "addPartition {} FAT32 {} {}B.",
                  gb1(kCidataBytes), "CIDATA", d.container, disk, d.store, "CIDATA", kCidataBytes),
      fmt::format("A {} drive, {} (ExFAT), after it, with Omarchy's installer copied in ({}).",
                  gb1(kStageBytes), "QIVSTAGE", installer.string()),
      fmt::format("On {}: the installer's own start-up (GRUB, EFI/BOOT/BOOTx64.EFI from the "
                  "installer) and a grub.cfg "
                  "that starts it from {}, with Brannoc's answers and your Brannoc settings.",
                  "CIDATA", "QIVSTAGE"),
      fmt::format(
          "Omarchy then installs by itself into the {} after them (its own start drive and Brannoc "
          "OS), "
          "finding the disk by {}'s partition id, not by a name Linux may give another disk.",
          gb1(used - kEspAt), "QIVSTAGE"),
      "Neither drive shows on the desktop, and macOS stays the Mac's start-up disk."};
  Json record =
      steps::plan("install-beside", std::move(will), std::move(checks), std::move(refuses), false,
                  true, "Ready to set up Brannoc OS's installer beside macOS.");
  record["staged"] = false;
  return record;
}

// An unknown name falls through to the answer at the end. Steps that can't be carried out yet
// still come here with plan false and answer kLater.
Json run(const std::string& step, const std::string& arg, bool plan) {
  if (step == "restart") return plan ? plan_restart(staged()) : steps::answer(step, false, kLater);
  if (step == "make-room") {
    // Built before plan is looked at, so a missing model gives the same answer whether planning or
    // not.
    const auto model = disk();
    if (!model) {
      return steps::answer(
          step, false,
          "The disk isn't APFS, or diskutil didn't describe it (pick-disk names another).");
    }
    return plan ? plan_make_room(*model, wanted_gb(arg)) : steps::answer(step, false, kLater);
  }
  if (step == "pick-disk") return pick_disk(arg, plan);
  if (step == "table-before") return table_before(plan);
  if (step == "get-installer") {
    return plan ? plan_get_installer(level::get("os-beside-macos"), installer_path())
                : steps::answer(step, false, kLater);
  }
  if (step == "install-beside") {
    const auto model = disk();
    if (!model)
      return steps::answer(step, false, "macOS's disk isn't APFS, or diskutil didn't describe it.");
    if (!plan) return steps::answer(step, false, kLater);
    // arg is ignored here: the installer is expected at its fixed path, whatever path the caller
    // passes.
    const auto installer = installer_path();
    return plan_install_beside(*model, installer, can_stat(installer));
  }
  return steps::answer(step, false, fmt::format("No step called {} on a Mac.", step));
}

}  // namespace mac_steps
