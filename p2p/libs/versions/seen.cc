#include "versions/seen.h"

#include <nlohmann/json.hpp>

namespace qiv_versions {

namespace {

using json = nlohmann::json;

// Integers beyond 64 bits parse as floating point; such a time is read as
// -1, which no stat gives, so the file is hashed again.
bool read_mtime(const json& v, __int128& out) {
  if (v.is_number_float()) {
    out = -1;
    return true;
  }
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  return false;
}

bool read_entry(const json& v, Seen& out) {
  const json *size, *mtime, *exec, *oid;
  if (v.is_object()) {
    auto s = v.find("size"), m = v.find("mtime"), e = v.find("exec"), o = v.find("oid");
    if (s == v.end() || m == v.end() || e == v.end() || o == v.end()) return false;
    size = &*s, mtime = &*m, exec = &*e, oid = &*o;
  } else if (v.is_array() && v.size() == 4) {
    size = &v[0], mtime = &v[1], exec = &v[2], oid = &v[3];
  } else {
    return false;
  }
  if (!size->is_number_unsigned() || !exec->is_boolean() || !oid->is_string()) return false;
  if (!read_mtime(*mtime, out.mtime)) return false;
  out.size = size->get<std::uint64_t>();
  out.exec = exec->get<bool>();
  out.oid = oid->get<std::string>();
  return true;
}

std::string decimal(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  unsigned __int128 u =
      neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string s;
  while (u) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) s.insert(s.begin(), '-');
  return s;
}

}  // namespace

SeenCache parse_seen(std::string_view bytes) {
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  SeenCache cache;
  if (!doc.is_object()) return {};
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    Seen s;
    if (!read_entry(it.value(), s)) return {};
    cache.emplace(it.key(), std::move(s));
  }
  return cache;
}

std::string write_seen(const SeenCache& cache) {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, s] : cache) {
    if (!first) out += ',';
    first = false;
    out += json(path).dump(-1, ' ', false, json::error_handler_t::replace);
    out += ":{\"size\":" + std::to_string(s.size) + ",\"mtime\":" + decimal(s.mtime) +
           ",\"exec\":" + (s.exec ? "true" : "false") +
           ",\"oid\":" + json(s.oid).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
  }
  out += '}';
  return out;
}

}  // namespace qiv_versions
