/*
 * Gathers the facts of a Mac by running system tools and parsing what they print. mac_facts drives
 * it all: tool_text fetches plain text for the small parsers, and plist_as_json turns diskutil's
 * property lists into JSON that container_facts searches. The parsers take text and return values
 * without running anything, and they answer unreadable input with zero, empty or null, so one
 * failing tool leaves the other facts intact. Both the system's own container and the picked one
 * are looked up in the same APFS list, which is fetched once.
 */
#include "facts/mac.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "facts/chosen.h"
#include "facts/runner.h"
#include "support/encoding.h"
#include "support/utf8.h"

namespace facts::mac {
namespace {

// Applies to each run by itself. mac_facts makes ten runs in a row, so if all of them ran out of
// time it would take about five minutes.
constexpr unsigned kToolDeadline = 30;
constexpr const char* kSpace = " \t\n\r\f\v";
constexpr double kGiB = 1073741824.0;

std::string_view trim_start(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

// Lines end at a line feed; a carriage return before it is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into `text`, which has to outlive them. A line feed at the very end does
  // not produce an extra empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A carriage return is dropped only where a line feed follows; on an unfinished last line it
    // stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Runs of white space count as one separator, so columns padded for alignment give no empty
// fields. The fields are views into `line`.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    line = trim_start(line);
    if (line.empty()) return fields;
    const auto end = line.find_first_of(kSpace);
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return fields;
    line.remove_prefix(end);
  }
}

std::optional<double> read_double(std::string_view s) {
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be a number: "100K" stops at the K and is refused rather than read as
  // 100.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Pads only; a text that is already longer than `width` comes back uncut.
std::string left_pad(std::string s, std::size_t width) {
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

// Null for anything that is not an object, so lookups can be chained over a JSON null or a wrongly
// shaped list without checks at each step. The pointer is into `object`.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

double gib_of(const Json& object, const char* key) {
  const auto n = number(member(object, key));
  return n ? *n / kGiB : 0.0;
}

}  // namespace

std::string tool_text(const std::string& program, const std::vector<std::string>& args) {
  auto run = run_with_deadline(Command{program, args}, kToolDeadline);
  if (!run) return {};
  return std::string(support::trim_ascii_space(support::utf8_lossy(run->output)));
}

Json plist_as_json(std::string_view command) {
  // plutil reads standard input (the last "-") and writes to standard output ("-o -"). A pipeline
  // ends with the status of its last command, so a failing first command shows only in what plutil
  // makes of its output.
  const std::string pipeline = std::string(command) + " | /usr/bin/plutil -convert json -o - -";
  auto v = parse_json(tool_text("/bin/sh", {"-c", pipeline}));
  return v ? std::move(*v) : Json(nullptr);
}

std::string ioreg_hex_id(std::string_view line) {
  const auto lt = line.find('<');
  if (lt == std::string_view::npos) return {};
  std::string_view inner = line.substr(lt + 1);
  // Both cuts keep the whole text when the bracket is missing, so a line that was cut off still
  // gives its digits.
  inner = inner.substr(0, inner.find('<'));
  inner = inner.substr(0, inner.find('>'));
  std::string reversed;
  // Putting each pair in front reverses the bytes but not the two digits of a byte: e4 14 00 00
  // becomes "000014e4", and stripping the leading "00" pairs leaves "14e4". An odd last digit has
  // no pair and is ignored.
  for (std::size_t i = 0; i + 2 <= inner.size(); i += 2) reversed.insert(0, inner.substr(i, 2));
  std::string_view id = reversed;
  while (id.starts_with("00")) id.remove_prefix(2);
  return std::string(id);
}

std::vector<PciDevice> ioreg_devices(std::string_view listing) {
  std::vector<PciDevice> devices;
  PciDevice current;
  auto lines = lines_of(listing);
  // The closing line ends the last device like the start of another would.
  lines.push_back("+-o end");
  for (std::string_view raw : lines) {
    const std::string_view line = trim_start(raw);
    if (line.starts_with("+-o")) {
      // A device is complete only when the next "+-o" line arrives, so it is stored here and not
      // when its properties are read. Lines before the first device leave no entry unless they
      // carry a vendor id.
      if (!current.vendor_id.empty()) devices.push_back(current);
      current = PciDevice{};
    } else if (line.find("\"class-code\" = <") != std::string_view::npos) {
      // The class code has three bytes, and the first two are kept. Padding to six digits comes
      // first because ioreg_hex_id strips leading zero bytes: "<00010000>" gives "0100", padded
      // "000100", and so class "0001".
      current.class_code = left_pad(ioreg_hex_id(line), 6).substr(0, 4);
    } else if (line.find("\"vendor-id\" = <") != std::string_view::npos) {
      // The opening quote in the pattern keeps "subsystem-vendor-id" from matching and overwriting
      // the real id.
      current.vendor_id = left_pad(ioreg_hex_id(line), 4);
    } else if (line.find("\"device-id\" = <") != std::string_view::npos) {
      current.device_id = left_pad(ioreg_hex_id(line), 4);
    }
  }
  return devices;
}

Json class_devices(const std::vector<PciDevice>& devices, std::string_view class_code) {
  Json list = Json::array();
  for (const auto& d : devices) {
    if (d.class_code == class_code) list.push_back({{"vendor_id", d.vendor_id}, {"device_id", d.device_id}});
  }
  return list;
}

Json container_facts(const Json& apfs, std::string_view reference) {
  if (reference.empty()) return nullptr;
  const Json* containers = member(apfs, "Containers");
  if (containers == nullptr || !containers->is_array()) return nullptr;
  for (const auto& c : *containers) {
    // The first container with the reference wins. A missing or non-string reference is an empty
    // optional, which equals no text.
    if (!c.is_object() || text(member(c, "ContainerReference")) != reference) continue;
    bool filevault = false;
    if (const Json* volumes = member(c, "Volumes"); volumes && volumes->is_array()) {
      // One volume with FileVault on is enough to mark the whole container.
      for (const auto& v : *volumes) filevault = filevault || is_true(member(v, "FileVault"));
    }
    const Json* fusion = member(c, "Fusion");
    return Json{{"size_gb", one_decimal(gib_of(c, "CapacityCeiling"))},
                {"free_gb", one_decimal(gib_of(c, "CapacityFree"))},
                {"fusion", fusion && fusion->is_boolean() && fusion->get<bool>()},
                {"filevault", filevault}};
  }
  return nullptr;
}

DfRoom df_room(std::string_view df_text) {
  DfRoom room;
  const auto lines = lines_of(df_text);
  if (lines.size() < 2) return room;
  const auto fields = fields_of(lines[1]);
  // The columns are name, total, used, available, in units of 1024 bytes because df is run with
  // -k. Each figure is read by itself, so a short line can give a total and still leave free at 0.
  if (fields.size() >= 2) room.total = read_double(fields[1]).value_or(0) * 1024;
  if (fields.size() >= 4) room.free = read_double(fields[3]).value_or(0) * 1024;
  return room;
}

std::uint64_t read_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t v = 0;
  if (text.empty() || text.front() == '-' || text.front() == '+') return 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing characters and values past 64 bits both end as 0, so "1.5" is not taken for 1.
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

std::int64_t version_major(std::string_view version) {
  std::string_view head = version.substr(0, version.find('.'));
  bool negative = false;
  if (head.starts_with('+') || head.starts_with('-')) {
    negative = head.front() == '-';
    head.remove_prefix(1);
  }
  // A second sign is refused here. Otherwise "+-3" would lose its plus and then read as -3, since
  // from_chars accepts a minus.
  if (head.empty() || head.front() == '+' || head.front() == '-') return 0;
  std::int64_t v = 0;
  std::string digits = negative ? "-" + std::string(head) : std::string(head);
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return v;
}

bool is_t2_model(std::string_view model) {
  // The comma closes the number: without it "MacBookPro15" would also match "MacBookPro151".
  static constexpr std::string_view kPrefixes[] = {"MacBookPro15,", "MacBookPro16,", "MacBookAir8,",
                                                   "MacBookAir9,",  "Macmini8,",     "iMacPro1,",
                                                   "MacPro7,",      "iMac20,"};
  for (auto p : kPrefixes) {
    if (model.starts_with(p)) return true;
  }
  return false;
}

Json mac_facts() {
  // Anything but "1" counts as Intel, and that includes a sysctl that fails or does not know the
  // name.
  const bool arm64 = tool_text("/usr/sbin/sysctl", {"-n", "hw.optional.arm64"}) == "1";
  std::string home = "/";
  // With HOME unset or not UTF-8, df is asked about "/" instead.
  if (const char* h = std::getenv("HOME"); h != nullptr && support::is_utf8(h)) home = h;

  const std::string model = tool_text("/usr/sbin/sysctl", {"-n", "hw.model"});
  const std::string brand = tool_text("/usr/sbin/sysctl", {"-n", "machdep.cpu.brand_string"});
  const std::uint64_t threads = read_count(tool_text("/usr/sbin/sysctl", {"-n", "hw.logicalcpu"}));
  const double memory = read_double(tool_text("/usr/sbin/sysctl", {"-n", "hw.memsize"})).value_or(0);
  const std::string version = tool_text("/usr/bin/sw_vers", {"-productVersion"});
  const DfRoom room = df_room(tool_text("/bin/df", {"-k", home}));

  Json record = Json::object();
  record["system"] = "mac";
  record["elevated"] = false;
  record["computer"] = {{"make", "Apple"},
                        {"model", model},
                        {"kind", model.starts_with("MacBook") ? "laptop" : "desktop"}};
  record["cpu"] = {{"name", brand},
                   {"vendor", arm64 ? "apple" : "intel"},
                   {"arch", arm64 ? "arm64" : "x86_64"},
                   {"threads", threads}};
  record["memory_gb"] = one_decimal(memory / 1e9);
  record["firmware"] = {{"mode", "uefi"}};
  // Sizes here are in units of 1e9 bytes, while container_facts divides by 2^30. The same 250.7e9
  // bytes read as 250.7 here and as 233.5 there, so the two must not be compared directly.
  record["drives"] = Json::array(
      {{{"letter", "/"}, {"size_gb", one_decimal(room.total / 1e9)}, {"free_gb", one_decimal(room.free / 1e9)}}});
  // T2 needs a brand text as well as a matching model: when sysctl gives no brand, arm64 being
  // false is no proof of an Intel Mac.
  Json mac = {{"name", "macOS " + version},
              {"version_major", version_major(version)},
              {"t2", !arm64 && !brand.empty() && is_t2_model(model)}};

  const auto devices = ioreg_devices(tool_text("/usr/sbin/ioreg", {"-r", "-c", "IOPCIDevice", "-l", "-d", "1"}));
  record["wifi"] = class_devices(devices, "0280");
  record["wired"] = class_devices(devices, "0200");

  const Json info = plist_as_json("/usr/sbin/diskutil info -plist /");
  const Json apfs = plist_as_json("/usr/sbin/diskutil apfs list -plist");
  // A view into `info`, which has to stay alive while it is used.
  const auto reference = text(member(info, "APFSContainerReference")).value_or("");
  mac["container"] = container_facts(apfs, reference);

  // The step stores the container's UUID, while container_facts searches by reference, so the UUID
  // is translated first. Without a choice the record has no "donor" key at all.
  if (const auto id = mac_steps::chosen()) {
    std::string donor_reference;
    if (const Json* containers = member(apfs, "Containers"); containers && containers->is_array()) {
      for (const auto& c : *containers) {
        if (text(member(c, "APFSContainerUUID")) == std::string_view(*id)) {
          donor_reference = std::string(text(member(c, "ContainerReference")).value_or(""));
          break;
        }
      }
    }
    // "missing" covers both a UUID that is not in the list and a list that could not be read.
    Json donor = donor_reference.empty() ? Json{{"missing", true}} : container_facts(apfs, donor_reference);
    if (donor.is_null()) donor = Json::object();
    donor["reference"] = donor_reference;
    mac["donor"] = std::move(donor);
  }
  record["mac"] = std::move(mac);
  return record;
}

}  // namespace facts::mac
