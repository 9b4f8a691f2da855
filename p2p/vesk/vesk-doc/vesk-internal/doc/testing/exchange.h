// Documents brought together the way peers bring them together, through
// update bytes, and the sections of the snapshots they write, for the
// document's tests. Header-only, like local_edit.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/encoding/blob.h"

namespace vesk_internal::testing {

// Imports into `to` the updates `from` holds beyond `to`'s version; a
// failed export or import is a fatal failure of the test.
inline void sync(VeskDoc& from, VeskDoc& to) {
  auto blob = from.export_(ExportMode::updates(to.oplog_vv()));
  ASSERT_TRUE(blob) << blob.error().message();
  auto r = to.import_with_history_mode(*blob, InternalString(), 0);
  ASSERT_TRUE(r) << r.error().message();
}

// Every document given every other's updates, twice over, so that what one
// learnt from a later one reaches the earlier ones too.
inline void sync_all(std::span<VeskDoc> docs) {
  for (int pass = 0; pass < 2; ++pass)
    for (auto& from : docs)
      for (auto& to : docs)
        if (!(from == to)) sync(from, to);
}

// The sections of a snapshot blob (empty ones, and a test failure, when it
// does not parse).
inline Snapshot sections_of(const std::vector<std::uint8_t>& blob) {
  auto h = parse_header_and_body(blob);
  EXPECT_TRUE(h);
  auto s = split_snapshot_body(support::SharedBytes::copy_of(h->body));
  EXPECT_TRUE(s);
  return s ? *s : Snapshot{};
}

}  // namespace vesk_internal::testing
