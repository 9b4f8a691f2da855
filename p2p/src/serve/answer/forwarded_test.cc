/*
 * Runs shared_port_in over a table of share settings, without touching the environment. The cases
 * pin down which entry decides, what is trimmed and which texts count as a port.
 */
#include "serve/answer/forwarded.h"

#include <gtest/gtest.h>

namespace qiv_p2p::serve {
namespace {

TEST(SharedPort, TheFirstEntryWithTheNameDecides) {
  struct Case {
    const char* table;
    const char* name;
    std::optional<std::uint16_t> port;
  };
  // The edges to keep: 65535 is the largest port, one leading "+" is allowed, names are case
  // sensitive, and an entry splits at its first "=", so "a=b=1" has the value "b=1" and no port.
  const Case cases[] = {
      {"web=8080,web=9090", "web", 8080},
      {" web = 8080 ", "web", 8080},
      {"notes=3000,web=8080", "web", 8080},
      {"web=abc,web=8080", "web", std::nullopt},
      {"web=+8080", "web", 8080},
      {"web=65535", "web", 65535},
      {"web=65536", "web", std::nullopt},
      {"web=-1", "web", std::nullopt},
      {"web=+", "web", std::nullopt},
      {"web=", "web", std::nullopt},
      {"web=80 80", "web", std::nullopt},
      {"web=8080", "Web", std::nullopt},
      {"web,web=8080", "web", 8080},
      {"a=b=1,web=8080", "a", std::nullopt},
      {"=7", "", 7},
      {"", "web", std::nullopt},
      {"web=8080", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shared_port_in(c.table, c.name), c.port) << c.table << " / " << c.name;
  }
}

}  // namespace
}  // namespace qiv_p2p::serve
