/*
 * Chooses the level to show: a young kept copy, else one fetched from the channel, else an older
 * kept copy, else the built-in one. load() goes through that order, from_channel() fetches and
 * checks, and keep() stores what was fetched for later runs. A failed look becomes part of the
 * `read_from` note instead of an error for the caller. get() does the work once per process for
 * each of the two levels.
 */
#include "levels/channel.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include "check/version.h"
#include "dirs/dirs.h"
#include "levels/builtin.h"
#include "levels/fetch.h"
#include "levels/file.h"
#include "sums/sums.h"
#include "support/base64.h"
#include "support/crypto/ed25519.h"
#include "support/encoding.h"
#include "support/utf8.h"

namespace level {

const std::string_view kBuiltinBase = "https://get.brannoc.org/alpha/ui/";
const std::string_view kBuiltinKey = "WEN9KCBydtNIuQkNjYJIPqmUkIn6fsRDQJ29oGOvQCc=";

namespace {

// A kept copy is a level file; anything far larger is not one of ours.
constexpr std::uintmax_t kMaxKept = 4u << 20;
// The kept copy answers without a look at the channel while it is younger
// than ten minutes, so the agent can read step states after every step.
constexpr std::chrono::seconds kFreshFor{600};

// Unset and empty give the same result, so callers need to test only for empty.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char buf[16384];
  // The last, short read fails but still delivers bytes, hence the gcount test. A file of 20000
  // bytes arrives as 16384, then 3616, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxKept) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool fresh(const std::filesystem::path& path) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return false;
  const auto age = std::filesystem::file_time_type::clock::now() - written;
  // A file dated in the future has a negative age and is not fresh; otherwise it would suppress
  // looks until the clock caught up.
  return age >= decltype(age)::zero() && age < kFreshFor;
}

std::string pretty(const facts::Json& level) {
  // With `replace`, invalid UTF-8 in a string is written as the replacement character; the default
  // handler would throw.
  return level.dump(2, ' ', false, facts::Json::error_handler_t::replace);
}

// Writes the kept copy whole through a temporary file, so a reader never
// sees half of one. Failures leave the old copy and are not reported.
void keep(const std::filesystem::path& file, facts::Json level) {
  // The note describes a single load, so it is not stored; with_note sets it anew on each return.
  if (level.is_object()) level.erase("read_from");
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return;
  // The temporary file is in the same folder, so the rename stays within one file system.
  const auto temp = std::filesystem::path(file).concat(".part");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    const std::string text = pretty(level);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a full disk may show only now; the stream is therefore tested
    // after it.
    out.close();
    if (!out) {
      std::filesystem::remove(temp, ec);
      return;
    }
  }
  std::filesystem::rename(temp, file, ec);
  if (ec) std::filesystem::remove(temp, ec);
}

facts::Json with_note(facts::Json level, std::string note) {
  // Setting a member by name throws on an array or a plain value, so anything but an object is
  // replaced first.
  if (!level.is_object()) level = facts::Json::object();
  level["read_from"] = std::move(note);
  return level;
}

// Steps 6 to 11 of a look at the channel: the fetched level, or the note
// that says why there is none.
std::expected<facts::Json, std::string> from_channel(const facts::Json& built, const std::string& base,
                                                     std::string_view key, std::string& label) {
  auto list = fetch(base + "channel.json");
  if (!list) return std::unexpected(list.error());
  auto sig = fetch(base + "channel.json.sig");
  if (!sig) return std::unexpected(sig.error());
  // The signature covers the raw bytes, so it is checked before parsing and nothing from an
  // unsigned list is used.
  if (!list_signed(*list, *sig, key)) return std::unexpected(std::string("the channel's list doesn't match our key"));

  auto table = parse(*list);
  if (!table) return std::unexpected("the channel's list isn't JSON: " + table.error());
  // For the macOS level this is "content/levels/os-beside-macos.json", the member looked up under
  // "files".
  const std::string path = "content/levels/" + built["id"].get<std::string>() + ".json";
  const facts::Json* digest = nullptr;
  if (table->is_object()) {
    const auto files = table->find("files");
    if (files != table->end() && files->is_object()) {
      const auto entry = files->find(path);
      if (entry != files->end() && entry->is_string()) digest = &*entry;
    }
  }
  if (digest == nullptr) return std::unexpected(std::string("the channel carries no level file"));
  const std::string listed = digest->get<std::string>();

  auto body = fetch(base + "files/" + listed);
  if (!body) return std::unexpected(body.error());
  // The signed list vouches for the level only through this digest. The comparison is textual, so
  // the list must spell it exactly as sha256() does.
  if (qiv_sums::sha256(*body) != listed) return std::unexpected(std::string("the level file doesn't match the signed list"));
  auto fetched = parse(*body);
  if (!fetched) return std::unexpected("the level file isn't JSON: " + fetched.error());
  if (!same_id(*fetched, built)) return std::unexpected(std::string("the channel's level is another level"));
  // An old list keeps a valid signature, so the version has to be compared separately.
  if (!not_older(*fetched, built)) return std::unexpected(std::string("the channel's level is older than the built-in one"));

  // Set only after the checks have passed; on failure the caller's label stays as it was.
  const auto l = table->find("label");
  label = l != table->end() && l->is_string() ? l->get<std::string>() : std::string();
  return std::move(*fetched);
}

}  // namespace

Settings Settings::from_environment() {
  Settings s;
  s.base = env_text("QIV_UI_CHANNEL");
  if (s.base.empty() || !support::is_utf8(s.base)) s.base = kBuiltinBase;
  s.key_base64 = kBuiltinKey;
  s.product = qiv_dirs::qiv();
  // Only the exact text "1" turns the channel off; "0" or "true" leaves it on.
  s.offline = env_text("QIV_LEVEL_OFFLINE") == "1";
  return s;
}

bool list_signed(std::string_view list, std::string_view signature_file, std::string_view key_base64) {
  const std::string_view sig_text = support::is_utf8(signature_file) ? support::trim_ascii_space(signature_file) : std::string_view();
  const auto sig = support::base64_decode(sig_text);
  if (!sig || sig->size() != 64) return false;
  const auto key = support::base64_decode(key_base64);
  // The size must be checked before the copy below, which would run past the fixed-size key if
  // there were more bytes.
  if (!key || key->size() != 32) return false;
  support::Ed25519Public pk;
  std::copy(key->begin(), key->end(), pk.begin());
  if (!support::is_curve_point(pk)) return false;
  return support::ed25519_verify(pk, support::as_bytes(list), *sig);
}

facts::Json load(std::string_view id, const Settings& settings) {
  const facts::Json& built = builtin(id);
  // The kept file is named by the built-in level's own id, never by the
  // caller's text, so no id can lead outside the product folder.
  const std::string level_id = built["id"].get<std::string>();

  std::optional<std::filesystem::path> kept_path;
  std::optional<facts::Json> kept;
  if (settings.product) {
    kept_path = *settings.product / "level" / (level_id + ".json");
    if (auto bytes = read_small_file(*kept_path)) {
      auto v = parse(*bytes);
      // After an upgrade the built-in level can be newer than the kept one, which is then ignored.
      if (v && same_id(*v, built) && not_older(*v, built)) kept = std::move(*v);
    }
  }
  // Comes before the offline test, so a young kept copy is used even when looking is turned off.
  if (kept && fresh(*kept_path)) {
    return with_note(std::move(*kept), "the live UI channel (kept, under ten minutes old)");
  }

  std::string note;
  if (settings.offline) {
    note = "not looked for ($QIV_LEVEL_OFFLINE)";
  } else {
    std::string base = settings.base;
    // from_channel appends names directly, so "…/ui" has to become "…/ui/". The empty test comes
    // first because back() on an empty string is undefined.
    if (base.empty() || base.back() != '/') base += '/';
    std::string label;
    auto fetched = from_channel(built, base, settings.key_base64, label);
    if (fetched) {
      // Writing the copy also renews its file time, which restarts the ten minutes. A failed look
      // leaves the time alone, so the next load tries again.
      if (kept_path) keep(*kept_path, *fetched);
      return with_note(std::move(*fetched), "the live UI channel (" + label + "), signed");
    }
    note = std::move(fetched.error());
  }

  if (kept) return with_note(std::move(*kept), "the live UI channel, kept from an earlier look (" + note + ")");
  return with_note(built, "built into qiv-check " + std::string(check::kVersion) + " (" + note + ")");
}

facts::Json get(std::string_view id) {
  // Separate flags let one level load without the other. Threads that arrive during a load wait
  // for it, and later calls get that first answer for as long as the process runs.
  static std::once_flag mac_once, windows_once;
  static facts::Json mac, windows;
  if (id == "os-beside-macos") {
    std::call_once(mac_once, [] { mac = load("os-beside-macos"); });
    return mac;
  }
  std::call_once(windows_once, [] { windows = load("os-beside-windows"); });
  return windows;
}

}  // namespace level
