// Which files a talk's lines name, for the background fetch after a talk
// update; a collection held whole without its tag.
#include "serve/features/fetch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/store.h"
#include "files/global.h"
#include "serve/control/testing/local_service.h"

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

// What a fetch cut off between its last blob and its tag leaves: the whole
// collection, no tag. A get of it answers "here" and it is listed again.
TEST(FetchFile, ACollectionHeldWholeWithoutItsTagIsTaggedAgain) {
  testing::LocalService node;
  ASSERT_TRUE(node.node());
  auto opened = node.run(qiv_p2p_files::Files::open(qiv_p2p_base::store::home() / "files"));
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(qiv_p2p_files::FILES.set(*opened));
  auto files = *opened;
  const auto file = node.home().path() / "report.pdf";
  std::ofstream(file) << "the whole report";

  auto added = node.run(files->add(file.string()));
  ASSERT_TRUE(added) << added.error().to_string();
  const varrow_blobs::Hash hash = added->collection.hash();
  auto before = node.run(files->all());
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, json::array());

  auto from = node.run(fetch_file(*node, hash, ""));
  ASSERT_TRUE(from) << from.error().to_string();
  EXPECT_EQ(*from, "here");
  auto after = node.run(files->all());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u) << *after;
  EXPECT_EQ((*after)[0]["hash"], hash.to_hex());
  EXPECT_EQ((*after)[0]["name"], "report.pdf");
}

}  // namespace
}  // namespace qiv_p2p::serve
