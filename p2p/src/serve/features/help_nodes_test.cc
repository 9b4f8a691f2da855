// Remote help between real nodes: a person's device granted help for a
// while (the grant ends at its time, under the test time setting, or when
// revoked).
#include <gtest/gtest.h>

#include <string>

#include "serve/testing/nodes.h"

namespace qiv_p2p::serve::testing {
namespace {

using nlohmann::json;

class Help : public NodesTest {};

// One request on the node's control socket; the checker may take its time,
// but nothing here takes a minute and a half.
json request(const Node& node, const json& req) { return control_request(node, req, 90s); }

// `person-invite` on `inviter`, `person-join` on `joiner`.
bool meet(Node& inviter, Node& joiner) {
  Ran invite = inviter.run_json({"person-invite", joiner.name()});
  Ran joined = joiner.run_json({"person-join", invite.event("done").value("line", "")});
  return invite.status == 0 && joined.status == 0;
}

TEST_F(Help, AGrantEndsAtItsTimeOrWhenRevoked) {
  // A minute of help lasts two seconds.
  Node a("alpha", {{"QIV_P2P_TEST_TIME_DIVISOR", "30"}});
  Node c("carol");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(meet(a, c));

  json granted = request(a, {{"cmd", "help-grant"}, {"to", "carol"}, {"minutes", 1}});
  ASSERT_EQ(granted["ev"], "done") << granted;
  const json grant = granted["grant"];
  EXPECT_EQ(grant["key"], c.id());
  EXPECT_EQ(grant["name"], "carol");
  EXPECT_EQ(grant["until"].get<std::uint64_t>() - grant["from"].get<std::uint64_t>(), 60u);
  json state = request(a, {{"cmd", "help-state"}});
  EXPECT_EQ(state["grant"], grant);
  EXPECT_EQ(state["most"], 240);
  EXPECT_TRUE(wait_until([&] { return request(a, {{"cmd", "help-state"}})["grant"].is_null(); },
                         30s));

  // Minutes that are not a number grant the hour; revoking ends it.
  granted = request(a, {{"cmd", "help-grant"}, {"to", c.id().substr(0, 6)}, {"minutes", "5"}});
  ASSERT_EQ(granted["ev"], "done") << granted;
  EXPECT_EQ(granted["grant"]["until"].get<std::uint64_t>() -
                granted["grant"]["from"].get<std::uint64_t>(),
            3600u);
  EXPECT_EQ(request(a, {{"cmd", "help-revoke"}})["ended"], "carol");
  EXPECT_TRUE(request(a, {{"cmd", "help-state"}})["grant"].is_null());
  EXPECT_TRUE(request(a, {{"cmd", "help-revoke"}})["ended"].is_null());

  struct Case {
    json req;
    std::string why;
  };
  for (const Case& k :
       {Case{{{"cmd", "help-grant"}, {"to", "carol"}, {"minutes", 241}},
             "a helper may help for 1 to 240 minutes"},
        Case{{{"cmd", "help-grant"}, {"to", "carol"}, {"minutes", 0}},
             "a helper may help for 1 to 240 minutes"},
        Case{{{"cmd", "help-grant"}, {"to", "nobody"}},
             "no person \"nobody\": a helper is someone met with person-invite"},
        Case{{{"cmd", "help-ask"}, {"to", "nobody"}},
             "no person \"nobody\" (a person comes in with person-invite)"}}) {
    json failed = request(a, k.req);
    EXPECT_EQ(failed["ev"], "error") << k.req;
    EXPECT_EQ(failed["why"], k.why) << k.req;
  }
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
