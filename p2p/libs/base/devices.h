// What this device knows of its owner's other devices, in the data folder:
// the paired devices ("devices.json", with its last-good copy
// "devices.json.good" that stands in when the list does not read), the ids
// the user told it to forget ("forgotten.json"), when each device was last
// seen ("seen.json"), and the "about" values devices told of themselves
// ("abouts.json") and of this one ("about.json", placed by the user).
//
// `Device` is also the record of other people's devices (people.h).
//
// Every file is written whole through store::write_whole. One process-wide
// lock serialises this module's read-modify-write cycles; readers take no
// part in it, since every file is replaced by rename. `devices` answers from
// a cache while "devices.json" is unchanged. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"
#include "varrow/addr/endpoint_addr.h"

namespace qiv_p2p_base::store {

struct Device {
  std::string id;    // the device key's text form; compared byte for byte
  std::string name;
  std::string kind;
  std::optional<varrow::EndpointAddr> addr;
  std::uint64_t added = 0;  // ms since the epoch; 0 in a device's introduction of itself
  std::optional<std::string> build;
  std::optional<std::string> replaces;
  std::optional<std::string> system;

  // Members in field order; "addr" always (null when none), the last three
  // only when present.
  nlohmann::ordered_json to_json() const;
  // Unknown members are ignored. Errors: a missing "id", "name", "kind" or
  // "added", or a member of the wrong type.
  static support::Result<Device> from_json(const nlohmann::json& value);

  bool operator==(const Device&) const = default;
};

// Indented JSON of a device list, as "devices.json" and "people.json" hold it.
std::string devices_text(const std::vector<Device>& list);
// A JSON array of complete records; none for anything else.
std::optional<std::vector<Device>> devices_from_json(const nlohmann::json& value);

// The list at `path` ("devices.json"), falling back to its last-good copy.
// Error: "{path} doesn't read and has no good copy: kept as it is, nothing
// written over it" when neither reads (and one of them exists).
support::Result<std::vector<Device>> read_devices(const std::filesystem::path& path);
// Writes the list to "devices.json" and then the same bytes to
// "devices.json.good". Callers hold the module's lock.
support::Status write_devices(const std::vector<Device>& list);
// The list a read-modify-write cycle starts from: empty for a new data
// folder, else read_devices' list or its error.
support::Result<std::vector<Device>> devices_to_change();

// This owner's devices (empty when the list does not read). Never fails.
std::vector<Device> devices();
// The one device among `candidates` named exactly `text`, else the one
// whose id begins with it; none when no device fits. Names are not unique
// (a person picks their own): when more than one device fits, none is
// taken. Error: "{text} could be any of: {name} ({id's first 8}), ...;
// name one by its id" (a `Failed` Refused). `self`, when given, is this
// device, which holds its name too.
support::Result<std::optional<Device>> pick(const std::vector<Device>& candidates, std::string_view text,
                                            const Device* self = nullptr);
// pick among this owner's devices.
support::Result<std::optional<Device>> find(std::string_view text);
// As find, with the name compared but for the case of ASCII letters and the
// id's start in lower case (as a person types them).
std::optional<Device> find_any_case(std::string_view text);
// Whether `id` is exactly the id of one of this owner's devices.
bool is_own_device(std::string_view id);
// Adds the record at the end, replacing every record with its id.
support::Status keep(const Device& device);
// Removes every record with the id and lists the id as forgotten; true when
// a record was removed.
support::Result<bool> forget(std::string_view id);
// Takes the id off the forgotten list (written only when it was there).
support::Status unforget(std::string_view id);
std::vector<std::string> forgotten();
support::Status write_forgotten(const std::vector<std::string>& ids);
// Records now as the device's last-seen time; a failed write is dropped.
void saw(std::string_view id);
std::map<std::string, std::uint64_t> seen();
support::Status keep_about(std::string_view id, const nlohmann::json& value);
std::map<std::string, nlohmann::json> abouts();
// "about.json" when its first value is an object; else an empty object.
nlohmann::json my_about();

}  // namespace qiv_p2p_base::store
