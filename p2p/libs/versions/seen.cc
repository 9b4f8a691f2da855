/*
 * Turns the seen cache into JSON text and back. Writing puts the file rows first and then the
 * folder rows, whose keys end in "/". Reading first tries a strict reader for exactly that text
 * and hands anything it declines to the JSON library, which also takes array rows, blanks and
 * escapes. Text that neither accepts gives an empty cache, never part of one, so a caller loses
 * only the saving and hashes its files again.
 */
#include "versions/seen.h"

#include <nlohmann/json.hpp>
#include <optional>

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
  // Must come before the signed test, which is also true for unsigned values: 18446744073709551615
  // read as signed would turn into -1.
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

// Takes an object, whose unknown members are ignored, or an array in the order size, mtime, exec,
// oid. The oid may be any string here; its form is checked when a scan uses the row.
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

// Written onto the end of `out`: a save writes a row for every kept file.
void put_decimal(std::string& out, __int128 v) {
  // The digit loop below writes nothing for zero.
  if (v == 0) {
    out += '0';
    return;
  }
  if (v < 0) out += '-';
  // Negated as unsigned, because the lowest signed value has no positive counterpart.
  unsigned __int128 u =
      v < 0 ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  // A 128-bit value has at most 39 decimal digits. They are produced last digit first and copied
  // out backwards.
  char digits[40];
  std::size_t n = 0;
  for (; u; u /= 10) digits[n++] = static_cast<char>('0' + static_cast<int>(u % 10));
  while (n) out += digits[--n];
}

// Text that JSON writes as it is between its quotes.
bool plain(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

void put_string(std::string& out, std::string_view text) {
  if (plain(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // Escapes what JSON requires, leaves valid UTF-8 as it is and puts U+FFFD for invalid bytes,
  // where the default handler would throw.
  out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The cache exactly as write_seen writes it, read without building a JSON
// document: a save reads a row for every kept file. None for anything else
// (escapes, bytes beyond ASCII, numbers beyond 19 digits, a repeated path,
// blanks, the older array rows), which the general parser then reads.
class OwnForm {
 public:
  explicit OwnForm(std::string_view in) : in_(in) {}

  std::optional<SeenCache> parse() {
    SeenCache cache;
    if (!take("{")) return std::nullopt;
    if (!take("}")) {
      do {
        std::string path;
        if (!string(path)) return std::nullopt;
        // A file's path ends in its name, so a final slash can only mark a folder row. "d/" is
        // stored as "d", and "/" as the empty name.
        if (path.ends_with('/')) {
          std::string tree;
          if (!take(":{\"tree\":") || !string(tree) || !take("}")) return std::nullopt;
          path.pop_back();
          const auto before = cache.trees.size();
          cache.trees.emplace(std::move(path), std::move(tree));
          // The map keeps its first entry for a repeated key, so an unchanged count reveals the
          // repeat.
          if (cache.trees.size() == before) return std::nullopt;
          // In a do-while loop this goes to the condition, so the comma after the row is still
          // consumed.
          continue;
        }
        Seen s;
        std::uint64_t mtime = 0;
        if (!take(":{\"size\":") || !number(s.size) || !take(",\"mtime\":") || !number(mtime) ||
            !take(",\"exec\":"))
          return std::nullopt;
        if (take("true")) {
          s.exec = true;
        } else if (!take("false")) {
          return std::nullopt;
        }
        if (!take(",\"oid\":") || !string(s.oid) || !take("}")) return std::nullopt;
        s.mtime = mtime;
        const auto before = cache.files.size();
        // Rows were written in the map's order, so the end is the right hint and each insertion is
        // cheap.
        cache.files.emplace_hint(cache.files.end(), std::move(path), std::move(s));
        if (cache.files.size() == before) return std::nullopt;
      } while (take(","));
      if (!take("}")) return std::nullopt;
    }
    // Text after the closing brace, even one blank, is left to the general parser to judge.
    if (at_ != in_.size()) return std::nullopt;
    return cache;
  }

 private:
  bool take(std::string_view literal) {
    if (in_.substr(at_, literal.size()) != literal) return false;
    at_ += literal.size();
    return true;
  }
  bool string(std::string& out) {
    if (!take("\"")) return false;
    const auto start = at_;
    // The first quote ends the string. If it was an escaped one, the backslash before it fails the
    // plain test.
    const auto end = in_.find('"', start);
    if (end == std::string_view::npos || !plain(in_.substr(start, end - start))) return false;
    out.assign(in_.substr(start, end - start));
    at_ = end + 1;
    return true;
  }
  bool number(std::uint64_t& out) {
    const auto start = at_;
    std::uint64_t v = 0;
    // Nineteen digits always fit in 64 bits, so the sum can't overflow; a twentieth digit makes
    // the next check decline.
    while (at_ < in_.size() && at_ - start < 19 && in_[at_] >= '0' && in_[at_] <= '9')
      v = v * 10 + static_cast<std::uint64_t>(in_[at_++] - '0');
    if (at_ == start || (at_ < in_.size() && in_[at_] >= '0' && in_[at_] <= '9')) return false;
    if (in_[start] == '0' && at_ - start > 1) return false;  // JSON has no leading zeros
    out = v;
    return true;
  }

  std::string_view in_;
  std::size_t at_ = 0;
};

}  // namespace

SeenCache parse_seen(std::string_view bytes) {
  if (auto own = OwnForm(bytes).parse()) return std::move(*own);
  // With exceptions turned off, bad input gives a discarded value, which is not an object and so
  // ends as an empty cache.
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  SeenCache cache;
  if (!doc.is_object()) return {};
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string key = it.key();
    if (key.ends_with('/')) {
      const json& v = it.value();
      // On a value that is not an object, find returns end, so a row such as ["x"] is refused here
      // too.
      auto tree = v.find("tree");
      if (tree == v.end() || !tree->is_string()) return {};
      key.pop_back();
      cache.trees.emplace(std::move(key), tree->get<std::string>());
      continue;
    }
    Seen s;
    if (!read_entry(it.value(), s)) return {};
    cache.files.emplace(std::move(key), std::move(s));
  }
  return cache;
}

std::string write_seen(const SeenCache& cache) {
  std::string out = "{";
  // Only a starting capacity to avoid repeated growth; longer rows still fit.
  out.reserve(cache.files.size() * 110 + cache.trees.size() * 70 + 2);
  bool first = true;
  for (const auto& [path, s] : cache.files) {
    if (!first) out += ',';
    first = false;
    put_string(out, path);
    out += ":{\"size\":";
    put_decimal(out, s.size);
    out += ",\"mtime\":";
    put_decimal(out, s.mtime);
    out += ",\"exec\":";
    out += s.exec ? "true" : "false";
    out += ",\"oid\":";
    put_string(out, s.oid);
    out += '}';
  }
  // The flag for the first row carries over from the loop above, so the comma is right with or
  // without file rows.
  for (const auto& [folder, tree] : cache.trees) {
    if (!first) out += ',';
    first = false;
    put_string(out, folder + "/");
    out += ":{\"tree\":";
    put_string(out, tree);
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace qiv_versions
