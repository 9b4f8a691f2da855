// The home door over "brannoc/home/1" between real nodes: an own device's
// forward reaches the door as that device, one stream per request on one
// kept connection; a peer that is no device or member of this node is
// refused before any stream.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "serve/features/testing/forwarding.h"
#include "serve/testing/house.h"
#include "serve/testing/nodes.h"

namespace qiv_p2p::serve::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using HomeStreams = NodesTest;

std::uint16_t forwarded(Running& client) {
  json event = next_event(client, "forwarding");
  return event.is_object() ? event.value("port", std::uint16_t{0}) : std::uint16_t{0};
}

// One request through a forwarded port; the whole answer.
std::string through(std::uint16_t port, const std::string& target) {
  int fd = connect_local(port);
  if (fd < 0) return "(refused)";
  send_all(fd, fmt::format("GET {} HTTP/1.1\r\nHost: studio\r\nConnection: close\r\n\r\n", target), true);
  std::string got = receive_all(fd);
  ::close(fd);
  return got;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(HomeStreams, AnOwnDeviceReachesTheDoorAndAStrangerIsRefused) {
  House house;
  Node a("alpha");
  Node b("studio", house.env(free_port()));
  Paired paired;
  ASSERT_TRUE(start_paired(a, b, paired));

  Running home = a.start_client({"forward", "studio", "--home"}, {{"QIV_P2P_JSON", "1"}});
  const std::uint16_t port = forwarded(home);
  ASSERT_NE(port, 0);
  // Two requests: two streams on the one connection the forward keeps.
  for (int i = 0; i < 2; ++i) {
    std::string got = through(port, "/docs/a.txt");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nhello from the house")) << got;
  }
  EXPECT_EQ(count_of(a.stderr_text(), "forward: studio's home server"), 1u) << a.stderr_text();
  EXPECT_EQ(count_of(b.stderr_text(), " home door open to " + a.id().substr(0, 8) + " as Device\n"), 1u)
      << b.stderr_text();
  home.wait(1ms);

  // A node that only believes the door's node is its own: no caller line
  // there, so the connection is refused and no byte comes back.
  Node c("stranger");
  ASSERT_TRUE(claim_as_own_device(c, b, "studio"));
  ASSERT_TRUE(c.start());
  Running stranger = c.start_client({"forward", "studio", "--home"}, {{"QIV_P2P_JSON", "1"}});
  const std::uint16_t refused = forwarded(stranger);
  ASSERT_NE(refused, 0);
  EXPECT_EQ(through(refused, "/docs/a.txt"), "");
  EXPECT_TRUE(wait_until(
      [&] {
        return b.stderr_text().find(" refused the home door to ") != std::string::npos;
      },
      30s))
      << b.stderr_text();
  EXPECT_EQ(count_of(b.stderr_text(), " home door open to "), 1u) << b.stderr_text();
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
