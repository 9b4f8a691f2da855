/*
 * Turns the parts of a file request into values that can be served: a content type, a byte span
 * and a canonical path. A request's path goes through two stages in order: safe decodes it and
 * checks its text, then resolve joins it to the root, follows links and checks where the result
 * really lies. The second check is needed because clean text can still name a link that leads
 * elsewhere. Refusals come back as empty optionals or as variant alternatives, not as exceptions
 * thrown here.
 */
#include "home/files.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/white_space.h"
#include "support/encoding.h"
#include "support/utf8.h"

namespace qiv_home::files {

namespace {

using qiv_p2p_base::trim_white_space;

// Decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // The digit test refuses a second sign and an empty text before from_chars sees them; from_chars
  // then reports overflow, so 99999999999999999999 gives none.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace

std::string_view kind(const std::filesystem::path& path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"jsonl", "application/x-ndjson; charset=utf-8"},
      {"webmanifest", "application/manifest+json; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"vtt", "text/plain; charset=utf-8"},
      {"xml", "application/xml; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"m4a", "audio/mp4"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"webm", "video/webm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"wasm", "application/wasm"},
      {"gltf", "model/gltf+json"},
      {"glb", "model/gltf-binary"},
  };
  static constexpr std::string_view kOther = "application/octet-stream";
  const std::string name = path.filename().native();
  // The last dot decides, so "b.tar.gz" is looked up as "gz"; a leading dot marks a hidden name
  // and starts no extension.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return kOther;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (ext.empty()) return kOther;
  for (const Type& t : kTypes)
    if (t.ext == ext) return t.type;
  return kOther;
}

// A range that is malformed, in another unit or in several pieces yields Whole, as if none had
// been asked for; Outside is kept for a well-formed range that holds no byte of the file.
Span part(std::string_view range, std::uint64_t size) {
  range = trim_white_space(range);
  if (!range.starts_with("bytes=")) return Whole{};
  range.remove_prefix(6);
  if (range.find(',') != std::string_view::npos) return Whole{};
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return Whole{};
  std::string_view left = trim_white_space(range.substr(0, dash)),
                   right = trim_white_space(range.substr(dash + 1));
  // An empty file has no last byte, and 0 - 1 would wrap to the largest 64-bit number.
  const std::uint64_t last_possible = size == 0 ? 0 : size - 1;
  std::uint64_t first = 0, last = 0;
  if (auto a = number(left)) {
    first = *a;
    if (auto b = number(right)) {
      last = std::min(*b, last_possible);
    } else if (right.empty()) {
      last = last_possible;
    } else {
      return Whole{};
    }
  } else if (left.empty()) {
    auto n = number(right);
    if (!n || *n == 0) return Whole{};
    // A suffix counts back from the end: with size 1000, "-100" gives 1000 - 100 = 900, and
    // "-5000" is cut to the whole file instead of wrapping below zero.
    first = *n > size ? 0 : size - *n;
    last = last_possible;
  } else {
    return Whole{};
  }
  // For a non-empty file last is at most size - 1, so the first test already catches a start past
  // the end; the second is needed for size 0, where first and last are both 0.
  if (first > last || first >= size) return Outside{};
  return Bytes{first, last};
}

// Decoding comes before splitting, so "%2e%2e" and "%2f" meet the same segment rules as plain
// "..", "/". It happens once: "%252e" becomes the literal text "%2e".
std::optional<std::string> safe(std::string_view rest) {
  std::string decoded;
  decoded.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded += rest[i];
      continue;
    }
    // The sign and two characters must remain: in "a%4" only 2 are left at the "%", so it is
    // refused.
    if (rest.size() - i < 3) return std::nullopt;
    // As a number parser reads two characters: an optional "+" and hex
    // digits, so "%+f" is the byte 0x0f.
    char two[2] = {rest[i + 1], rest[i + 2]};
    if (two[0] == '+') two[0] = '0';
    auto value = support::hex_decode(std::string_view(two, 2));
    if (!value) return std::nullopt;
    decoded += static_cast<char>((*value)[0]);
    i += 2;
  }
  if (!support::is_utf8(decoded)) return std::nullopt;
  std::string out;
  std::string_view left = decoded;
  for (;;) {
    auto slash = left.find('/');
    std::string_view segment = left.substr(0, slash);
    // Empty and "." segments are dropped, so the result has no leading "/", which would make
    // resolve's join discard the root.
    if (!segment.empty() && segment != ".") {
      // The leading-dot test covers ".." as well as hidden names. A NUL would end the name early
      // in a system call.
      if (segment.front() == '.' || segment.find('\0') != std::string_view::npos ||
          segment.find(':') != std::string_view::npos || segment.find('\\') != std::string_view::npos)
        return std::nullopt;
      if (!out.empty()) out += '/';
      out.append(segment);
    }
    if (slash == std::string_view::npos) break;
    left.remove_prefix(slash + 1);
  }
  return out;
}

bool inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A final "/" of the root is an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    // Whole components are compared, so "/a/bc" is not inside "/a/b" although the text begins the
    // same.
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::optional<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view folder,
                                             std::string_view relative) {
  std::filesystem::path joined = root;
  // Joining an absolute path replaces what stands before it, so the final inside test matters for
  // the folder too.
  if (!folder.empty()) joined /= std::filesystem::path(std::string(folder));
  if (!relative.empty()) joined /= std::filesystem::path(std::string(relative));
  std::error_code ec;
  auto canonical = std::filesystem::canonical(joined, ec);
  // The test runs on the path after links are followed; canonical also fails for a missing file,
  // which gives none.
  if (ec || !inside(root, canonical)) return std::nullopt;
  return canonical;
}

}  // namespace qiv_home::files
