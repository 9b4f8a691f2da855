/*
 * Checks who may come in at which door, by asking caller_for and engine_target about three fresh
 * keys: one only listed in QIV_P2P_ENGINE_ALLOW, one kept as a device and also listed, and one
 * unknown. The settings are changed between calls, so each expectation depends on the list and
 * port set just before it.
 */
#include "serve/answer/engine_access.h"

#include <gtest/gtest.h>

#include "base/devices.h"
#include "serve/control/testing/local_service.h"
#include "varrow/key.h"

namespace qiv_p2p::serve {
namespace {

using testing::LocalService;

std::string fresh_key() {
  return varrow::SecretKey::generate().public_key().to_string();
}

struct Seen {
  std::optional<qiv_identity::caller::Caller> engine, home;
};

Seen callers(LocalService& here, const std::string& peer) {
  // The lambda captures nothing and takes the peer by value, because a coroutine keeps its
  // parameters in its own frame while captures would stay behind in the closure object.
  return here.run([](Service& node, std::string peer) -> Task<Seen> {
    Seen seen;
    seen.engine = co_await caller_for(node, peer, Door::Engine);
    seen.home = co_await caller_for(node, peer, Door::Home);
    co_return seen;
  }(*here, peer));
}

TEST(CallerFor, AnAllowedKeyReachesTheEngineButNeverTheHomeDoor) {
  LocalService here;
  const std::string allowed = fresh_key(), mine = fresh_key(), stranger = fresh_key();
  qiv_p2p_base::store::Device device;
  device.id = mine;
  device.name = "laptop";
  device.kind = "mac";
  device.added = 1;
  ASSERT_TRUE(qiv_p2p_base::store::keep(device));
  qiv_p2p_base::testing::EnvGuard env;
  // The blanks around the first entry are deliberate: the key must still match once they are
  // trimmed.
  env.set("QIV_P2P_ENGINE_ALLOW", " " + allowed + " ," + mine);

  Seen a = callers(here, allowed);
  ASSERT_TRUE(a.engine);
  // Being listed gives a Member caller named after the first 8 characters of the key.
  EXPECT_EQ(a.engine->role, qiv_identity::access::Role::Member);
  EXPECT_EQ(a.engine->name, "member " + allowed.substr(0, 8));
  // No Circle here: the circle is this node's own id.
  EXPECT_EQ(a.engine->circle, here->endpoint.id().to_string());
  EXPECT_FALSE(a.home);
  // The engine's old route takes it too.
  EXPECT_TRUE(engine_target(allowed) == std::nullopt);
  // The listed key alone gave no target above; the port setting completes it.
  env.set("QIV_P2P_ENGINE_PORT", "9000");
  EXPECT_EQ(engine_target(allowed), varrow::SocketAddr::v4({127, 0, 0, 1}, 9000));

  // An own device is itself at both doors, listed or not.
  Seen m = callers(here, mine);
  ASSERT_TRUE(m.engine && m.home);
  EXPECT_EQ(m.home->role, qiv_identity::access::Role::Device);
  EXPECT_EQ(m.home->name, "laptop");

  Seen s = callers(here, stranger);
  EXPECT_FALSE(s.engine);
  EXPECT_FALSE(s.home);
  // Listed in another letter case is not listed.
  std::string upper = allowed;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  env.set("QIV_P2P_ENGINE_ALLOW", upper);
  EXPECT_FALSE(callers(here, allowed).engine);
}

}  // namespace
}  // namespace qiv_p2p::serve
