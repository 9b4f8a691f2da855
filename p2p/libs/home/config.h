// The home door's configuration, home.json: its further host names, the
// names it is reached by from outside the house, and its routes. Owns the
// reading and checking of the file (a configuration that loads is complete
// and checked; none is ever half-used), the choice of route for a request,
// the reach rule that decides who may see a route, and the two facts taken
// from the checkout the file lives in (its root and the computer's code).
//
// A Config is built once and only read afterwards; any number of threads may
// read it at once. The free functions are pure apart from the file-system
// look-ups of checkout_of.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.h"

namespace qiv_home::config {

// Who may see something, lowest first. Visitors get a standing on the same
// scale.
enum class Reach : std::uint8_t { Computer, Own, House, World };

std::string_view to_string(Reach reach);

// The default of a route's "path".
std::string slash();

struct Route {
  std::string path = slash();
  std::optional<std::string> host;
  bool home = false;
  std::optional<std::string> folder;
  std::optional<std::uint16_t> port;
  std::optional<std::string> title;
  bool open = false;
  bool list = false;
  std::optional<Reach> reach;

  // The given reach, else computer for another program's port and house for
  // everything else.
  Reach effective_reach() const;
  // Whether a visitor of `standing` may see this route.
  bool visible_to(Reach standing) const;
};

// What Config::find gives for a request.
struct Found {
  struct Route {
    const config::Route* route;
    // The path after the route's path; never starts with "/".
    std::string rest;
  };
  // The request path plus "/" is a route's path: redirect there.
  struct Slash {};
  struct Nothing {};

  std::variant<Nothing, Slash, Route> value;

  const Route* route() const { return std::get_if<Route>(&value); }
  bool is_slash() const { return std::holds_alternative<Slash>(value); }
  bool is_nothing() const { return std::holds_alternative<Nothing>(value); }
};

struct Config {
  std::vector<std::string> names;
  std::vector<std::string> public_names;
  std::vector<Route> routes;

  // The whole text of home.json. Errors are one line, starting "home.json: ".
  [[nodiscard]] static support::Result<Config> parse(std::string_view text);

  // `host` is already reduced by host_of; `path` is the request's URL path.
  Found find(std::string_view host, std::string_view path) const;
};

// The checkout root above the (canonical) path of home.json: the nearest
// folder, starting with the file's own, that holds a ".git" entry, else the
// file's own folder.
std::filesystem::path checkout_of(const std::filesystem::path& path);

// The computer's two-letter code, taken from the name of the checkout root.
std::string computer(const std::filesystem::path& root);

}  // namespace qiv_home::config
