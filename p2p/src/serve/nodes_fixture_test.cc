// The node fixture itself: the namespace it makes, and what a start that
// fails shows.
#include <ifaddrs.h>
#include <net/if.h>

#include <set>
#include <string>

#include "serve/testing/nodes.h"

namespace qiv_p2p::serve::testing {
namespace {

using NodesFixture = NodesTest;

TEST_F(NodesFixture, TheNamespaceHasOnlyLoopbackUp) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  std::set<std::string> up;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs lists an interface once per address, so lo can come up several times; the set
    // folds those into one name.
    if (i->ifa_flags & IFF_UP) up.insert(i->ifa_name);
  }
  ::freeifaddrs(list);
  EXPECT_EQ(up, std::set<std::string>{"lo"});
}

TEST_F(NodesFixture, ANodeThatEndsBeforeItsBannerShowsWhy) {
  Node bad("bad", {{"QIV_P2P_PORT", "not a port"}});
  // The port does not parse, so the process exits by itself; start() has to notice that and report
  // the exit status instead of waiting on for a banner.
  auto started = bad.start();
  ASSERT_FALSE(started);
  EXPECT_NE(std::string(started.message()).find("ended with status 1 before its banner"),
            std::string::npos)
      << started.message();
  EXPECT_FALSE(bad.running());
}

TEST_F(NodesFixture, StartsAnswersAndStops) {
  Node a("desk");
  ASSERT_TRUE(a.start());
  EXPECT_EQ(a.id().size(), 64u) << a.id();
  Ran id = a.run_json({"id"});
  ASSERT_EQ(id.status, 0) << id;
  // The id learnt at start and the one the running node reports must be the same.
  EXPECT_EQ(id.event("done").value("id", ""), a.id()) << id;
  EXPECT_EQ(a.sigterm(), 0) << a.stderr_text();
  EXPECT_FALSE(a.running());
}

TEST_F(NodesFixture, PairsTwoNodesThroughInviteAndJoin) {
  Node a("desk"), b("laptop");
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));  // the join's status is 0
  EXPECT_EQ(p.invite.status, 0) << p.invite;
  EXPECT_FALSE(p.ticket.empty());
  EXPECT_EQ(p.code.size(), 6u) << p.code;
  EXPECT_EQ(p.invite_pictures.size(), 3u) << p.invite;
  // Invite and join run on different nodes and must still arrive at the same three pictures.
  EXPECT_EQ(p.invite_pictures, p.join_pictures);
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
