#include "home/config.h"

#include <fmt/format.h>

#include <system_error>

#include "home/config_json.h"
#include "support/encoding.h"
#include "support/utf8.h"

namespace qiv_home::config {

namespace {

// A text as the error messages show a value after "got": quoted, with the
// characters that would break the line or the quoting escaped.
std::string as_quoted(std::string_view text) { return support::debug_quoted(text); }

// A folder is named relative to the checkout and must not climb out of it.
bool stays_inside(std::string_view folder) {
  if (!folder.empty() && folder.front() == '/') return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/' || folder[i] == '\\') {
      if (folder.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

// Control characters (a NUL cuts a folder's name short where the system
// reads it) have no place in a path, a folder or a host name.
bool has_controls(std::string_view text) {
  return support::without_controls(text) != text;
}

support::Status refuse_controls(std::string_view field, const std::string& value, std::size_t n) {
  return support::fail(fmt::format("home.json: route {}: \"{}\" holds a control character (got {})",
                                   n, field, as_quoted(value)));
}

support::Status check(const Route& r, std::size_t n) {
  if (r.path.empty() || r.path.front() != '/' || r.path.back() != '/')
    return support::fail(
        fmt::format("home.json: route {}: \"path\" must start and end with \"/\" (got {})", n,
                    as_quoted(r.path)));
  if (has_controls(r.path)) return refuse_controls("path", r.path, n);
  if (r.host && has_controls(*r.host)) return refuse_controls("host", *r.host, n);
  if (r.folder && has_controls(*r.folder)) return refuse_controls("folder", *r.folder, n);
  int targets = int(r.home) + int(r.folder.has_value()) + int(r.port.has_value());
  if (targets != 1)
    return support::fail(fmt::format(
        "home.json: route {} ({}): give exactly one of \"home\", \"folder\" or \"port\"", n,
        r.path));
  if (r.reach == Reach::World && r.home)
    return support::fail(
        fmt::format("home.json: route {} ({}): the home page lists the house's things: never "
                    "\"reach\": \"world\"",
                    n, r.path));
  if (r.reach == Reach::World && r.port)
    return support::fail(
        fmt::format("home.json: route {} ({}): another program's pages: never \"reach\": \"world\"",
                    n, r.path));
  if (r.folder && !stays_inside(*r.folder))
    return support::fail(
        fmt::format("home.json: route {}: \"folder\" stays inside the checkout (got {})", n,
                    as_quoted(*r.folder)));
  return {};
}

}  // namespace

std::string_view to_string(Reach reach) {
  switch (reach) {
    case Reach::Computer:
      return "computer";
    case Reach::Own:
      return "own";
    case Reach::House:
      return "house";
    case Reach::World:
      return "world";
  }
  return "computer";
}

std::string slash() {
  return "/";
}

Reach Route::effective_reach() const {
  if (reach) return *reach;
  return port ? Reach::Computer : Reach::House;
}

bool Route::visible_to(Reach standing) const {
  return effective_reach() >= standing;
}

support::Result<Config> Config::parse(std::string_view text) {
  auto read = detail::read_json(text);
  if (!read) return support::fail("home.json: " + read.error());
  for (std::size_t i = 0; i < read->routes.size(); ++i) QIV_TRY_VOID(check(read->routes[i], i + 1));
  return std::move(*read);
}

Found Config::find(std::string_view host, std::string_view path) const {
  const Route* best = nullptr;
  bool slash_route = false;
  for (const Route& r : routes) {
    if (r.host && !support::ascii_iequal(*r.host, host)) continue;
    if (r.path.size() == path.size() + 1 && r.path.starts_with(path) && r.path.back() == '/')
      slash_route = true;
    if (!path.starts_with(r.path)) continue;
    if (!best) {
      best = &r;
    } else if (r.host.has_value() != best->host.has_value()) {
      if (r.host) best = &r;
    } else if (r.path.size() > best->path.size()) {
      best = &r;
    }
  }
  if (slash_route) return {Found::Slash{}};
  if (!best) return {Found::Nothing{}};
  // The rest is joined under a folder by the caller; a request path with a
  // doubled slash would otherwise hand it an absolute path.
  std::string_view rest = path.substr(best->path.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return {Found::Route{best, std::string(rest)}};
}

std::filesystem::path checkout_of(const std::filesystem::path& path) {
  std::filesystem::path start = path.parent_path();
  if (start.empty()) start = ".";
  for (std::filesystem::path dir = start;;) {
    std::error_code ec;
    if (std::filesystem::exists(dir / ".git", ec) && !ec) return dir;
    std::filesystem::path up = dir.parent_path();
    if (up.empty() || up == dir) break;
    dir = up;
  }
  return start;
}

std::string computer(const std::filesystem::path& root) {
  // The checkouts of the house's computers are named after them.
  struct Prefix {
    std::string_view name;
    std::string_view code;
  };
  static constexpr Prefix kPrefixes[] = {{"st", "ST"}, {"gd", "GD"}, {"lb", "LB"}};
  static constexpr std::string_view kDefault = "HM";

  // The last component, with "." and the empty name of a final "/" passed
  // over as the file system does.
  std::filesystem::path last;
  for (const auto& part : root)
    if (!part.empty() && part != ".") last = part;
  if (last.empty() || last == ".." || last == root.root_directory() || last == root.root_name())
    return std::string(kDefault);
  std::string name = support::utf8_lossy(last.native());
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (name.size() > 2 && name[2] == '-')
    for (const Prefix& p : kPrefixes)
      if (name.starts_with(p.name)) return std::string(p.code);
  return std::string(kDefault);
}

}  // namespace qiv_home::config
