/*
 * Lays out a small site in a temporary folder, with its home.json, and gives the settings that
 * point a node at it.
 */
#include "serve/testing/house.h"

#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <string>

namespace qiv_p2p::serve::testing {

namespace fs = std::filesystem;

// Port 0 lets the system choose. The acceptor closes on return, so the number is free but not
// reserved.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::any(), 0});
  return a.local_endpoint().port();
}

House::House(Kind kind) {
  const bool checkout = kind == Kind::Checkout;
  // mkdtemp replaces the X's in place, so the template has to be a writable string. canonical then
  // resolves symbolic links, giving root as a real absolute path.
  std::string tmpl = checkout ? "/tmp/qiv-checkout-XXXXXX" : "/tmp/qiv-house-XXXXXX";
  root = fs::canonical(::mkdtemp(tmpl.data()));
  if (checkout) {
    fs::create_directories(root / ".git");
    fs::create_directories(root / "surfaces" / "frame");
    std::ofstream(root / "surfaces" / "frame" / "look.css") << "body{}";
  }
  fs::create_directories(root / "docs");
  std::ofstream(root / "docs" / "a.txt") << "hello from the house";
  std::ofstream(root / "home.json")
      << R"({"names": ["studio"], "routes": [{"path": "/", "home": true, "title": "Home"},
                                                 {"path": "/docs/", "folder": "docs", "title": "Docs"}]})";
}

House::~House() {
  std::error_code ec;
  fs::remove_all(root, ec);
}

Env House::env(std::uint16_t port) const {
  return {{"QIV_P2P_HOME_CONFIG", (root / "home.json").string()}, {"QIV_P2P_HOME_PORT", std::to_string(port)}};
}

}  // namespace qiv_p2p::serve::testing
