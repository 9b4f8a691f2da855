// A real node with a home door: its listener from the settings, a world
// visitor kept to what the world may see, a visitor paired with a code
// whose pass then opens the house's folders, and a configuration that does
// not load costing only the door.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/door/testing/http_client.h"
#include "serve/testing/house.h"
#include "serve/testing/nodes.h"

namespace qiv_p2p::serve::testing {
namespace {

namespace fs = std::filesystem;
using qiv_p2p_host::door::testing::fetch;
using qiv_p2p_host::door::testing::Reply;
using HomeDoorNodes = NodesTest;

// Each entry in `fields` has to bring its own "\r\n", because the blank line that ends the head
// follows straight after the last one.
std::string get(std::string_view target, std::string_view fields) {
  return fmt::format("GET {} HTTP/1.1\r\n{}Connection: close\r\n\r\n", target, fields);
}

TEST_F(HomeDoorNodes, AVisitorPairsAndItsPassOpensTheHouse) {
  House checkout(House::Kind::Checkout);
  const std::uint16_t port = free_port();
  Node a("studio", checkout.env(port));
  ASSERT_TRUE(a.start());
  EXPECT_NE(a.stderr_text().find(fmt::format(" home server on port {}\n", port)), std::string::npos)
      << a.stderr_text();

  // A localhost Host with no X-Forwarded-For counts as the house itself, so the folder opens
  // without a pass. The same path is asked for again below as the world.
  Reply own = fetch(port, get("/docs/a.txt", "Host: localhost\r\n"));
  EXPECT_EQ(own.status, 200u) << own.error;
  EXPECT_EQ(own.body, "hello from the house");

  // Through a forwarder, without a pass: the closed front page and the
  // pairing pages only.
  const std::string world = "Host: studio\r\nX-Forwarded-For: 198.51.100.4\r\n";
  EXPECT_NE(fetch(port, get("/", world)).body.find("Invited? Get a code."), std::string::npos);
  EXPECT_EQ(fetch(port, get("/docs/a.txt", world)).status, 404u);
  EXPECT_EQ(fetch(port, get("/_look/look.css", world)).body, "body{}");

  Reply page = fetch(port, get("/pair", world));
  ASSERT_EQ(page.status, 200u) << page.error;
  std::string cookie = page.field("set-cookie");
  ASSERT_TRUE(cookie.starts_with("qivpair=")) << cookie;
  // "qivpair=" is 8 characters long, so the token is the 32 characters from index 8. It ties the
  // later polls to this browser, while the six-character code is what the house types in.
  const std::string token = cookie.substr(8, 32);
  const std::string code = page.body.substr(page.body.find("<h1>") + 4, 6);
  const std::string polling = world + "Cookie: qivpair=" + token + "\r\n";
  EXPECT_EQ(fetch(port, get("/pair/status", polling)).body, "waiting");

  // With a six-character code the form is 5 + 6 = 11 bytes, and Content-Length is taken from its
  // size.
  const std::string form = "code=" + code;
  // The approval comes from the house's side: no forwarding header, and an Origin that matches the
  // Host, port included.
  Reply approved = fetch(port, fmt::format("POST /pair/approve HTTP/1.1\r\nHost: localhost:{}\r\nOrigin: "
                                           "http://localhost:{}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                           "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                           port, port, form.size(), form));
  EXPECT_NE(approved.body.find("Done. Their browser is let in now."), std::string::npos) << approved.body;

  // The same polling request that got "waiting" now gets "approved", and this answer's cookie
  // carries the pass.
  Reply status = fetch(port, get("/pair/status", polling));
  EXPECT_EQ(status.body, "approved");
  std::string pass_cookie = status.field("set-cookie");
  ASSERT_TRUE(pass_cookie.starts_with("qivhome=")) << pass_cookie;
  // The pass runs from index 8 up to the first ';': in "qivhome=abc; x" that is at 11, so 11 - 8 =
  // 3 characters are taken.
  const std::string pass = pass_cookie.substr(8, pass_cookie.find(';') - 8);

  Reply in = fetch(port, get("/docs/a.txt", world + "Cookie: qivhome=" + pass + "\r\n"));
  EXPECT_EQ(in.status, 200u);
  EXPECT_EQ(in.body, "hello from the house");
  // %2f is an encoded slash, so the target decodes to /docs/../.git/HEAD. The pass was accepted
  // just above, so this 404 is about the path.
  EXPECT_EQ(fetch(port, get("/docs/..%2f.git%2fHEAD", world + "Cookie: qivhome=" + pass + "\r\n")).status, 404u);

  // The pass key lives in memory only: a restarted node knows no pass.
  ASSERT_EQ(a.sigterm(), 0);
  ASSERT_TRUE(a.restart());
  // This request got 200 before the restart; only the node's memory has changed.
  EXPECT_EQ(fetch(port, get("/docs/a.txt", world + "Cookie: qivhome=" + pass + "\r\n")).status, 404u);
}

TEST_F(HomeDoorNodes, AConfigurationThatDoesNotLoadCostsOnlyTheDoor) {
  House checkout(House::Kind::Checkout);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // node reads it. "/docs" lacks the closing slash, and the error counts routes from 1.
  std::ofstream(checkout.root / "home.json") << R"({"routes": [{"path": "/docs"}]})";
  Node a("studio", {{"QIV_P2P_HOME_CONFIG", (checkout.root / "home.json").string()}});
  ASSERT_TRUE(a.start());
  EXPECT_NE(a.stderr_text().find(" home server not started: home.json: route 1: \"path\" must start and end with"),
            std::string::npos)
      << a.stderr_text();
  // Here the file can't be opened at all, so the error names the full path and the system's reason
  // instead of a route.
  Node b("garden", {{"QIV_P2P_HOME_CONFIG", (checkout.root / "missing.json").string()}});
  ASSERT_TRUE(b.start());
  EXPECT_NE(b.stderr_text().find(" home server not started: " + (checkout.root / "missing.json").string() +
                                 ": No such file or directory (os error 2)"),
            std::string::npos)
      << b.stderr_text();
  // A command still succeeds against the first node, so the failed load left the rest of it
  // running.
  EXPECT_EQ(a.run_json({"id"}).status, 0);
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
