// The Mac disk model: one picture of where Brannoc OS's room comes from,
// built from macOS's disk tool. `disk` asks diskutil (property lists turned
// into JSON by plutil) which APFS container gives the room (macOS's own, or
// the one pick-disk chose), which partition holds it on which whole disk,
// the sizes, what lies after it and what kind of disk it is; `room_after`
// works out the empty room after the container's partition; `staged` tells
// whether the installer's staging volume exists.
//
// Every tool runs from an argument list through the command runner (60 s
// each); device names taken from diskutil's answers are handed back to it
// only when they look like device names ("disk0s2"), never as shell text.
// Nothing is kept between calls; calls run their tools one after another.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "facts/record.h"
#include "support/error.h"

namespace mac_steps {

struct MacDisk {
  std::string container;           // the APFS container reference, e.g. disk1
  std::string store;               // its physical store partition, e.g. disk0s2
  std::string whole;               // the store's whole disk, e.g. disk0
  std::uint64_t store_offset = 0;  // bytes from the start of the disk
  std::uint64_t store_bytes = 0;
  std::uint64_t disk_bytes = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>>
      others;  // (offset, size) of the other partitions
  bool fusion = false;
  bool solid_state = false;
  bool external = false;
  std::string media_name;
  std::string bus;
  std::vector<std::string> volumes;  // the container's volumes that show to the person
  std::uint64_t smallest = 0;        // the smallest size macOS allows the container; 0: not said
  bool staged = false;               // the volume QIVSTAGE exists
  bool is_system = false;            // the container holds macOS's root volume
};

struct DiskutilRun {
  int code = 0;
  std::string text;  // standard output, then standard error, as UTF-8
};

// diskutil with `args`, bounded by 60 seconds.
support::Result<DiskutilRun> diskutil(const std::vector<std::string>& args);

// diskutil's answer for `args` turned into JSON by plutil; null when either
// cannot run or the result is not JSON.
facts::Json diskutil_json(const std::vector<std::string>& args);

// Whether diskutil's listing holds the volume QIVSTAGE.
bool staged();
bool staged_in(const facts::Json& list);

// The model, or none when macOS's disk is not APFS, the chosen container is
// not there, or diskutil did not describe what the model needs (a store or
// whole disk not named like a device counts as not described).
std::optional<MacDisk> disk();

// diskutil's answers that make up a model, as `disk` gathers them.
struct DiskAnswers {
  facts::Json container;                // the container's entry of `apfs list`
  facts::Json store;                    // `info` of its physical store
  facts::Json whole;                    // `info` of the whole disk
  std::vector<facts::Json> partitions;  // `info` of each partition of the whole disk
  facts::Json limits;                   // `apfs resizeContainer ... limits`
};
std::optional<MacDisk> disk_from(const DiskAnswers& answers);

// (start, room) in bytes: the room after the store's end, rounded inwards
// to whole MiB, up to the next partition or 1 MiB before the disk's end.
std::pair<std::uint64_t, std::uint64_t> room_after(const MacDisk& disk);

// The entry's ContainerReference is `name`, or one of its PhysicalStores'
// DeviceIdentifier is.
bool is_container(const facts::Json& entry, std::string_view name);

// A diskutil device name: "disk", digits, and any number of "s" and digits.
bool is_device_name(std::string_view name);

// A number of diskutil's answer as an unsigned 64-bit count: a fraction is
// cut off, a negative or missing value is 0, one too large is the largest.
std::uint64_t count(const facts::Json* value);

}  // namespace mac_steps
