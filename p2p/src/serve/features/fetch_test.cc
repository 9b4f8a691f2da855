// Which files a talk's lines name, for the background fetch after a talk
// update.
#include "serve/features/fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qiv_p2p::serve {
namespace {

using nlohmann::json;

TEST(FilesNamed, TakesEveryStringHashOfAFileObjectInReadingOrder) {
  const auto me = qiv_identity::Secret::generate();
  auto talk = qiv_p2p_talk::Talk::start(me, "photos", {}, {}, 1000);
  struct Said {
    std::optional<json> file;
  };
  const std::vector<Said> said = {
      {json{{"hash", "h1"}, {"name", "a.jpg"}}},
      {std::nullopt},
      {json{{"hash", 5}}},
      {json("h9")},
      {json{{"name", "no hash"}}},
      {json{{"hash", "h2"}}},
      {json{{"hash", "h1"}}},
  };
  for (std::size_t i = 0; i < said.size(); ++i) {
    auto line = talk.say_with(me, "line", "cmd-" + std::to_string(i), 2000 + i, said[i].file);
    ASSERT_TRUE(line.has_value()) << line.error().to_string();
  }
  const std::vector<std::string> want = {"h1", "h2", "h1"};
  EXPECT_EQ(files_named(talk), want);
}

}  // namespace
}  // namespace qiv_p2p::serve
