/*
 * Checks that a key survives the trip through both JSON types, and that values which are not key
 * text throw.
 */
#include "identity/key_json.h"

#include <gtest/gtest.h>

#include "support/encoding.h"

namespace qiv_identity {
namespace {

TEST(KeyJson, WritesTextFormReadsEitherCase) {
  Secret::Seed seed;
  seed.fill(9);
  Key k = Secret::from_bytes(seed).public_key();
  nlohmann::json j = {{"id", k}};
  EXPECT_EQ(j.dump(), "{\"id\":\"" + k.to_string() + "\"}");
  EXPECT_EQ(nlohmann::json(support::ascii_upper(k.to_string())).get<Key>(), k);
  // ordered_json is a separate type, so this instantiates the serializer's templates a second
  // time.
  nlohmann::ordered_json o = {{"id", k}};
  EXPECT_EQ(o["id"].get<Key>(), k);

  // One string of the wrong length, then two values that aren't strings.
  for (const char* bad : {"\"abc\"", "7", "null"}) {
    EXPECT_THROW(nlohmann::json::parse(bad).get<Key>(), std::invalid_argument) << bad;
  }
  try {
    (void)nlohmann::json("abc").get<Key>();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "malformed: a key is 64 hex characters, this is 3");
  }
}

}  // namespace
}  // namespace qiv_identity
