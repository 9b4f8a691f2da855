// Documents brought together the way peers bring them together, through
// update bytes, the sections of the snapshots they write, and what a
// document must show after an import (its content by container, snapshots
// that load back), for the document's tests. Header-only, like local_edit.h.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/encoding/blob.h"
#include "vesk-internal/state/doc_state.h"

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

// The version and the value of every live container, by id.
inline std::string digest_of(VeskDoc& doc) {
  VeskDocInner& d = *doc.inner();
  std::map<std::string, std::string> values;
  {
    auto st = d.state.lock();
    auto alive = (*st)->ensure_all_alive_containers();
    EXPECT_TRUE(alive) << alive.error().message();
    if (!alive) return "";
    for (ContainerIdx idx : **alive) {
      auto id = d.arena.get_container_id(idx);
      auto v = (*st)->store().get_value(idx);
      if (id && v) values[id->debug()] = v->debug();
    }
  }
  const VersionVector vv = doc.oplog_vv();
  std::string out = "vv";
  for (const auto& [peer, end] : std::map<PeerID, Counter>(vv.begin(), vv.end())) out += fmt::format(" {}:{}", peer, end);
  for (const auto& [id, v] : values) out += "\n" + id + " = " + v;
  return out;
}

// The document's snapshot (empty, and a test failure, when it is not written).
inline std::vector<std::uint8_t> snapshot_bytes(VeskDoc& doc) {
  auto blob = doc.export_(ExportMode::snapshot());
  EXPECT_TRUE(blob) << blob.error().message();
  return blob ? *blob : std::vector<std::uint8_t>();
}

// Each kind of snapshot the document writes (full, shallow, state only)
// loads back with the same version and content.
inline void expect_snapshots_load_back(VeskDoc& doc) {
  for (const ExportMode& mode : {ExportMode::snapshot(), ExportMode::shallow_snapshot(doc.oplog_frontiers()),
                                 ExportMode::state_only(std::nullopt)}) {
    auto blob = doc.export_(mode);
    ASSERT_TRUE(blob) << mode.debug() << ": " << blob.error().message();
    auto loaded = VeskDoc::from_snapshot(*blob);
    ASSERT_TRUE(loaded) << mode.debug() << ": " << loaded.error().message();
    EXPECT_EQ(digest_of(*loaded), digest_of(doc)) << mode.debug();
  }
}

}  // namespace vesk_internal::testing
