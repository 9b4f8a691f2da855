/*
 * Names versions and takes names from another device, then reads the result back through `names`,
 * `list` and git itself. Naming trims the text and reports a bad id, whereas taking names skips
 * ids it cannot use and stores the text untrimmed; both cut at 120 characters.
 */
#include "versions/testing/fixture.h"

namespace qiv_versions {
namespace {

using testing::Fixture;
using testing::saved;
using NamesTest = Fixture;

TEST_F(NamesTest, SetReplaceRemoveWithTheirTexts) {
  put("a", "1");
  auto f = kept();
  auto v1 = saved(f, "one");
  put("a", "2");
  auto v2 = saved(f, "two");

  // Eight digits of the id are enough to find the version, but the reference carries the full id.
  ASSERT_OK(f.name(v1.id.substr(0, 8), "  Release 1 \n"));
  EXPECT_EQ(git(f, "cat-file -p refs/qiv/names/" + v1.id), "Release 1");
  EXPECT_EQ(git(f, "cat-file -t refs/qiv/names/" + v1.id), "blob\n");
  ASSERT_OK(f.name(v2.id, "Release 1"));  // names may repeat
  ASSERT_OK(f.name(v1.id, "Final"));
  EXPECT_EQ(*f.names(), (Names{{v1.id, "Final"}, {v2.id, "Release 1"}}));
  EXPECT_EQ(f.list()->back().name, "Final");

  ASSERT_OK(f.name(v1.id, " \t "));
  EXPECT_EQ(*f.names(), (Names{{v2.id, "Release 1"}}));
  EXPECT_EQ(f.list()->back().name, std::nullopt);
  ASSERT_OK(f.name(v1.id, ""));  // no name to remove: no error

  // Six digits are refused as too short; seven are accepted as an id but match no version.
  auto bad = f.name("123456", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "not a version: \"123456\"");
  bad = f.name("1234567", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "no version 1234567");
}

TEST_F(NamesTest, LongNamesKeep120CharactersWhole) {
  put("a", "1");
  auto f = kept();
  auto v = saved(f, "one");
  std::string ascii(130, 'n');
  ASSERT_OK(f.name(v.id, ascii));
  EXPECT_EQ(f.names()->at(v.id), std::string(120, 'n'));

  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\xC3\xA9";  // é, two bytes
  // The "x" makes byte 120 fall inside a two-byte character. Counted in characters, the name keeps
  // "x" and 119 more, 239 bytes in all.
  ASSERT_OK(f.name(v.id, "x" + wide));
  std::string want = "x";
  for (int i = 0; i < 119; ++i) want += "\xC3\xA9";
  EXPECT_EQ(f.names()->at(v.id), want);
}

TEST_F(NamesTest, TakeNamesKeepsLocalNamesAndSkipsWhatIsNotHere) {
  put("a", "1");
  auto f = kept();
  auto v1 = saved(f, "one");
  put("a", "2");
  auto v2 = saved(f, "two");
  ASSERT_OK(f.name(v1.id, "Mine"));
  std::string absent(40, '7');
  // Upper-case digits parse to the same id, and the reference is still written in lower case.
  std::string v2_upper = v2.id;
  for (auto& c : v2_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = f.take_names({
      {v1.id, "Theirs"},                                    // named here already
      {absent, "Not arrived"},                              // no such object
      {"not-hex", "Odd"},                                   // not an id
      {"../../HEAD", "Escape"},                             // not an id either
      {v2_upper, "  Their name " + std::string(130, 'x')},  // untrimmed, cut
  });
  ASSERT_OK(r);
  auto names = *f.names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names.at(v1.id), "Mine");
  // The leading spaces count too: 13 characters of text, then 107 of the 130 "x".
  EXPECT_EQ(names.at(v2.id), ("  Their name " + std::string(130, 'x')).substr(0, 120));
  // Git lists references sorted by name, and which id comes first depends on the hashes.
  std::string first = std::min(v1.id, v2.id), second = std::max(v1.id, v2.id);
  EXPECT_EQ(git(f, "for-each-ref '--format=%(refname)' refs/qiv/"),
            "refs/qiv/names/" + first + "\nrefs/qiv/names/" + second + "\n");
}

}  // namespace
}  // namespace qiv_versions
