/*
 * Decides what a request to the door gets. answer() wraps route() and sets two headers on whatever
 * comes back. route() checks the Host, works out the visitor's standing, and then goes in a fixed
 * order: pairing pages, the screen for World, the shared look files, and only then the configured
 * route with its own reach check. The route's kind picks the maker: a folder, a port, or else the
 * drawn home page.
 */
#include <fmt/format.h>

#include <array>

#include "base/white_space.h"
#include "home/files.h"
#include "home/house.h"
#include "home/names.h"
#include "home/page.h"
#include "host/door/door.h"
#include "host/door/files_serve.h"
#include "host/door/pair_pages.h"
#include "host/door/pass.h"
#include "support/encoding.h"

namespace qiv_p2p_host::door {

namespace {

using qiv_home::config::Found;
using qiv_home::config::Reach;
using tcp = boost::asio::ip::tcp;

constexpr std::string_view kNotHere = "Not here.";

// Links to "/_look/look.css" and "/pair", so route() has to keep both within reach of World.
constexpr std::string_view kClosedFront = R"PAGE(<!doctype html>
<html lang="en" theme="dark">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex">
<title>Brannoc</title>
<link rel="stylesheet" href="/_look/look.css">
<style>
  html { background: var(--bg); }
  body { margin: 0; min-height: 100vh; display: grid; place-items: center; }
  main { width: min(100% - calc(64 * var(--u)), calc(900 * var(--u))); padding: calc(64 * var(--u)) 0; }
  h1 { font: 400 calc(96 * var(--t))/1 var(--font-display); margin: 0 0 calc(28 * var(--u)); }
  p { font-size: calc(26 * var(--t)); margin: 0 0 calc(14 * var(--u)); max-width: 30ch; }
  .quiet { color: var(--muted); font-size: calc(20 * var(--t)); margin-top: calc(40 * var(--u)); }
  @media (max-width: 700px) { h1 { font-size: calc(64 * var(--t)); } p { font-size: calc(22 * var(--t)); } }
</style>
</head>
<body>
<main>
<h1>Brannoc</h1>
<p>This page comes from a computer in a house, not from a data centre.</p>
<p class="quiet">Nothing else here is open. <a href="/pair" style="color:inherit">Invited? Get a code.</a></p>
</main>
</body>
</html>
)PAGE";

bool is_public(const qiv_home::config::Config& config, std::string_view host_name) {
  for (const auto& entry : config.public_names) {
    // Blanks and final dots in the configured entry don't count: " Example.org. " matches the host
    // name "example.org".
    std::string_view name = qiv_p2p_base::trim_white_space(entry);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (support::ascii_iequal(name, host_name)) return true;
  }
  return false;
}

bool loopback_peer(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  auto v6 = a.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
}

bool loopback_name(std::string_view name) {
  if (name == "localhost") return true;
  auto ip = qiv_home::names::IpAddress::parse(name);
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kOne;
}

bool house_peer(const boost::asio::ip::address& a) {
  if (a.is_v4()) return qiv_home::house::in_house(varrow::IpAddr::v4(a.to_v4().to_bytes()));
  return qiv_home::house::in_house(varrow::IpAddr::v6(a.to_v6().to_bytes()));
}

// Presence is enough, whatever the value: such a field suggests a proxy in between, and the peer
// address is then the proxy's.
bool forwarded(const Fields& fields) {
  for (std::string_view name : {"forwarded", "x-forwarded-for", "x-forwarded-host", "cf-connecting-ip", "x-real-ip"})
    if (fields.has(name)) return true;
  return false;
}

Reach standing_of(const qiv_home::door::Home& home, const Request& request, const Visitor& visitor,
                  std::string_view host_name, bool pub, std::optional<std::string_view> cookies) {
  // A visitor known as a Caller is judged by role alone; Host, cookies and forwarding fields play
  // no part.
  if (auto* caller = std::get_if<std::shared_ptr<const qiv_identity::caller::Caller>>(&visitor)) {
    switch ((*caller)->role) {
      case qiv_identity::access::Role::Device:
        return Reach::Own;
      case qiv_identity::access::Role::Member:
        return Reach::House;
      case qiv_identity::access::Role::Guest:
        return Reach::World;
    }
    return Reach::World;
  }
  const auto& peer = std::get<tcp::endpoint>(visitor).address();
  if (pub || forwarded(request.fields)) {
    // The connection may come from a tunnel or proxy, even one on this computer, so its address
    // proves nothing. Only a pass that pairing accepts for this host name raises the visitor, and
    // no higher than House.
    auto pass = qiv_home::pair::cookie(cookies, "qivhome");
    return pass && home.pairing.let_in(*pass, host_name) ? Reach::House : Reach::World;
  }
  // Both must hold: a loopback peer that used another name gets House at best.
  if (loopback_peer(peer) && loopback_name(host_name)) return Reach::Computer;
  // A direct visitor from beyond the house is the world, whatever its
  // Host says.
  return house_peer(peer) ? Reach::House : Reach::World;
}

Response slash_redirect(std::string_view path, std::optional<std::string_view> query) {
  Response r;
  r.status = 301;
  // "/docs" with the query "a=1" goes to "/docs/?a=1". The location names no host, so the visitor
  // stays on the name they used.
  r.fields.add("location", query ? fmt::format("{}/?{}", path, *query) : fmt::format("{}/", path));
  return r;
}

bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  // With the error_code overload a path that is missing or can't be examined gives false instead
  // of an exception.
  return std::filesystem::is_regular_file(path, ec) && !ec;
}

}  // namespace

Task<Response> answer(const Door& door, Request& request, const Visitor& visitor) {
  Response response = co_await route(door, request, visitor);
  // Setting replaces what a program behind a port route sent. Refusals and redirects pass through
  // here too.
  response.fields.set("cache-control", "no-store");
  response.fields.set("x-content-type-options", "nosniff");
  co_return response;
}

Task<Response> route(const Door& door, Request& request, const Visitor& visitor) {
  auto& home = *door.home;
  const auto host_header = request.fields.visible("host");
  if (std::holds_alternative<tcp::endpoint>(visitor) && !home.names.known(host_header))
    co_return plain(403, "This is not one of this door's own names or addresses.");

  const std::string host = host_header ? std::string(*host_header) : home.local;
  const std::string host_name = qiv_home::names::host_of(host);
  const std::string_view path = request.path();
  const auto query = request.query();
  const auto cookies = request.fields.visible("cookie");
  const auto range = request.fields.visible("range");
  const bool pub = is_public(home.config, host_name);
  const Reach standing = standing_of(home, request, visitor, host_name, pub, cookies);

  // Comes before the World screen, since a visitor who is still World must get here to ask for a
  // code. "/pairs" is not caught.
  if (path == "/pair" || path.starts_with("/pair/")) {
    PairAsk ask{path, host_name, host, standing, cookies, pub};
    co_return co_await pair_pages(door, request, ask);
  }

  const Found found = home.config.find(host_name, path);
  // World gets the same 404 for a path that does not exist and for one that is closed to it, so
  // the answer doesn't tell which. The front page and its style sheet are the exceptions.
  if (standing == Reach::World) {
    const auto* hit = found.route();
    bool world_route = hit && hit->route->reach == Reach::World;
    if (!world_route) {
      if (path == "/") co_return html(std::string(kClosedFront), request.method);
      if (path != "/_look/look.css") co_return plain(404, kNotHere);
    }
  }

  // The prefix is seven characters long, so "/_look/look.css" leaves "look.css".
  if (path.size() >= 7 && path.starts_with("/_look/"))
    co_return co_await serve_files(door, "surfaces/frame", path.substr(7), request.method, path, query, range);

  if (found.is_nothing()) co_return plain(404, kNotHere);
  if (found.is_slash()) co_return slash_redirect(path, query);

  // The two returns above have ruled out nothing and slash, so there is a route to dereference.
  const auto& hit = *found.route();
  const auto& r = *hit.route;
  // Relies on the order of Reach's values, where a greater one is farther away: a House visitor is
  // refused a route that reaches only Computer.
  if (standing > r.effective_reach()) co_return plain(403, "This page answers only on the computer it is on.");

  Response response;
  if (r.folder) {
    auto folder = home.root / std::filesystem::path(*r.folder);
    // Only the folder's own address can give a listing, and an "index.html" there wins over it.
    // Paths further down go to serve_files().
    bool listing = hit.rest.empty() && r.list && request.method == "GET";
    if (listing) {
      auto index = folder / "index.html";
      // A look-up of one name: too small to be worth a hop to the pool.
      listing = !regular_file(index);
    }
    if (listing) {
      std::string heading = r.title ? *r.title : r.path;
      std::string page = home.listings.draw(heading, folder);
      response = html(std::move(page), request.method);
    } else {
      response = co_await serve_files(door, *r.folder, hit.rest, request.method, path, query, range);
    }
  } else if (r.port) {
    response = co_await pass_through(door, request, *r.port, hit.rest, query);
  } else if (!hit.rest.empty()) {
    // A route with neither folder nor port is the home page, which has nothing beneath it.
    response = plain(404, kNotHere);
  } else if (request.method == "GET" || request.method == "HEAD") {
    response = html(qiv_home::page::draw(home.config, home.computer_code, home.local, host, standing),
                    request.method);
  } else {
    response = plain(405, "GET or HEAD.");
  }
  // Covers whatever the route itself answered, its 404 and 405 included; the early returns above
  // go out without this field.
  if (r.open) response.fields.set("access-control-allow-origin", "*");
  co_return response;
}

}  // namespace qiv_p2p_host::door
