// The facts record of a Mac, gathered from the system's own command-line
// tools (sysctl, sw_vers, df, ioreg, diskutil through plutil), one after
// another, each through the command runner with a 30-second deadline.
//
// Nothing here fails: a tool that is missing, fails, prints nothing or runs
// out of time leaves an empty text, and the facts that depend on it take
// their empty values (0, false, empty lists, null). The parsers of the tools'
// texts are exposed for the tests. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "facts/record.h"

namespace facts::mac {

// One PCI device of the ioreg listing.
struct PciDevice {
  std::string class_code;  // four hex digits, e.g. "0280"
  std::string vendor_id;
  std::string device_id;
};

// The facts record of this Mac.
Json mac_facts();

// Standard output of `program args...` as UTF-8 (invalid sequences replaced),
// white space trimmed at both ends; "" when the run fails or times out.
std::string tool_text(const std::string& program, const std::vector<std::string>& args);

// `command` piped through plutil into JSON, run by /bin/sh; null when the
// result does not parse. Only fixed command texts of this program are passed.
Json plist_as_json(std::string_view command);

// The id in a property line of ioreg, whose numbers are printed as their
// bytes in memory order: "<e4140000>" gives "14e4".
std::string ioreg_hex_id(std::string_view line);

// The devices of an `ioreg -r -c IOPCIDevice -l -d 1` listing, in order; a
// device without a vendor id is dropped.
std::vector<PciDevice> ioreg_devices(std::string_view listing);

// {vendor_id, device_id} of each device of `class_code`, in order.
Json class_devices(const std::vector<PciDevice>& devices, std::string_view class_code);

// The container of the APFS list whose ContainerReference is `reference`:
// size_gb, free_gb (binary gigabytes, one decimal), fusion, filevault; null
// when the reference is empty or names no container.
Json container_facts(const Json& apfs, std::string_view reference);

// Total and free bytes from `df -k` output (its second line); 0 for what
// does not read.
struct DfRoom {
  double total = 0;
  double free = 0;
};
DfRoom df_room(std::string_view df_text);

// A decimal unsigned count with an optional "+"; 0 for anything else.
std::uint64_t read_count(std::string_view text);

// The first number of a product version ("14.5" gives 14); 0 when it does
// not read.
std::int64_t version_major(std::string_view version);

// The Intel models with Apple's T2 chip, by model identifier prefix.
bool is_t2_model(std::string_view model);

}  // namespace facts::mac
