/*
 * Checks which lines the filter lets through, without writing any; the filter is process-wide, so
 * each test sets or clears it itself.
 */
#include "support/log.h"

#include <gtest/gtest.h>

namespace support::log {
namespace {

TEST(Log, SilentUntilInstalled) {
  uninstall();
  EXPECT_FALSE(enabled(Level::Error, "varrow"));
}

TEST(Log, LongestTargetPrefixWins) {
  // The unknown level "loud" and the empty items at the end are skipped without harming the rest.
  install("warn,varrow=debug,varrow::relay=off,bogus=loud,,");
  EXPECT_TRUE(enabled(Level::Warn, "vesk"));
  EXPECT_FALSE(enabled(Level::Info, "vesk"));
  EXPECT_TRUE(enabled(Level::Debug, "varrow::socket"));
  EXPECT_FALSE(enabled(Level::Trace, "varrow::socket"));
  EXPECT_FALSE(enabled(Level::Error, "varrow::relay"));
  uninstall();
}

}  // namespace
}  // namespace support::log
