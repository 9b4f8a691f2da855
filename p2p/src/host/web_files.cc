/*
 * Maps a request path to a real file on disk, or to nothing. Apart from "/", a path is completed
 * with index.html and its pieces are checked as text; then the file is resolved through its links
 * and compared with the resolved folder it must lie in. The text check stops dot pieces before the
 * disk is touched, the second catches links that lead out. Paths under "/own/" search the app
 * folders, the others a fixed table of surfaces below the web root.
 */
#include "host/web_files.h"

#include <cstdlib>
#include <map>
#include <system_error>

#include "base/store.h"
#include "support/utf8.h"

namespace qiv_p2p::host {

namespace fs = std::filesystem;

namespace {

std::string_view cut_query(std::string_view path) {
  return path.substr(0, path.find_first_of("?#"));
}

// Every "/"-separated piece is a plain name: not empty, not starting with a
// dot (so neither "." nor ".." nor a hidden name), and without NUL.
bool plain_pieces(std::string_view rest) {
  if (rest.find('\0') != std::string_view::npos) return false;
  for (;;) {
    auto slash = rest.find('/');
    auto piece = rest.substr(0, slash);
    if (piece.empty() || piece.front() == '.') return false;
    if (slash == std::string_view::npos) return true;
    // In "a//b" the second piece is empty and refused; so is the end of "a/", which is why
    // with_index runs first.
    rest.remove_prefix(slash + 1);
  }
}

// `file` resolved, when it exists and lies inside `folder` resolved.
std::optional<fs::path> inside(const fs::path& folder, const fs::path& file) {
  std::error_code ec;
  auto real_file = fs::canonical(file, ec);
  if (ec) return std::nullopt;
  auto real_folder = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  auto f = real_file.begin();
  // Compared piece by piece, so folder "/w/talk" does not take in "/w/talk2/x", as a comparison of
  // text prefixes would.
  for (auto d = real_folder.begin(); d != real_folder.end(); ++d, ++f)
    if (f == real_file.end() || *f != *d) return std::nullopt;
  return real_file;
}

std::string with_index(std::string_view rest) {
  std::string out(rest);
  if (out.empty() || out.back() == '/') out += "index.html";
  return out;
}

// From the first word of a route to its folder below the web root; a word not listed is refused.
const std::map<std::string_view, std::string_view>& surfaces() {
  static const std::map<std::string_view, std::string_view> table = {
      {"call", "surfaces/call"},   {"talk", "surfaces/talk"},       {"frame", "surfaces/frame"},
      {"shell", "surfaces/shell"}, {"layouts", "surfaces/layouts"}, {"apps", "apps"},
  };
  return table;
}

}  // namespace

std::optional<fs::path> web_file(std::string_view route_path) {
  auto path = cut_query(route_path);
  // Taken before QIV_P2P_WEB is read, so own apps are found without a web root. The 5 is the
  // length of "/own/".
  if (path.starts_with("/own/")) return own_file(path.substr(5));
  auto root_text = qiv_p2p_base::store::env_text("QIV_P2P_WEB");
  if (!root_text) return std::nullopt;
  fs::path root(*root_text);
  if (path == "/") return inside(root / "surfaces/call", root / "surfaces/call/host.html");
  while (path.starts_with('/')) path.remove_prefix(1);
  auto slash = path.find('/');
  // "/call" has no slash after the word and gives none; "/call/" leaves an empty rest, which
  // becomes index.html.
  if (slash == std::string_view::npos) return std::nullopt;
  auto surface = surfaces().find(path.substr(0, slash));
  if (surface == surfaces().end()) return std::nullopt;
  std::string file = with_index(path.substr(slash + 1));
  if (!plain_pieces(file)) return std::nullopt;
  fs::path folder = root / surface->second;
  // The bound is the surface's folder, not the root, so a link from one surface into another is
  // refused.
  return inside(folder, folder / file);
}

std::optional<fs::path> own_file(std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  std::string file = with_index(rest);
  // On Windows a backslash also splits a path and a colon marks a drive; plain_pieces looks for
  // neither.
  if (!plain_pieces(file) || file.find_first_of(":\\") != std::string::npos) return std::nullopt;
  std::string app = file.substr(0, file.find('/'));
  for (const auto& dir : own_dirs()) {
    std::error_code ec;
    if (!fs::is_directory(dir / app, ec)) continue;
    // The first folder that has the app decides, even when the file is missing there, so one app
    // is never mixed from two folders.
    return inside(dir / app, dir / file);
  }
  return std::nullopt;
}

std::vector<fs::path> own_dirs() {
  std::vector<fs::path> dirs;
  // When set, it replaces the default folders altogether: "/a::/b" gives "/a" and "/b", and an
  // empty value gives no folders.
  if (const char* own = std::getenv("QIV_P2P_OWN")) {
    std::string_view rest(own);
    for (;;) {
      auto colon = rest.find(':');
      // An empty entry would name the working folder: skipped.
      if (auto entry = rest.substr(0, colon); !entry.empty()) dirs.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return dirs;
  }
  fs::path home;
  if (const char* h = std::getenv("HOME")) {
    home = h;
  } else if (const char* p = std::getenv("USERPROFILE")) {
    home = p;
  }
  std::error_code ec;
  // Where this folder does not exist, `ec` is set and the loop is skipped. The entries come in the
  // file system's own order.
  for (fs::directory_iterator it(home / "Library/Application Support/Brannoc/Stradel", ec), end; !ec && it != end;
       it.increment(ec))
    dirs.push_back(it->path() / "data/Brannoc/apps");
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) {
    dirs.push_back(fs::path(xdg) / "Brannoc/apps");
  } else {
    dirs.push_back(home / ".local/share/Brannoc/apps");
  }
  return dirs;
}

std::string kind_of(const fs::path& path) {
  static const std::map<std::string_view, std::string_view> table = {
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"json", "application/json"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
  };
  std::string name = path.filename().string();
  std::string_view fallback = "application/octet-stream";
  if (name.empty() || name == "." || name == "..") return std::string(fallback);
  // Only the last extension counts: "a.tar.gz" is looked up as "gz". A dot in front, as in
  // ".bashrc", starts a name and not an extension.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string(fallback);
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!support::is_utf8(ext)) return std::string(fallback);
  auto it = table.find(ext);
  return std::string(it == table.end() ? fallback : it->second);
}

}  // namespace qiv_p2p::host
