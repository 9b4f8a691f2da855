/*
 * Keeps a list of device records as JSON under home(), together with side files for forgotten ids,
 * seen times and about values. Lookups go through devices(), which serves an in-memory copy until
 * the file's stamp changes, and then match by name before id prefix. Changes hold WRITING, read
 * the list afresh from disk, edit it and rewrite it whole, first to the main file and then to the
 * last-good copy. A list that can't be read stops a change with an error, whereas side files that
 * can't be read simply count as empty.
 */
#include "base/devices.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/failed.h"
#include "base/record_file.h"
#include "base/records_io.h"
#include "base/stamp.h"
#include "base/store.h"
#include "support/encoding.h"
#include "support/log.h"
#include "varrow/addr/endpoint_addr_json.h"

namespace qiv_p2p_base::store {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Serialises every read-modify-write cycle of this module's files.
std::mutex WRITING;

// Bumped by every write of "devices.json" from this process, so the cache
// notices a write even when the file's time and size come out the same.
std::atomic<std::uint64_t> device_writes{0};

// What identifies one version of "devices.json".
struct FileStamp {
  // Stays false when stat fails, so a missing file has a comparable stamp too and its result can
  // be cached.
  bool known = false;
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  std::uint64_t writes = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const fs::path& path) {
  FileStamp s;
  s.writes = device_writes.load();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    s.known = true;
    s.sec = st.st_mtim.tv_sec;
    s.nsec = st.st_mtim.tv_nsec;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.inode = st.st_ino;
    s.device = st.st_dev;
  }
  return s;
}

// A one-entry cache, touched only under KEPT_LOCK. That lock is separate from WRITING, so a lookup
// doesn't queue behind a whole change.
struct Kept {
  bool filled = false;
  fs::path path;
  FileStamp stamp;
  std::vector<Device> list;
};
std::mutex KEPT_LOCK;
Kept KEPT;

std::once_flag SAID;

bool attributes_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

fs::path file(std::string_view name) { return home() / std::string(name); }

// An empty array gives an empty list, which is a valid answer. Only text that doesn't parse, or
// isn't an array of good records, gives nullopt and sends read_devices to the good copy.
std::optional<std::vector<Device>> list_from_bytes(std::string_view bytes) {
  auto value = read_first<json>(bytes);
  if (!value) return std::nullopt;
  return devices_from_json(*value);
}

support::Result<std::optional<std::string>> optional_text(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return support::fail(fmt::format("invalid type for `{}`, expected a string", name));
  return std::optional<std::string>(it->get<std::string>());
}

// Unlike in optional_text, a null here is a type error rather than an absent value.
support::Result<std::string> required_text(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return support::fail(fmt::format("missing field `{}`", name));
  if (!it->is_string()) return support::fail(fmt::format("invalid type for `{}`, expected a string", name));
  return it->get<std::string>();
}

// The side files: a value of the expected shape, else empty.
json side_file(std::string_view name) {
  auto bytes = records::read_whole(file(name));
  // A failed read and a failed parse both become null, which then fails the caller's shape check
  // and ends as an empty result.
  if (!bytes) return nullptr;
  auto value = read_first<json>(*bytes);
  return value ? std::move(*value) : json(nullptr);
}

}  // namespace

// The record.

ordered_json Device::to_json() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["name"] = name;
  j["kind"] = kind;
  // A missing address is written as null, while the three optional texts below are left out
  // altogether. from_json accepts either form for all four.
  j["addr"] = addr ? varrow::to_json_value(*addr) : ordered_json(nullptr);
  j["added"] = added;
  if (build) j["build"] = *build;
  if (replaces) j["replaces"] = *replaces;
  if (system) j["system"] = *system;
  return j;
}

support::Result<Device> Device::from_json(const json& j) {
  if (!j.is_object()) return support::fail("a device record is an object");
  Device d;
  QIV_TRY(d.id, required_text(j, "id"));
  QIV_TRY(d.name, required_text(j, "name"));
  QIV_TRY(d.kind, required_text(j, "kind"));
  if (auto it = j.find("addr"); it != j.end() && !it->is_null()) {
    QIV_TRY(auto addr, varrow::endpoint_addr_from_json(*it));
    d.addr = std::move(addr);
  }
  auto added = j.find("added");
  if (added == j.end()) return support::fail("missing field `added`");
  // The parser stores a plain 5 as unsigned, but -5 and 5.0 as other number types, so those two
  // are refused.
  if (!added->is_number_unsigned()) return support::fail("invalid type for `added`, expected u64");
  d.added = added->get<std::uint64_t>();
  QIV_TRY(d.build, optional_text(j, "build"));
  QIV_TRY(d.replaces, optional_text(j, "replaces"));
  QIV_TRY(d.system, optional_text(j, "system"));
  return d;
}

std::string devices_text(const std::vector<Device>& list) {
  ordered_json arr = ordered_json::array();
  for (const auto& d : list) arr.push_back(d.to_json());
  return records::indented(arr);
}

std::optional<std::vector<Device>> devices_from_json(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Device> out;
  for (const auto& v : value) {
    auto d = Device::from_json(v);
    // One bad record rejects the whole list: with three records and a broken second, the result is
    // nullopt, not two devices. Skipping it would let the next rewrite drop that device for good.
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

// The list and its last-good copy.

support::Result<std::vector<Device>> read_devices(const fs::path& path) {
  fs::path good = record_file::good_path(path);
  auto bytes = records::read_whole(path);
  if (bytes) {
    if (auto list = list_from_bytes(*bytes)) return std::move(*list);
  } else if (bytes.error() == std::errc::no_such_file_or_directory && !attributes_readable(good)) {
    // A first start: the main file doesn't exist and there is no good copy. If a good copy is
    // there, a missing main file is treated like a damaged one.
    return std::vector<Device>{};
  }
  if (auto good_bytes = records::read_whole(good)) {
    if (auto list = list_from_bytes(*good_bytes)) {
      // Printed once per process, since every later read may land here again.
      std::call_once(SAID, [&] {
        support::log::print_err("{} {} doesn't read: the last good copy is used ({} devices)\n", stamp::stamp(),
                   path.string(), list->size());
      });
      return std::move(*list);
    }
  }
  // An error rather than an empty list, so that keep and forget stop before overwriting a file
  // that might still be recovered.
  return support::fail(
      fmt::format("{} doesn't read and has no good copy: kept as it is, nothing written over it", path.string()));
}

// The caller holds WRITING. If the first write fails, the good copy is left with its earlier
// content.
support::Status write_devices(const std::vector<Device>& list) {
  std::string text = devices_text(list);
  fs::path path = file("devices.json");
  auto first = write_whole(path, text, 0600);
  // Bumped after the write, so a reader that cached the old bytes meanwhile holds an outdated
  // count and reads again. A failed write counts too, as it may have touched the file.
  device_writes.fetch_add(1);
  if (!first) return first;
  return write_whole(record_file::good_path(path), text, 0600);
}

support::Result<std::vector<Device>> devices_to_change() {
  fs::path path = file("devices.json");
  if (!attributes_readable(path) && !attributes_readable(record_file::good_path(path))) return std::vector<Device>{};
  return read_devices(path);
}

std::vector<Device> devices() {
  fs::path path = file("devices.json");
  // Taken before the read. If the file changes in between, new content is kept under an old stamp
  // and the next call just reads again; the reverse order could pin old content under a new stamp.
  FileStamp now = stamp_of(path);
  std::lock_guard lock(KEPT_LOCK);
  if (KEPT.filled && KEPT.path == path && KEPT.stamp == now) return KEPT.list;
  auto list = read_devices(path);
  KEPT.filled = true;
  KEPT.path = path;
  KEPT.stamp = now;
  // A failed read is cached as an empty list, so lookups see no devices until the stamp changes.
  KEPT.list = list ? std::move(*list) : std::vector<Device>{};
  return KEPT.list;
}

support::Result<std::optional<Device>> pick(const std::vector<Device>& candidates, std::string_view text,
                                            const Device* self) {
  using Fits = bool (*)(const Device&, std::string_view);
  // Tried in order, and the first way with a match decides. For "ab", a device named "ab" wins
  // over one whose id starts with "ab", and two devices named "ab" are refused without trying ids.
  const Fits ways[] = {
      [](const Device& d, std::string_view t) { return d.name == t; },
      [](const Device& d, std::string_view t) { return std::string_view(d.id).starts_with(t); },
  };
  for (Fits fits : ways) {
    std::vector<const Device*> found;
    if (self != nullptr && fits(*self, text)) found.push_back(self);
    for (const auto& d : candidates) {
      // The candidates may include this device as well; counting it twice would make a clear match
      // look ambiguous.
      if (fits(d, text) && (self == nullptr || d.id != self->id)) found.push_back(&d);
    }
    if (found.empty()) continue;
    if (found.size() == 1) {
      // This device itself gives the same nullopt as no match at all.
      if (found[0] == self) return std::nullopt;
      return *found[0];
    }
    std::string list;
    for (const Device* d : found) {
      if (!list.empty()) list += ", ";
      list += fmt::format("{} ({}{})", d->name, d->id.substr(0, 8), d == self ? ", this device" : "");
    }
    return std::unexpected(
        failed::Failed::refused(fmt::format("{} could be any of: {}; name one by its id", text, list)).error());
  }
  return std::nullopt;
}

support::Result<std::optional<Device>> find(std::string_view text) {
  return pick(devices(), text);
}

// Never reports ambiguity: the first match in list order wins. Only the text is lowered, so an id
// containing capitals can't match by prefix.
std::optional<Device> find_any_case(std::string_view text) {
  auto list = devices();
  for (const auto& d : list) {
    if (support::ascii_iequal(d.name, text)) return d;
  }
  const std::string prefix = support::ascii_lower(text);
  for (const auto& d : list) {
    if (d.id.starts_with(prefix)) return d;
  }
  return std::nullopt;
}

// Needs the complete id, and answers false when the list can't be read.
bool is_own_device(std::string_view id) {
  for (const auto& d : devices()) {
    if (d.id == id) return true;
  }
  return false;
}

support::Status keep(const Device& device) {
  std::lock_guard lock(WRITING);
  QIV_TRY(auto list, devices_to_change());
  // Replaces any record with the same id, and the new one goes to the end of the list. The
  // forgotten ids aren't touched; unforget does that.
  std::erase_if(list, [&](const Device& d) { return d.id == device.id; });
  list.push_back(device);
  return write_devices(list);
}

support::Result<bool> forget(std::string_view id) {
  std::lock_guard lock(WRITING);
  QIV_TRY(auto list, devices_to_change());
  std::size_t before = list.size();
  std::erase_if(list, [&](const Device& d) { return d.id == id; });
  QIV_TRY_VOID(write_devices(list));
  auto ids = forgotten();
  // Recorded even if no such device was listed, and never twice. Should this second write fail,
  // the device is already gone from the list, and calling again adds the id but returns false.
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.emplace_back(id);
  QIV_TRY_VOID(write_forgotten(ids));
  return list.size() < before;
}

support::Status unforget(std::string_view id) {
  std::lock_guard lock(WRITING);
  auto ids = forgotten();
  std::size_t before = ids.size();
  std::erase(ids, std::string(id));
  // Nothing is written when the id wasn't there.
  if (ids.size() < before) return write_forgotten(ids);
  return {};
}

// The side files.

std::vector<std::string> forgotten() {
  json value = side_file("forgotten.json");
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    // One entry that isn't a string discards all the ids, not just itself.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Takes no lock, because forget and unforget already hold WRITING and a std::mutex can't be locked
// twice by one thread.
support::Status write_forgotten(const std::vector<std::string>& ids) {
  return write_whole(file("forgotten.json"), records::indented(json(ids)), 0600);
}

std::map<std::string, std::uint64_t> seen() {
  json value = side_file("seen.json");
  std::map<std::string, std::uint64_t> out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // As with the forgotten ids, one wrong value empties the whole map.
    if (!it.value().is_number_unsigned()) return {};
    out[it.key()] = it.value().get<std::uint64_t>();
  }
  return out;
}

// Best effort: a failed write is dropped, and the earlier time stays in the file.
void saw(std::string_view id) {
  std::lock_guard lock(WRITING);
  auto map = seen();
  map[std::string(id)] = now_ms();
  (void)write_whole(file("seen.json"), records::compact(json(map)), 0600);
}

std::map<std::string, json> abouts() {
  json value = side_file("abouts.json");
  std::map<std::string, json> out;
  if (!value.is_object()) return out;
  // Values are taken in whatever shape they have; only the outer object is checked.
  for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = it.value();
  return out;
}

support::Status keep_about(std::string_view id, const json& value) {
  std::lock_guard lock(WRITING);
  auto map = abouts();
  map[std::string(id)] = value;
  json all = json::object();
  for (auto& [k, v] : map) all[k] = std::move(v);
  return write_whole(file("abouts.json"), records::indented(all), 0600);
}

json my_about() {
  json value = side_file("about.json");
  return value.is_object() ? value : json::object();
}

}  // namespace qiv_p2p_base::store
