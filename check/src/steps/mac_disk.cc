/*
 * Turns a chain of diskutil queries into one MacDisk. Each answer goes from diskutil through
 * plutil into JSON, and a failure on that path becomes a JSON null, which the lookup helpers treat
 * like an object without members. `disk` runs the queries in order, since each names a device
 * found in an earlier answer, and collects them in DiskAnswers; `disk_from` then fills the model
 * without running a tool. `room_after` is arithmetic on a finished model.
 */
#include "steps/mac_disk.h"

#include <cmath>
#include <limits>

#include "facts/chosen.h"
#include "facts/runner.h"
#include "steps/fed_run.h"
#include "support/encoding.h"
#include "support/utf8.h"

namespace mac_steps {
namespace {

using facts::Json;

constexpr unsigned kDeadline = 60;
constexpr std::uint64_t kMiB = 1048576;
constexpr const char* kDiskutil = "/usr/sbin/diskutil";
constexpr const char* kPlutil = "/usr/bin/plutil";

// Accepts JSON of any kind, so lookups can be chained over malformed answers. The result points
// into `object` and is valid only while that lives unchanged.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_of(const Json& object, const char* key) {
  return std::string(facts::text(member(object, key)).value_or(""));
}

bool true_of(const Json& object, const char* key) {
  return facts::is_true(member(object, key));
}

// diskutil's `info` for a device named in an earlier answer; null when the
// name is not a device name, so nothing else reaches diskutil's arguments.
Json info_of(std::string_view device) {
  if (!is_device_name(device)) return nullptr;
  return diskutil_json({"info", "-plist", std::string(device)});
}

// The first entry of `apfs.Containers` for which `pick` holds, or null.
template <typename Pick>
const Json* find_container(const Json& apfs, Pick pick) {
  const Json* containers = member(apfs, "Containers");
  if (containers == nullptr || !containers->is_array()) return nullptr;
  for (const auto& c : *containers) {
    if (pick(c)) return &c;
  }
  return nullptr;
}

// Missing, empty or non-array roles count as shown. Otherwise one Data or System role is enough:
// ["Backup", "Data"] shows, ["Preboot"] does not.
bool shows_to_person(const Json& volume) {
  const Json* roles = member(volume, "Roles");
  if (roles == nullptr || !roles->is_array() || roles->empty()) return true;
  for (const auto& r : *roles) {
    if (r == "Data" || r == "System") return true;
  }
  return false;
}

}  // namespace

// `digits` tells whether the last character read was a digit. In "disk0s2" the 0 sets it, the s
// clears it and the 2 sets it again, so the name passes; "disk0s" ends with it cleared, and
// "disk0ss1" stops at the second s.
bool is_device_name(std::string_view name) {
  if (!name.starts_with("disk")) return false;
  name.remove_prefix(4);
  bool digits = false;
  for (char c : name) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == 's' && digits) {
      digits = false;
    } else {
      return false;
    }
  }
  return digits;
}

std::uint64_t count(const Json* value) {
  if (value == nullptr || !value->is_number()) return 0;
  // Must come before the signed case: is_number_integer also holds for unsigned values, and one
  // above the signed range would turn negative there and read as 0.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  const double d = value->get<double>();
  // Written as a negation so that a NaN gives 0 too.
  if (!(d > 0)) return 0;
  // The bound is 2^64. Converting a double that large to 64 bits is undefined, so it is caught
  // before the cast.
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

// A non-zero exit status is still a result, handed on in `code`; the error case is left for a run
// that gave no outcome.
support::Result<DiskutilRun> diskutil(const std::vector<std::string>& args) {
  auto run = facts::run_with_deadline(facts::Command{kDiskutil, args}, kDeadline);
  if (!run) return std::unexpected(std::move(run.error()));
  return DiskutilRun{run->code,
                     support::utf8_lossy(run->output) + support::utf8_lossy(run->errors)};
}

// The exit status is not consulted: a refusal such as "Could not find disk: disk9" is no property
// list and ends as null at the parse. The two tools have separate deadlines, so one call can take
// about twice kDeadline.
Json diskutil_json(const std::vector<std::string>& args) {
  auto listed = diskutil(args);
  if (!listed) return nullptr;
  auto converted = steps::run_fed(facts::Command{kPlutil, {"-convert", "json", "-o", "-", "-"}},
                                  listed->text, kDeadline);
  if (!converted) return nullptr;
  auto parsed = facts::parse_json(converted->output);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// The name may stand in either of two places, the flat list of volume names or a partition's
// VolumeName. Parts of an unexpected shape are passed over, so a null listing gives false.
bool staged_in(const Json& list) {
  if (const Json* names = member(list, "VolumesFromDisks"); names && names->is_array()) {
    for (const auto& n : *names) {
      if (n == "QIVSTAGE") return true;
    }
  }
  if (const Json* disks = member(list, "AllDisksAndPartitions"); disks && disks->is_array()) {
    for (const auto& d : *disks) {
      const Json* parts = member(d, "Partitions");
      if (parts == nullptr || !parts->is_array()) continue;
      for (const auto& p : *parts) {
        if (text_of(p, "VolumeName") == "QIVSTAGE") return true;
      }
    }
  }
  return false;
}

bool staged() {
  return staged_in(diskutil_json({"list", "-plist"}));
}

bool is_container(const Json& entry, std::string_view name) {
  // An absent reference is an empty optional, which equals no name, not even an empty one.
  if (facts::text(member(entry, "ContainerReference")) == name) return true;
  const Json* stores = member(entry, "PhysicalStores");
  if (stores == nullptr || !stores->is_array()) return false;
  for (const auto& s : *stores) {
    if (facts::text(member(s, "DeviceIdentifier")) == name) return true;
  }
  return false;
}

// Only the store's DeviceIdentifier is required. Whatever else is missing leaves an empty text, 0
// or false, so callers must read those as "not said".
std::optional<MacDisk> disk_from(const DiskAnswers& a) {
  const auto store = facts::text(member(a.store, "DeviceIdentifier"));
  if (!store) return std::nullopt;
  MacDisk d;
  d.container = text_of(a.container, "ContainerReference");
  d.store = std::string(*store);
  d.whole = text_of(a.store, "ParentWholeDisk");
  d.store_offset = count(member(a.store, "PartitionMapPartitionOffset"));
  d.store_bytes = count(member(a.store, "TotalSize"));
  d.disk_bytes = count(member(a.whole, "TotalSize"));
  for (const auto& p : a.partitions) {
    // The store is among the partitions of its own disk and must not bound its own room. An answer
    // without an identifier stays in as (0, 0), which lies before the store's end and so does not
    // limit room_after.
    if (facts::text(member(p, "DeviceIdentifier")) == d.store) continue;
    d.others.emplace_back(count(member(p, "PartitionMapPartitionOffset")),
                          count(member(p, "TotalSize")));
  }
  d.fusion = true_of(a.container, "Fusion");
  d.solid_state = true_of(a.whole, "SolidState");
  const Json* internal = member(a.whole, "Internal");
  // Needs an explicit false; an absent Internal does not make the disk external.
  d.external = internal != nullptr && internal->is_boolean() && !internal->get<bool>();
  d.media_name = support::trim_ascii_space(text_of(a.whole, "MediaName"));
  d.bus = text_of(a.whole, "BusProtocol");
  if (const Json* volumes = member(a.container, "Volumes"); volumes && volumes->is_array()) {
    for (const auto& v : *volumes) {
      const auto name = facts::text(member(v, "Name"));
      if (name && shows_to_person(v)) d.volumes.emplace_back(*name);
    }
  }
  d.smallest = count(member(a.limits, "MinimumSizePreferred"));
  return d;
}

std::optional<MacDisk> disk() {
  const Json system = diskutil_json({"info", "-plist", "/"});
  const auto system_ref = facts::text(member(system, "APFSContainerReference"));
  if (!system_ref) return std::nullopt;
  const Json apfs = diskutil_json({"apfs", "list", "-plist"});

  std::string reference(*system_ref);
  // A choice replaces macOS's own container. If no container carries the chosen UUID the result is
  // none, never a silent return to the system disk.
  if (const auto uuid = chosen()) {
    const Json* picked = find_container(apfs, [&](const Json& c) {
      return facts::text(member(c, "APFSContainerUUID")) == std::string_view(*uuid);
    });
    const auto ref = picked ? facts::text(member(*picked, "ContainerReference")) : std::nullopt;
    if (!ref) return std::nullopt;
    reference = std::string(*ref);
  }
  const Json* container = find_container(apfs, [&](const Json& c) {
    return facts::text(member(c, "ContainerReference")) == std::string_view(reference);
  });
  if (container == nullptr) return std::nullopt;
  const auto designated = facts::text(member(*container, "DesignatedPhysicalStore"));
  // A name that is not a device name is no description of a disk; it is
  // never handed back to diskutil.
  if (!designated || !is_device_name(*designated)) return std::nullopt;

  DiskAnswers answers;
  answers.container = *container;
  answers.store = info_of(*designated);
  const auto whole = facts::text(member(answers.store, "ParentWholeDisk"));
  if (!whole || !is_device_name(*whole)) return std::nullopt;
  answers.whole = info_of(*whole);
  const Json list = diskutil_json({"list", "-plist", std::string(*whole)});
  const Json* disks = member(list, "AllDisksAndPartitions");
  // The listing was asked for one whole disk, so only its first entry is read.
  const Json* parts = disks && disks->is_array() && !disks->empty()
                          ? member(disks->front(), "Partitions")
                          : nullptr;
  if (parts != nullptr && parts->is_array()) {
    // Each partition gets its own `info` query, because disk_from reads the offset and size under
    // the keys of that answer. The store is therefore asked about a second time.
    for (const auto& p : *parts) {
      const auto id = facts::text(member(p, "DeviceIdentifier"));
      if (id) answers.partitions.push_back(info_of(*id));
    }
  }
  answers.limits =
      diskutil_json({"apfs", "resizeContainer", std::string(*designated), "limits", "-plist"});
  auto model = disk_from(answers);
  if (!model) return std::nullopt;
  model->staged = staged();
  // Compares references rather than testing for a choice, so choosing macOS's own container still
  // counts as the system one.
  model->is_system = reference == *system_ref;
  return model;
}

std::pair<std::uint64_t, std::uint64_t> room_after(const MacDisk& d) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Stops at the largest value instead of wrapping to a small end, which would make occupied space
  // look free.
  const std::uint64_t end =
      d.store_offset > max - d.store_bytes ? max : d.store_offset + d.store_bytes;
  std::uint64_t limit = d.disk_bytes > kMiB ? d.disk_bytes - kMiB : 0;
  auto bound = [&](std::uint64_t offset) {
    // Only offsets from the end up to the current limit lower it, so the order of the partitions
    // does not matter.
    if (offset >= end && offset < limit) limit = offset;
  };
  for (const auto& [offset, size] : d.others) bound(offset);
  // Takes effect when the store's size is 0: its end is then its offset, the limit drops to the
  // same point and the room is 0, so an unread size offers no space.
  bound(d.store_offset);
  // Rounds up by the remainder, as adding kMiB - 1 first could overflow. An end of 500000000000 is
  // 476837.16 MiB, giving 476838 and a start of 500000882688.
  const std::uint64_t end_mib = end / kMiB + (end % kMiB != 0 ? 1 : 0);
  const std::uint64_t limit_mib = limit / kMiB;
  // An end at the largest value rounds up to 2^44 MiB, whose byte count would wrap to 0; the start
  // is held at the last whole MiB that fits.
  const std::uint64_t start = end_mib > max / kMiB ? max / kMiB * kMiB : end_mib * kMiB;
  const std::uint64_t room = limit_mib > end_mib ? (limit_mib - end_mib) * kMiB : 0;
  return {start, room};
}

}  // namespace mac_steps
