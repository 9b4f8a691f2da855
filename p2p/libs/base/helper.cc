#include "base/helper.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/records_io.h"
#include "base/store.h"

namespace qiv_p2p_base::helper {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// One lock per file: a grant's removal must not race a new grant, and two
// asks at once must not each write their own list and lose the other.
std::mutex GRANT_LOCK;
std::mutex ASKS_LOCK;

std::uint64_t now_s() { return store::now_ms() / 1000; }

// The file as one JSON value whose records (the top object, or the objects
// of a top array) name no member twice; none for anything else.
std::optional<ordered_json> read_records(const fs::path& path) {
  auto bytes = records::read_whole(path);
  if (!bytes) return std::nullopt;
  struct Duplicate {};
  std::vector<bool> is_object;  // open containers, outermost first
  std::vector<std::set<std::string>> seen;
  auto watch = [&](int depth, ordered_json::parse_event_t event, ordered_json& parsed) {
    using E = ordered_json::parse_event_t;
    if (event == E::object_start || event == E::array_start) {
      is_object.push_back(event == E::object_start);
      seen.emplace_back();
    } else if (event == E::object_end || event == E::array_end) {
      is_object.pop_back();
      seen.pop_back();
    } else if (event == E::key) {
      bool record = depth == 1 || (depth == 2 && !is_object.empty() && !is_object.front());
      if (record && !seen.back().insert(parsed.get<std::string>()).second) throw Duplicate{};
    }
    return true;
  };
  try {
    return ordered_json::parse(*bytes, watch);
  } catch (const Duplicate&) {
    return std::nullopt;
  } catch (const ordered_json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> u64_of(const ordered_json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}
std::optional<std::string> text_of(const ordered_json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Grant> read_grant(const fs::path& home) {
  auto j = read_records(home / "helper.json");
  if (!j || !j->is_object()) return std::nullopt;
  auto key = text_of(*j, "key");
  auto name = text_of(*j, "name");
  auto from = u64_of(*j, "from");
  auto until = u64_of(*j, "until");
  if (!key || !name || !from || !until) return std::nullopt;
  return Grant{*key, *name, *from, *until};
}

std::vector<Ask> read_asks(const fs::path& home) {
  auto j = read_records(home / "help-asks.json");
  if (!j || !j->is_array()) return {};
  std::vector<Ask> out;
  for (const auto& a : *j) {
    if (!a.is_object()) return {};
    auto from = text_of(a, "from");
    auto name = text_of(a, "name");
    auto at = u64_of(a, "at");
    auto msg = a.find("msg");
    if (!from || !name || !at || msg == a.end()) return {};
    out.push_back(Ask{*from, *name, *at, *msg});
  }
  return out;
}

bool current(const Ask& a, std::uint64_t now) { return a.at <= now && now - a.at < kAskLifetime; }

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::optional<Grant> live_locked(const fs::path& home, std::uint64_t now) {
  auto g = read_grant(home);
  if (!g) return std::nullopt;
  if (now >= g->until || now < g->from) {
    remove_quietly(home / "helper.json");
    return std::nullopt;
  }
  return g;
}

std::vector<Ask> asks_locked(const fs::path& home, std::uint64_t now) {
  std::vector<Ask> out;
  for (auto& a : read_asks(home)) {
    if (current(a, now)) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

ordered_json Grant::to_json() const {
  ordered_json j = ordered_json::object();
  j["key"] = key;
  j["name"] = name;
  j["from"] = from;
  j["until"] = until;
  return j;
}

ordered_json Ask::to_json() const {
  ordered_json j = ordered_json::object();
  j["from"] = from;
  j["name"] = name;
  j["at"] = at;
  j["msg"] = msg;
  return j;
}

// Grants and asks name who may reach this computer: only its user reads them.
support::Status write(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return support::fail(support::Error::from_errno(ec.value()));
  }
  return store::write_whole(path, bytes, 0600);
}

support::Result<Grant> grant_in(const fs::path& home, std::string_view key, std::string_view name,
                                std::uint64_t minutes, std::uint64_t now) {
  if (minutes == 0 || minutes > kMaxMinutes) {
    return support::fail(fmt::format("a helper may help for 1 to {} minutes", kMaxMinutes));
  }
  if (key.empty()) return support::fail("help from whom?");
  Grant g{std::string(key), std::string(name), now, now + 60 * minutes};
  std::lock_guard lock(GRANT_LOCK);
  QIV_TRY_VOID(write(home / "helper.json", records::indented(g.to_json())));
  return g;
}

std::optional<Grant> live_in(const fs::path& home, std::uint64_t now) {
  std::lock_guard lock(GRANT_LOCK);
  return live_locked(home, now);
}

std::optional<Grant> revoke_in(const fs::path& home, std::uint64_t now) {
  std::lock_guard lock(GRANT_LOCK);
  auto g = live_locked(home, now);
  remove_quietly(home / "helper.json");
  return g;
}

std::vector<Ask> asks_in(const fs::path& home, std::uint64_t now) {
  std::lock_guard lock(ASKS_LOCK);
  return asks_locked(home, now);
}

support::Status keep_ask_in(const fs::path& home, std::string_view from, std::string_view name,
                            const nlohmann::json& msg, std::uint64_t now) {
  std::lock_guard lock(ASKS_LOCK);
  auto list = asks_locked(home, now);
  std::erase_if(list, [&](const Ask& a) { return a.from == from; });
  list.insert(list.begin(), Ask{std::string(from), std::string(name), now, ordered_json::parse(msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))});
  if (list.size() > kMaxAsks) list.resize(kMaxAsks);
  ordered_json arr = ordered_json::array();
  for (const auto& a : list) arr.push_back(a.to_json());
  return write(home / "help-asks.json", arr.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

support::Result<Grant> grant(std::string_view key, std::string_view name, std::uint64_t minutes) {
  return grant_in(store::home(), key, name, minutes, now_s());
}
std::optional<Grant> live() { return live_in(store::home(), now_s()); }
std::optional<Grant> revoke() { return revoke_in(store::home(), now_s()); }
bool may_help(std::string_view key) {
  auto g = live();
  return g && g->key == key;
}
std::vector<Ask> asks() { return asks_in(store::home(), now_s()); }
support::Status keep_ask(std::string_view from, std::string_view name, const nlohmann::json& msg) {
  return keep_ask_in(store::home(), from, name, msg, now_s());
}

}  // namespace qiv_p2p_base::helper
