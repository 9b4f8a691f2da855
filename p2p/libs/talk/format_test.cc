// Pins the worked example of TALK_FORMAT.md: the values there were made
// with an outside Ed25519 signer and b3sum, so a change to the written form
// shows up here before it splits devices.
#include <gtest/gtest.h>

#include "talk/talk.h"
#include "talk/testing/fixtures.h"

namespace qiv_p2p_talk {
namespace {

TEST(TalkFormat, WorkedExample) {
  const auto a = testing::key_of(1), b = testing::key_of(2);
  const std::string A = "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c";
  const std::string B = "8139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394";
  ASSERT_EQ(testing::text_of(a), A);
  ASSERT_EQ(testing::text_of(b), B);

  Talk t = Talk::start(a, "Trip", {B}, {{B, "Bo"}}, 1700000000000);
  const Line& start = *t.start_line();
  EXPECT_EQ(start.unsigned_form(), R"([1,"",")" + A + R"(",1,null,1700000000000,"start",{"members":[")" + A +
                                       R"(",")" + B + R"("],"name":"Trip","names":{")" + B + R"(":"Bo"}}])");
  EXPECT_EQ(start.sig,
            "c7c452dc388478cf3065f8c4d9bc2b9d2a636ad40d49708873005b45377aea97"
            "0f1850edb6086498790a7358110dec95fcf48869d23e2ca7964c7ea9a227c90e");
  EXPECT_EQ(t.id, "871490d73d74095237f5d8345a3bff23150bfc87a7ee670f1b4bfa29a0ac2e7f");

  auto say = t.say_with(a, "hello", "c1", 1700000000500);
  ASSERT_TRUE(say);
  EXPECT_EQ(say->unsigned_form(), R"([1,")" + t.id + R"(",")" + A + R"(",2,")" + t.id +
                                      R"(",1700000000500,"say",{"cmd":"c1","text":"hello"}])");
  EXPECT_EQ(say->sig,
            "ab4bcc17d49a5cf124454e0502e0797b2a22d41a72add448e6f70a125eb81483"
            "72af293cb1493d111b0c995d97cc061d70c41db5629dd514d142f926136f370b");
  EXPECT_EQ(say->id(), "25a9348244781be5a1923d1360c1027e8d5cfacb4c77766748ac1fa33d8298d1");
}

}  // namespace
}  // namespace qiv_p2p_talk
