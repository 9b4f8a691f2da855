/*
 * Pins down how errors chain and spread: each added context becomes the new outermost link, the
 * text joins the links from there to the root, and a failed Result leaves its function early
 * through QIV_TRY. The two helpers give the last test a failure that starts one call deeper than
 * its caller.
 */
#include "support/error.h"

#include <gtest/gtest.h>

namespace support {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  // For -1 the macro returns the error of `parse_positive` from here and the doubling is never
  // reached; for 4 it binds x = 4.
  QIV_TRY(int x, parse_positive(v));
  return 2 * x;
}

TEST(Error, ChainPrintsOutermostFirst) {
  Error e = Error("root cause").context("middle").context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.to_string(), "outer: middle: root cause");
  // Two of the three links: `causes()` leaves out the outermost one, so index 1 is the root.
  ASSERT_EQ(e.causes().size(), 2u);
  EXPECT_EQ(e.causes()[1].message, "root cause");
  EXPECT_EQ(fmt::format("{}", e), "outer: middle: root cause");
}

TEST(Error, CausedByAppendsWholeChain) {
  Error e = Error("no file x").caused_by(Error("a").context("b"));
  EXPECT_EQ(e.to_string(), "no file x: b: a");
}

TEST(Error, FailedKeepsItsKindUnderContext) {
  Error e = Error::failed(FailKind::WrongCode, "wrong code").context("pairing");
  // `chain()` counts the outermost link too, so the failure that the context wrapped is at index
  // 1.
  ASSERT_EQ(e.chain().size(), 2u);
  EXPECT_EQ(e.chain()[1].kind, FailKind::WrongCode);
  EXPECT_EQ(to_string(FailKind::NotReachable), "NotReachable");
}

TEST(Error, ErrnoCarriesSystemText) {
  Error e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.to_string(), "No such file or directory (os error 2)");
  EXPECT_TRUE(e.has(std::error_code(ENOENT, std::generic_category())));
  EXPECT_NE(e.find(std::generic_category()), nullptr);
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_EQ(doubled(-1).error().message(), "not positive");
  auto r = with_context(doubled(-1), "doubling");
  EXPECT_EQ(r.error().to_string(), "doubling: not positive");
}

}  // namespace
}  // namespace support
