/*
 * Drives a `ChangeStore` through its public calls on small histories whose block cuts, Lamport
 * times and containers are known in advance. Most tests build a history in a `StoreFixture`, write
 * it out as a byte image, import that into a second store and compare the two as text or look at
 * which blocks came into memory. Damage is made by writing altered bytes straight into the second
 * store's key-value store, so it must be done before the block concerned is first read. Results
 * that carry a `VeskResult` or an optional are asserted before use, since the later lines
 * dereference them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/record/leb128.h"
#include "support/shared_bytes.h"
#include "vesk-internal/block/block_codec.h"
#include "vesk-internal/store/testing/store_fixture.h"
#include "vesk-kv-store/sstable.h"
#include "vesk-kv-store/sstable_iter.h"

namespace vesk_internal {
namespace {

using testing::StoreFixture;
using testing::text_of;
using vesk_common::VeskError;

support::SharedBytes bytes_of(std::vector<std::uint8_t> v) {
  return support::SharedBytes(std::move(v));
}

// Two peers: peer 1 in three blocks (0..4090, 4090..8180, 8180..8185), peer
// 2 in one block (0..3).
void build_history(StoreFixture& f) {
  // A text of 4090 letters nearly fills the 4096-byte budget, so neither the next 4090 letters nor
  // the five after them fit in the block before. Many tests below rely on the resulting block
  // starts 0, 4090 and 8180.
  f.add(f.next_text(1, 0, std::string(4090, 'a'), 0));
  f.add(f.next_text(1, 4090, std::string(4090, 'b'), 1));
  f.add(f.next_text(1, 8180, "ccccc", 2));
  // Peer 1's ops take the Lamport times 0 to 8184, so 8185 is the earliest time a change depending
  // on its last op may have. An import refuses anything earlier.
  f.add(f.text_change({2, 0}, 8185, Frontiers(ID{1, 8184}), "xyz", 0, 3));
  f.vv.insert(2, 3);
}

// A store holding the image of `f` in its key-value store only.
ChangeStore reloaded(StoreFixture& f, SharedArena arena) {
  // With the fixture's own arena, container indexes in the new store can be compared with the
  // fixture's. With a fresh arena, the blocks have to register their containers and text
  // themselves when they are parsed.
  auto image = f.store.encode_all(f.vv, f.frontiers);
  EXPECT_TRUE(image);
  ChangeStore s =
      ChangeStore::new_mem(std::move(arena), std::make_shared<std::atomic<std::int64_t>>(0));
  EXPECT_TRUE(s.import_all(*image));
  return s;
}

// "counter@peer:text" for every change, in key order.
std::vector<std::string> history_text(const ChangeStore& s) {
  // The Lamport start stands between the id and the text, as in "5@1:5:56789", so two equal lists
  // agree on times as well as on letters. Dependencies and commit messages are not compared.
  std::vector<std::string> out;
  // Visiting parses every block that can be parsed, so a call to this helper also ends the lazy
  // state of the store. The visitor runs under the store's lock and therefore touches nothing but
  // the change it is given.
  s.visit_all_changes([&](const Change& c) {
    out.push_back(std::to_string(c.id.counter) + "@" + std::to_string(c.id.peer) + ":" +
                  std::to_string(c.lamport) + ":" + text_of(c));
  });
  return out;
}

// Cuts an updates body into its blocks: an unsigned LEB128 length, then that many bytes, until
// nothing is left. Each block is copied, so the pieces do not depend on `body` staying alive.
std::vector<support::SharedBytes> split_body(const std::vector<std::uint8_t>& body) {
  std::vector<support::SharedBytes> out;
  std::span<const std::uint8_t> rest(body);
  while (!rest.empty()) {
    const auto len = support::leb128::read_unsigned<std::uint64_t>(rest, support::leb128::Length::Any);
    // The length is checked against what remains before `first` is called, because a span may not
    // be cut beyond its end. After a bad length no later boundary can be found, so the loop stops.
    if (!len || *len > rest.size()) {
      ADD_FAILURE() << "an export's block lengths do not fit it";
      break;
    }
    out.push_back(support::SharedBytes::copy_of(rest.first(*len)));
    rest = rest.subspan(*len);
  }
  return out;
}

// A key is the eight bytes of the peer followed by the four of the counter, most significant byte
// first.
TEST(ChangeStore, BlockKeys) {
  const auto k = block_key({0x0102030405060708, 0x0A0B0C0D});
  EXPECT_EQ(std::vector<std::uint8_t>(k.begin(), k.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D}));
  EXPECT_EQ(block_key_to_id(k), (ID{0x0102030405060708, 0x0A0B0C0D}));
  // The version keys such as "vv" lie in the same key-value store as the blocks, and their length
  // is what tells them apart from a 12-byte block key.
  EXPECT_FALSE(block_key_to_id(std::vector<std::uint8_t>{'v', 'v'}));
  // Big-endian keys sort like (peer, counter).
  EXPECT_LT(block_key({1, 300}), block_key({2, 0}));
  // Counters 255 and 256 end in the bytes 00 FF and 01 00, which sort correctly. With the low byte
  // first they would be FF 00 and 00 01, and the order would turn round.
  EXPECT_LT(block_key({1, 255}), block_key({1, 256}));
}

// Writes a history out, imports it and reads it back, checking on the way that the import leaves
// blocks unparsed until something asks for their changes.
TEST(ChangeStore, FlushAndImportRoundTrip) {
  StoreFixture f;
  build_history(f);
  const auto before = history_text(f.store);
  ChangeStore s = reloaded(f, f.arena);
  // Only the frontier id's block (peer 2's) is in memory; the rest waits.
  EXPECT_EQ(s.mem_block_count(), 1u);
  EXPECT_EQ(s.flushed_vv(), f.vv);
  EXPECT_TRUE(s.may_have_unparsed_bodies());
  // Reading the whole history parses each remaining block, which is why the flag for unparsed
  // bodies is true on the line before and false on the line after.
  EXPECT_EQ(history_text(s), before);
  EXPECT_FALSE(s.may_have_unparsed_bodies());
  // `corrupt_block_error` returns a result that succeeds while no failure is recorded, so true
  // here means that every block was readable.
  EXPECT_TRUE(s.corrupt_block_error());

  // Into a fresh arena too: the blocks carry their containers and text.
  ChangeStore other = reloaded(f, SharedArena());
  EXPECT_EQ(history_text(other), before);

  // Empty history: only "vv" and "fr".
  StoreFixture e;
  auto image = e.store.encode_all(e.vv, e.frontiers);
  ASSERT_TRUE(image);
  ChangeStore s2 = ChangeStore::new_mem(SharedArena(), e.interval);
  auto r = s2.import_all(*image);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->vv.empty());
  EXPECT_TRUE(r->frontiers.empty());
  // The start is given only for a trimmed history. An empty one is complete, so it has none.
  EXPECT_FALSE(r->start);
  EXPECT_FALSE(s2.may_have_unparsed_bodies());
}

// The image packs several change blocks into one table block, and an image
// whose table was written with 4 KB blocks (one change block each, as
// earlier snapshots were) still loads the same history.
TEST(ChangeStore, ImagesOfAnyTableBlockSizeLoad) {
  StoreFixture f;
  Lamport lamport = 0;
  for (int i = 0; i < 24; ++i) {
    std::string text;
    // The letters depend on `i` as well as `j`, so neighbouring changes do not all carry the same
    // text.
    for (int j = 0; j < 4000; ++j) text.push_back(static_cast<char>('a' + (i * 7 + j * j) % 26));
    f.add(f.next_text(1, lamport, text, i));
    lamport += 4000;
  }
  const auto before = history_text(f.store);
  // Two texts of 4000 letters exceed the 4096-byte budget together, so the 24 changes also mean 24
  // change blocks. The table block counts below are measured against that number.
  ASSERT_EQ(before.size(), 24u);
  auto image = f.store.encode_all(f.vv, f.frontiers);
  ASSERT_TRUE(image);
  auto table = vesk_kv_store::SsTable::import_all_with(*image, true);
  ASSERT_TRUE(table);
  // The 24 blocks hold about 96,000 letters, which at a 65,536-byte target need far fewer than 8
  // table blocks.
  EXPECT_LT((*table)->block_count(), 8u);

  vesk_kv_store::SsTableBuilder small(4096, vesk_kv_store::CompressionType::LZ4, false);
  auto it = vesk_kv_store::SsTableIter::new_scan(*table, vesk_kv_store::Bound::unbounded(),
                                                 vesk_kv_store::Bound::unbounded());
  ASSERT_TRUE(it);
  // Copies every entry unchanged, the version keys included, so the two tables differ in how they
  // are cut and not in what they hold. The scan has two ways to stop: a failed result is an error,
  // while a result holding nothing is the end.
  for (;;) {
    auto kv = it->next();
    ASSERT_TRUE(kv);
    if (!*kv) break;
    small.add((*kv)->first, (*kv)->second);
  }
  auto old = std::move(small).build();
  EXPECT_GE(old->block_count(), 24u);
  ChangeStore s = ChangeStore::new_mem(SharedArena(), f.interval);
  ASSERT_TRUE(s.import_all(old->data()));
  EXPECT_EQ(history_text(s), before);
  EXPECT_EQ(s.flushed_vv(), f.vv);
}

// Flushes the same block after it was created, after it grew and after nothing changed. The key
// stays that of the block's first change throughout, so growth replaces a value and adds no entry.
TEST(ChangeStore, FlushRewritesGrownBlocksOnly) {
  StoreFixture f;
  f.add(f.next_text(1, 0, "abc"));
  f.store.flush_and_compact(f.vv, f.frontiers);
  auto first = (*f.store.kv()->store->get(block_key({1, 0})));
  ASSERT_TRUE(first);
  f.add(f.next_text(1, 3, "de"));
  f.store.flush_and_compact(f.vv, f.frontiers);
  auto second = (*f.store.kv()->store->get(block_key({1, 0})));
  ASSERT_TRUE(second);
  // "de" continues the block that starts at counter 0, so the value under the same key must now
  // cover five ops instead of three.
  EXPECT_FALSE(*first == *second);
  EXPECT_EQ(f.store.flushed_vv(), (VersionVector{{1, 5}}));
  const std::size_t entries = *f.store.kv()->store->len();
  // Nothing was added since the last flush, so this one must leave both the number of entries and
  // the bytes of the block as they were.
  f.store.flush_and_compact(f.vv, f.frontiers);
  EXPECT_EQ(*f.store.kv()->store->len(), entries);
  EXPECT_TRUE(**f.store.kv()->store->get(block_key({1, 0})) == *second);
}

// Alters one key of a good image at a time and expects the import to refuse it with the right kind
// of error. An unreadable table is a `DecodeError`; a readable table whose entries are absent,
// malformed or contradict each other is a `DecodeDataCorruptionError`.
TEST(ChangeStore, ImportRefusesBrokenImages) {
  StoreFixture f;
  build_history(f);
  auto good = f.store.encode_all(f.vv, f.frontiers);
  ASSERT_TRUE(good);
  // An image with the given keys of the good one replaced.
  auto image_with =
      [&](std::vector<std::pair<std::string, std::optional<std::vector<std::uint8_t>>>> edits) {
        // Each case starts again from the good image, so edits do not add up. An edit with a value
        // replaces or adds the key, and one without a value removes it.
        vesk_kv_store::MemKvStore kv;
        EXPECT_TRUE(kv.import_all(*good));
        for (auto& [key, value] : edits) {
          const std::vector<std::uint8_t> k(key.begin(), key.end());
          if (value) {
            kv.set(k, bytes_of(*value));
          } else {
            EXPECT_TRUE(kv.remove(k));
          }
        }
        return *kv.export_all();
      };
  const Frontiers missing(ID{7, 0});
  auto key_text = [](ID id) {
    const auto k = block_key(id);
    return std::string(k.begin(), k.end());
  };
  // A change without ops, encoded as a block under peer 4's key. Such a block covers no counter,
  // so the version has no entry that could match it.
  Change nothing;
  nothing.id = {4, 0};
  const auto empty_block = encode_block(std::vector<Change>{nothing}, f.arena);
  // In the good image peer 1 ends at 8185 and peer 2 at 3. The version cases miss that on either
  // side: 8190 claims ops no block holds, 8000 leaves out ops a block does hold, and the others
  // leave out or invent a whole peer.
  struct Case {
    const char* what;
    support::SharedBytes image;
    VeskError::Kind kind;
  } cases[] = {
      {"no vv", image_with({{"vv", std::nullopt}}), VeskError::Kind::DecodeDataCorruptionError},
      {"no fr", image_with({{"fr", std::nullopt}}), VeskError::Kind::DecodeDataCorruptionError},
      {"bad vv", image_with({{"vv", std::vector<std::uint8_t>{0xFF}}}),
       VeskError::Kind::DecodeDataCorruptionError},
      {"bad sv", image_with({{"sv", std::vector<std::uint8_t>{0xFF}}}),
       VeskError::Kind::DecodeDataCorruptionError},
      {"fr names no block", image_with({{"fr", missing.encode()}}),
       VeskError::Kind::DecodeDataCorruptionError},
      {"not a table", bytes_of({1, 2, 3, 4, 5}), VeskError::Kind::DecodeError},
      // The version and the blocks must agree exactly.
      {"vv beyond the blocks", image_with({{"vv", VersionVector{{1, 8190}, {2, 3}}.encode()}}),
       VeskError::Kind::DecodeDataCorruptionError},
      {"vv short of the blocks", image_with({{"vv", VersionVector{{1, 8000}, {2, 3}}.encode()}}),
       VeskError::Kind::DecodeDataCorruptionError},
      {"vv without a peer's blocks", image_with({{"vv", VersionVector{{1, 8185}}.encode()}}),
       VeskError::Kind::DecodeDataCorruptionError},
      {"vv with a peer of no blocks",
       image_with({{"vv", VersionVector{{1, 8185}, {2, 3}, {3, 1}}.encode()}}),
       VeskError::Kind::DecodeDataCorruptionError},
      {"a block missing in the middle", image_with({{key_text({1, 4090}), std::nullopt}}),
       VeskError::Kind::DecodeDataCorruptionError},
      {"a block of no ops", image_with({{key_text({4, 0}), empty_block}}),
       VeskError::Kind::DecodeDataCorruptionError},
      {"a start version past a peer's first block",
       image_with({{"sv", VersionVector{{1, 10}}.encode()}}),
       VeskError::Kind::DecodeDataCorruptionError},
  };
  // A new store and arena for each case keep a refused import from influencing the next one.
  for (const Case& c : cases) {
    ChangeStore s = ChangeStore::new_mem(SharedArena(), f.interval);
    auto r = s.import_all(c.image);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
  }
  // Without "sv": a complete history.
  ChangeStore s = ChangeStore::new_mem(SharedArena(), f.interval);
  // With no edits the image still goes through the same import into and export from a
  // `MemKvStore`, which shows that this detour is not what makes the cases above fail.
  auto r = s.import_all(image_with({}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->start);
}

TEST(ChangeStore, ImportRefusesHistoriesTheGraphCannotHold) {
  StoreFixture f;
  build_history(f);
  auto good = f.store.encode_all(f.vv, f.frontiers);
  ASSERT_TRUE(good);
  auto imports = [&](const support::SharedBytes& image) {
    return ChangeStore::new_mem(SharedArena(), f.interval).import_all(image).has_value();
  };
  // Peer 2's block under peer 3's key, the version moved with it.
  vesk_kv_store::MemKvStore moved;
  ASSERT_TRUE(moved.import_all(*good));
  const auto block2 = **moved.get(block_key({2, 0}));
  ASSERT_TRUE(moved.remove(block_key({2, 0})));
  moved.set(block_key({3, 0}), block2);
  // The version is moved along with the key so that it still agrees with the keys and lengths of
  // the blocks. The block's own bytes still say peer 2.
  moved.set(std::vector<std::uint8_t>{'v', 'v'},
            bytes_of(VersionVector{{1, 8185}, {3, 3}}.encode()));
  EXPECT_FALSE(imports(*moved.export_all()));

  // A dependency on a peer the history does not hold.
  StoreFixture g;
  // Keys, version and block agree with each other here; what is missing is the op 0@9 that the
  // change depends on.
  g.add(g.text_change({1, 0}, 1, Frontiers(ID{9, 0}), "a"));
  auto orphan = g.store.encode_all(g.vv, g.frontiers);
  ASSERT_TRUE(orphan);
  EXPECT_FALSE(imports(*orphan));

  // A shallow history starts at one op, the first its peer retains.
  const VersionVector start{{1, 5}};
  // With the start version at 5 for peer 1, that peer's first retained op is 5. Peer 2 is not in
  // the start version, so its first is 0. Op 4 is trimmed, op 6 is not the first, peer 7 is
  // unknown, and two ids are one too many.
  struct Case {
    Frontiers root;
    bool ok;
  } cases[] = {
      {Frontiers(ID{1, 5}), true},  {Frontiers(ID{2, 0}), true},
      {Frontiers(ID{1, 4}), false}, {Frontiers(ID{1, 6}), false},
      {Frontiers(ID{7, 0}), false}, {Frontiers::from_ids({{1, 5}, {2, 0}}), false},
  };
  for (const Case& c : cases) {
    // The export writes whatever root it is given and succeeds for all six. Judging the root is
    // left to the import.
    auto image = f.store.export_from(start, c.root, f.vv, f.frontiers);
    ASSERT_TRUE(image);
    EXPECT_EQ(imports(*image), c.ok) << c.root.debug();
  }
}

// A change must start later than the Lamport time of each op it depends on. That rule alone
// excludes cycles, since times would have to rise all the way round.
TEST(ChangeStore, ImportRefusesChangesNotLaterThanTheirDependencies) {
  // Each depends on the other, or on an op of the same time: a graph whose
  // walks would never end. The two-peer image is a few hundred bytes.
  struct Case {
    Lamport first, second;
    bool ok;
  } cases[] = {{0, 0, false}, {0, 1, false}, {5, 3, false}};
  for (const Case& c : cases) {
    StoreFixture g;
    // Each change depends on the other, so no pair of times can satisfy both: the first would have
    // to be above the second and also below it.
    g.add(g.text_change({1, 0}, c.first, Frontiers(ID{2, 0}), "a"));
    g.add(g.text_change({2, 0}, c.second, Frontiers(ID{1, 0}), "b"));
    auto image = g.store.encode_all(g.vv, g.frontiers);
    ASSERT_TRUE(image);
    EXPECT_LT(image->size(), 400u);
    auto r = ChangeStore::new_mem(SharedArena(), g.interval).import_all(*image);
    ASSERT_FALSE(r) << c.first << " " << c.second;
    EXPECT_TRUE(r.error().is(VeskError::Kind::DecodeDataCorruptionError));
  }
  // A dependency of the same time as its change, then one that is later.
  StoreFixture same;
  same.add(same.text_change({1, 0}, 4, Frontiers(), "a"));
  same.add(same.text_change({2, 0}, 4, Frontiers(ID{1, 0}), "b"));
  auto equal = same.store.encode_all(same.vv, same.frontiers);
  ASSERT_TRUE(equal);
  EXPECT_FALSE(ChangeStore::new_mem(SharedArena(), same.interval).import_all(*equal));
  StoreFixture ok;
  // The two letters have the times 4 and 5, and the dependency is on the second, so 6 is the
  // earliest time allowed for the dependent change.
  ok.add(ok.text_change({1, 0}, 4, Frontiers(), "ab"));
  ok.add(ok.text_change({2, 0}, 6, Frontiers(ID{1, 1}), "c"));
  auto later = ok.store.encode_all(ok.vv, ok.frontiers);
  ASSERT_TRUE(later);
  EXPECT_TRUE(ChangeStore::new_mem(SharedArena(), ok.interval).import_all(*later));
  // One of the same time as its dependency's last op.
  StoreFixture last;
  last.add(last.text_change({1, 0}, 4, Frontiers(), "ab"));
  // Time 5 is later than the start of the change depended on, which is 4, but equal to that of the
  // op named. Comparing with the start of the change would let this through.
  last.add(last.text_change({2, 0}, 5, Frontiers(ID{1, 1}), "c"));
  auto at_last = last.store.encode_all(last.vv, last.frontiers);
  ASSERT_TRUE(at_last);
  EXPECT_FALSE(ChangeStore::new_mem(SharedArena(), last.interval).import_all(*at_last));
}

TEST(ChangeStore, LookupsLoadLazily) {
  StoreFixture f;
  build_history(f);
  f.add(f.text_change({3, 0}, 9000, {}, "p3", 0, 0));  // peer 3 beside peer 2
  ChangeStore s = reloaded(f, f.arena);
  // The import itself brings the blocks of the frontier ids into memory, so later counts are taken
  // relative to this one.
  const std::size_t loaded = s.mem_block_count();

  EXPECT_FALSE(s.get_change({9, 0}));
  // Beyond the end of peer 2's last block: none, and nothing kept.
  EXPECT_FALSE(s.get_change({2, 3}));
  EXPECT_FALSE(s.get_change({2, 1000}));
  EXPECT_EQ(s.mem_block_count(), loaded);

  // Inside a stored block: loaded, parsed and kept.
  auto c = s.get_change({1, 5000});
  ASSERT_TRUE(c);
  // The block found is the one with the greatest key not above the id: for counter 5000 that is
  // 4090. The answer is the whole change, which starts before the id asked for.
  EXPECT_EQ((*c)->id, (ID{1, 4090}));
  EXPECT_EQ(s.mem_block_count(), loaded + 1);
  auto again = s.get_change({1, 5001});
  ASSERT_TRUE(again);
  // The second lookup must give the very same block object, not another parse of the same bytes.
  EXPECT_EQ(again->block(), c->block());
  EXPECT_EQ(s.mem_block_count(), loaded + 1);
  // Peer 2 never answers from peer 3's block.
  ASSERT_TRUE(s.get_change({2, 2}));
  EXPECT_EQ((*s.get_change({2, 2}))->id.peer, 2u);
}

TEST(ChangeStore, RangeLoadingAndSlices) {
  StoreFixture f;
  build_history(f);
  ChangeStore s = reloaded(f, f.arena);
  // A start inside a block also loads that block.
  ChangeStore s1 = reloaded(f, f.arena);
  ASSERT_TRUE(
      s1.load_blocks_in_range(IdBound::included({1, 5000}), IdBound::excluded({1, 5001}), true));
  auto slices = s1.iter_blocks_inner({1, {5000, 5001}}, true);
  ASSERT_TRUE(slices);
  ASSERT_EQ(slices->size(), 1u);
  EXPECT_EQ((*slices)[0].block->counter_range.first, 4090);

  // Both the spans and the blocks exclude their end. So 4090..8180 touches neither neighbour,
  // while 8000..8181 reaches one op into the block at 8180 and selects it as well.
  struct Case {
    Counter start, end;
    std::vector<std::pair<Counter, std::size_t>> expect;  // block start, changes
  } cases[] = {
      {0, 8185, {{0, 1}, {4090, 1}, {8180, 1}}},
      {4090, 8180, {{4090, 1}}},
      {100, 101, {{0, 1}}},
      {8000, 8181, {{4090, 1}, {8180, 1}}},
      {7, 7, {}},
  };
  for (const Case& c : cases) {
    auto r = s.iter_blocks_inner({1, {c.start, c.end}}, true);
    ASSERT_TRUE(r);
    std::vector<std::pair<Counter, std::size_t>> got;
    for (const auto& sl : *r) got.emplace_back(sl.block->counter_range.first, sl.end - sl.first);
    EXPECT_EQ(got, c.expect) << c.start << ".." << c.end;
  }

  // A block of several changes: a span in the middle selects only the
  // changes it overlaps.
  StoreFixture g;
  for (int i = 0; i < 5; ++i) {
    Change ch = g.next_text(1, static_cast<Lamport>(i * 2), "ab", 0);
    ch.commit_msg = std::make_shared<const std::string>(std::to_string(i));  // no merging
    g.add(std::move(ch));
  }
  auto mid = g.store.iter_blocks_inner({1, {3, 6}}, true);
  ASSERT_TRUE(mid);
  ASSERT_EQ(mid->size(), 1u);
  // The five changes hold two counters each: 0..2, 2..4, 4..6 and so on. The span 3..6 starts in
  // the middle of change 1 and ends with change 2, so the slice is [1, 3).
  EXPECT_EQ((*mid)[0].first, 1u);
  EXPECT_EQ((*mid)[0].end, 3u);
}

// Damages a stored block and checks that lookups of it answer nothing, that the failure is kept
// for later queries, and that the rest of the history stays readable.
TEST(ChangeStore, DamagedBlocksAreRecordedNotFatal) {
  StoreFixture f;
  build_history(f);
  const auto before = history_text(f.store);
  ChangeStore s = reloaded(f, f.arena);
  // Damage the stored block 4090@1 and add a second damaged one at 8180@1.
  auto& kv = *s.kv()->store;
  auto good = *kv.get(block_key({1, 4090}));
  ASSERT_TRUE(good);
  std::vector<std::uint8_t> broken((*good).begin(), (*good).end());
  // Half of the bytes stay in place, so the entry still exists under its key and is fetched, and
  // the failure comes from decoding it.
  broken.resize(broken.size() / 2);
  kv.set(block_key({1, 4090}), bytes_of(broken));

  EXPECT_FALSE(s.get_change({1, 5000}));
  auto err = s.corrupt_block_error();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), VeskError::Kind::DecodeError);
  EXPECT_TRUE(
      err.error().message().starts_with("Decode error: (cannot parse change block 4090@1: "))
      << err.error().message();

  // Strict loading fails, lenient loading loads the others.
  EXPECT_FALSE(s.load_blocks_in_range(IdBound::unbounded(), IdBound::unbounded(), true));
  // The lenient walk passes over the block at 4090 alone. The one at 8180 behind it is still read,
  // so a failure does not end the walk.
  auto seen = history_text(s);
  std::vector<std::string> expected;
  for (const auto& line : before) {
    if (!line.starts_with("4090@1:")) expected.push_back(line);
  }
  EXPECT_EQ(seen, expected);
  // The damaged block can never be parsed, so the store goes on reporting unparsed bodies even
  // after the whole history was walked.
  EXPECT_TRUE(s.may_have_unparsed_bodies());
  EXPECT_TRUE(s.get_change({1, 0}));
  EXPECT_TRUE(s.get_change({2, 1}));

  // A second damaged block does not replace the first record.
  ChangeStore t = reloaded(f, f.arena);
  t.kv()->store->set(block_key({1, 4090}), bytes_of(broken));
  t.kv()->store->set(block_key({1, 0}), bytes_of({9, 9, 9}));
  // The order of these two lookups matters: the block at 4090 fails first, and its record must
  // survive the failure of the block at 0, although that one has the smaller key.
  EXPECT_FALSE(t.get_change({1, 5000}));
  EXPECT_FALSE(t.get_change({1, 10}));
  EXPECT_TRUE(t.corrupt_block_error().error().message().find("4090@1") != std::string::npos);
  EXPECT_FALSE(t.iter_blocks_inner({1, {0, 100}}, true));
}

TEST(ChangeStore, EveryTruncationOfAStoredBlockIsRefused) {
  StoreFixture f;
  f.add(f.next_text(1, 0, "hello"));
  // The map ops, the dependency and the commit message give the block more kinds of content for
  // the cuts below to fall into.
  Change m = f.map_change({1, 5}, 5, Frontiers(ID{1, 4}), 3, 1);
  m.commit_msg = std::make_shared<const std::string>("msg");
  f.add(std::move(m));
  f.store.flush_and_compact(f.vv, f.frontiers);
  const auto good = **f.store.kv()->store->get(block_key({1, 0}));
  for (std::size_t len = 1; len < good.size(); ++len) {  // an empty value is a deleted key
    // Each length gets its own store, so a recorded failure must come from this very cut.
    ChangeStore s = ChangeStore::new_mem(SharedArena(), f.interval);
    s.kv()->store->set(block_key({1, 0}), good.slice(0, len));
    EXPECT_FALSE(s.get_change({1, 0})) << len;
    EXPECT_FALSE(s.get_change_by_lamport_lte(1, 3)) << len;
    EXPECT_FALSE(s.corrupt_block_error()) << len;
    // A block that cannot be read must not be left in memory, where later lookups would find it.
    EXPECT_EQ(s.mem_block_count(), 0u) << len;
  }
  // Flipped bits either decode to some block or are refused; none crash.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::vector<std::uint8_t> bad(good.begin(), good.end());
    bad[i] ^= 0x5A;
    ChangeStore s = ChangeStore::new_mem(SharedArena(), f.interval);
    s.kv()->store->set(block_key({1, 0}), bytes_of(bad));
    (void)s.get_change({1, 2});
    (void)s.get_change_by_lamport_lte(1, 6);
    (void)history_text(s);
  }
}

TEST(ChangeStore, CreatorResolver) {
  StoreFixture f;
  build_history(f);
  ChangeStore s = reloaded(f, f.arena);
  auto resolve = s.creator_resolver();
  EXPECT_EQ(resolve(f.arena, {1, 5000}), 0);
  EXPECT_EQ(resolve(f.arena, {9, 0}), 1);
  // The block at 0 has not been read yet, so replacing its stored bytes still has an effect. The
  // one at 4090 is already in memory from the first call above.
  s.kv()->store->set(block_key({1, 0}), bytes_of({1, 2}));
  EXPECT_EQ(resolve(f.arena, {1, 10}), 2);
  {
    std::lock_guard lock(s.inner_mutex());
    // Once the store is retired, even a change that sits parsed in memory counts as not held, so
    // the answer changes from 0 to 1. The field may be touched only under the inner lock.
    s.inner_locked().retired = true;
  }
  EXPECT_EQ(resolve(f.arena, {1, 5000}), 1);
  // The temporary store is destroyed at the end of this statement while its resolver lives on, so
  // the resolver must cope with outliving its store and not keep it alive.
  auto orphan = ChangeStore::new_mem(f.arena, f.interval).creator_resolver();
  EXPECT_EQ(orphan(f.arena, {1, 0}), 1);  // its store is gone
}

TEST(ChangeStore, DagNodeQueries) {
  StoreFixture f;
  build_history(f);
  ChangeStore s = reloaded(f, f.arena);
  EXPECT_FALSE(s.get_last_dag_nodes_for_peer(9));
  auto last = s.get_last_dag_nodes_for_peer(1);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ(last->front().cnt, 8180);
  auto mid = s.get_dag_nodes_that_contains({1, 4500});
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->front().cnt, 4090);
  // The node covers the whole change, 4090 ops from counter 4090, and is not cut at the id asked
  // for.
  EXPECT_EQ(mid->front().len, 4090u);
  EXPECT_FALSE(s.get_dag_nodes_that_contains({2, 3}));
}

TEST(ChangeStore, ExportBlocksForUpdates) {
  StoreFixture f;
  build_history(f);
  // Everything after the empty version, into another document.
  std::vector<std::uint8_t> body;
  ASSERT_TRUE(f.store.export_blocks_from({}, {}, f.vv, body));
  StoreFixture g;
  for (const auto& block : split_body(body)) {
    auto changes = g.store.decode_update_block(ChangesBlockBytes(block), g.vv);
    ASSERT_TRUE(changes);
    for (Change& c : *changes) g.add(std::move(c));
  }
  EXPECT_EQ(g.vv, f.vv);
  EXPECT_EQ(history_text(g.store), history_text(f.store));

  // An export begins, for each peer, at the higher of the known and the trimmed end. Known up to
  // 8181 and trimmed up to 8183 gives 8183..8185, and the block is cut there even though that lies
  // inside a change.
  struct Case {
    const char* what;
    VersionVector from, trimmed;
    std::vector<std::pair<ID, Counter>> blocks;  // first id, counter end
  } cases[] = {
      {"peer 1 known", {{1, 8185}}, {}, {{{2, 0}, 3}}},
      {"all known", {{1, 8185}, {2, 3}}, {}, {}},
      {"from inside a change", {{1, 8182}, {2, 3}}, {}, {{{1, 8182}, 8185}}},
      {"trimmed lifts start", {{1, 8181}, {2, 3}}, {{1, 8183}}, {{{1, 8183}, 8185}}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(f.store.export_blocks_from(c.from, c.trimmed, f.vv, out));
    std::vector<std::pair<ID, Counter>> got;
    for (const auto& b : split_body(out)) {
      auto block = ChangesBlock::from_bytes(b);
      ASSERT_TRUE(block);
      got.push_back({{block->peer, block->counter_range.first}, block->counter_range.second});
    }
    EXPECT_EQ(got, c.blocks) << c.what;
  }
}

TEST(ChangeStore, ExportBlocksInRanges) {
  StoreFixture f;
  for (int i = 0; i < 12; ++i) {
    Change ch = f.next_text(1, static_cast<Lamport>(i), "a", i);
    // Distinct messages keep the changes from merging, so peer 1 has twelve changes of one op
    // each.
    ch.commit_msg = std::make_shared<const std::string>(std::to_string(i));
    f.add(std::move(ch));
  }
  for (int i = 0; i < 5; ++i) f.add(f.next_text(2, static_cast<Lamport>(20 + i), "b", 0));
  // The first two spans meet at 5 and join into 0..8. The span from 3 down to 1 runs backwards and
  // covers counters 3 and 2, which is 2..4. The span 10..12 does not adjoin 0..8, so it waits for
  // the next batch, and its repetition adds nothing.
  const IdSpan spans[] = {{1, {0, 5}}, {1, {5, 8}}, {1, {10, 12}}, {2, {3, 1}}, {1, {10, 12}}};
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(f.store.export_blocks_in_range(spans, out));
  std::vector<std::pair<ID, Counter>> got;
  for (const auto& b : split_body(out)) {
    auto block = ChangesBlock::from_bytes(b);
    ASSERT_TRUE(block);
    got.push_back({{block->peer, block->counter_range.first}, block->counter_range.second});
  }
  // Batch one: 0..8 of peer 1 and 2..4 of peer 2; batch two: 10..12.
  EXPECT_EQ(got, (std::vector<std::pair<ID, Counter>>{{{1, 0}, 8}, {{2, 2}, 4}, {{1, 10}, 12}}));

  auto touched = f.store.containers_in_spans(spans);
  ASSERT_TRUE(touched);
  EXPECT_EQ(*touched, (std::unordered_set<ContainerIdx>{f.text}));

  std::vector<std::uint8_t> none;
  // Where the known version equals the latest one there is nothing to send, and the body stays
  // empty without even a length.
  ASSERT_TRUE(f.store.export_blocks_from(f.vv, {}, f.vv, none));
  EXPECT_TRUE(none.empty());
}

// Asked of one lower version again and again, the answer goes on from the
// last one only while the version asked of holds it, and never across
// another lower version; the peers a caller names as its next growth are
// only where to look first, never all it may have grown by.
TEST(ChangeStore, ContainersBeyondAVersionAsItGrowsAndWhenItDoesNot) {
  StoreFixture f;
  f.add(f.text_change({1, 0}, 0, {}, "a"));
  f.add(f.map_change({2, 0}, 1, Frontiers(ID{1, 0}), 2));
  f.add(f.text_change({3, 0}, 1, Frontiers(ID{1, 0}), "b"));
  using Set = std::unordered_set<ContainerIdx>;
  // Peer 1's text op lies within this version, so with it as the lower bound the text container
  // can appear only through peer 3.
  const VersionVector base{{1, 1}};
  struct Ask {
    VersionVector from;
    VersionVector below;
    Set expected;
    std::vector<IdSpan> next = {};
  };
  // The order of the rows matters, as each call meets the answer kept by the one before. The
  // second row adds one op of peer 2 to the first. The fourth lacks peer 2 altogether, so reusing
  // the kept set would wrongly report the map. The last two change the lower version and have to
  // start afresh.
  const Ask asks[] = {
      {{{1, 1}, {2, 1}}, base, Set{f.map}, {{2, {1, 2}}}},
      {{{1, 1}, {2, 2}}, base, Set{f.map}, {{2, {2, 3}}}},
      // Grew by peer 3, not by the peer named.
      {{{1, 1}, {2, 2}, {3, 1}}, base, Set{f.map, f.text}},
      // Lacks what was asked before: the map is not among its changes.
      {{{1, 1}, {3, 1}}, base, Set{f.text}},
      {{{1, 1}, {2, 2}, {3, 1}}, base, Set{f.map, f.text}},
      {{{1, 1}, {2, 2}, {3, 1}}, VersionVector{{1, 1}, {3, 1}}, Set{f.map}},
      {{{1, 1}, {2, 2}, {3, 1}}, VersionVector{}, Set{f.map, f.text}},
  };
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.from.debug() + " beyond " + a.below.debug());
    auto got = f.store.containers_beyond(a.from, a.below, a.next.empty() ? nullptr : &a.next);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, a.expected);
  }
}

TEST(ChangeStore, ExportsFailNamingADamagedBlock) {
  StoreFixture f;
  build_history(f);
  ChangeStore s = reloaded(f, f.arena);
  s.kv()->store->set(block_key({1, 4090}), bytes_of({7, 7, 7}));
  const std::string named = "Decode error: (cannot parse change block 4090@1: ";
  // The byte already in `out` shows whether a failing export leaves its target exactly as it was.
  std::vector<std::uint8_t> out{42};
  auto from = s.export_blocks_from({}, {}, f.vv, out);
  ASSERT_FALSE(from);
  EXPECT_TRUE(from.error().message().starts_with(named)) << from.error().message();
  // The damaged block comes in the second batch; nothing is appended.
  const IdSpan spans[] = {{2, {0, 3}}, {1, {0, 10}}, {1, {5000, 5001}}};
  auto ranges = s.export_blocks_in_range(spans, out);
  ASSERT_FALSE(ranges);
  EXPECT_TRUE(ranges.error().message().starts_with(named)) << ranges.error().message();
  EXPECT_EQ(out, std::vector<std::uint8_t>{42});
  auto image = s.export_from(VersionVector{{1, 5}}, Frontiers(ID{1, 4}), f.vv, f.frontiers);
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().message().starts_with(named)) << image.error().message();
  auto touched = s.containers_in_spans(spans);
  ASSERT_FALSE(touched);
  EXPECT_TRUE(touched.error().message().starts_with(named));
  // Spans that avoid the damaged block still export.
  const IdSpan clear[] = {{2, {0, 3}}, {1, {0, 10}}};
  ASSERT_TRUE(s.export_blocks_in_range(clear, out));
  // The failed calls left the leading byte in place, so the body starts one byte in. It holds one
  // block for each peer.
  EXPECT_EQ(split_body(std::vector<std::uint8_t>(out.begin() + 1, out.end())).size(), 2u);
}

TEST(ChangeStore, ExportFromStartVersion) {
  StoreFixture f;
  f.add(f.next_text(1, 0, "0123456789"));
  // The start version cuts the only change in the middle: ops 0 to 4 are left out, and the root
  // names op 5, the first one retained.
  auto image = f.store.export_from(VersionVector{{1, 5}}, Frontiers(ID{1, 5}), f.vv, f.frontiers);
  ASSERT_TRUE(image);
  ChangeStore s = ChangeStore::new_mem(f.arena, f.interval);
  auto r = s.import_all(*image);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->start);
  EXPECT_EQ(r->start->first, (VersionVector{{1, 5}}));
  EXPECT_EQ(r->start->second, Frontiers(ID{1, 5}));
  // The cut change keeps its place in time: its counter and its Lamport start both move from 0 to
  // 5.
  EXPECT_EQ(history_text(s), (std::vector<std::string>{"5@1:5:56789"}));
  EXPECT_FALSE(s.get_change({1, 4}));
}

TEST(ChangeStore, UpdateBlocksAndSnapshotsSkipKnownBytes) {
  StoreFixture f;
  build_history(f);
  f.store.flush_and_compact(f.vv, f.frontiers);
  auto held = **f.store.kv()->store->get(block_key({2, 0}));
  // The store holds exactly these bytes under this key, so the block is skipped and the list is
  // empty.
  EXPECT_TRUE(f.store.decode_update_block(ChangesBlockBytes(held), f.vv)->empty());
  // The same block with one letter of its text changed is parsed.
  std::vector<std::uint8_t> edited(held.begin(), held.end());
  // The text lies as plain letters in the encoded block, so it can be found and changed without
  // altering any length.
  auto pos = std::search(edited.begin(), edited.end(), std::begin("xyz"), std::begin("xyz") + 3);
  ASSERT_NE(pos, edited.end());
  *pos = 'q';
  // The version already covers these counters, yet the block is decoded: what lets a block be
  // skipped is equality of its bytes, not its ids.
  auto changed = f.store.decode_update_block(ChangesBlockBytes(bytes_of(edited)), f.vv);
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ(text_of(changed->front()), "qyz");

  const auto identity = [](std::vector<Change>&, SharedArena&) -> VeskResult<void> { return {}; };
  auto same = f.store.encode_all(f.vv, f.frontiers);
  ASSERT_TRUE(same);
  auto none = f.store.decode_snapshot_for_updates(*same, identity);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A snapshot with two more blocks: only their changes, in Lamport order,
  // in this document's arena.
  StoreFixture g;
  build_history(g);
  // Added in the opposite order of their times, and with peer 4 before peer 3.
  g.add(g.text_change({4, 0}, 9100, {}, "late", 0, 0));
  g.add(g.text_change({3, 0}, 9000, {}, "early", 0, 0));
  auto snapshot = g.store.encode_all(g.vv, g.frontiers);
  ASSERT_TRUE(snapshot);
  auto extra = f.store.decode_snapshot_for_updates(*snapshot, identity);
  ASSERT_TRUE(extra);
  ASSERT_EQ(extra->size(), 2u);
  EXPECT_EQ((*extra)[0].id, (ID{3, 0}));
  EXPECT_EQ(text_of((*extra)[0]), "early");
  EXPECT_EQ((*extra)[1].id, (ID{4, 0}));
  // The snapshot is first decoded into a temporary arena. This index equals the fixture's, so the
  // ops were really moved into the store's own arena.
  EXPECT_EQ((*extra)[0].ops[0].container, f.text);
}

TEST(ChangeStore, ArenaRollbackReturnsLaterParsedBlocksToBytes) {
  StoreFixture f;
  f.add(f.next_text(1, 0, "aaa"));
  // A block of its own whose container only the history names.
  Change late = f.map_change({1, 3}, 3, Frontiers(ID{1, 2}), 1363, 1);
  const ContainerIdx late_idx =
      f.arena.register_container(ContainerID::new_root("late", vesk_common::ContainerType::Map));
  for (Op& op : late.ops) op.container = late_idx;
  f.add(std::move(late));
  f.add(f.text_change({2, 0}, 1366, Frontiers(ID{1, 1365}), "z", 0, 2));
  // A fresh arena does not know the container "late" until the block naming it is parsed.
  SharedArena arena;
  ChangeStore s = reloaded(f, arena);
  ASSERT_TRUE(s.get_change({1, 1}));  // parsed before the checkpoint
  const ArenaCheckpoint cp = arena.checkpoint_for_rollback();
  ASSERT_TRUE(s.get_change({1, 500}));  // registers "late"
  EXPECT_TRUE(arena.id_to_idx(ContainerID::new_root("late", vesk_common::ContainerType::Map)));
  {
    std::lock_guard lock(s.inner_mutex());
    s.rollback_arena_in(s.inner_locked(), cp);
    const auto& blocks = s.inner_locked().mem_blocks;
    // The first block was parsed before the checkpoint and keeps its changes. The second was
    // parsed after it, and its ops refer to a container the arena has now forgotten, so it must
    // fall back to its bytes.
    EXPECT_EQ(blocks.at({1, 0})->content.state, ChangesBlockContent::State::Both);
    EXPECT_EQ(blocks.at({1, 3})->content.state, ChangesBlockContent::State::Bytes);
  }
  EXPECT_TRUE(s.may_have_unparsed_bodies());
  // Parsed again on demand, against the rolled-back arena.
  EXPECT_EQ(history_text(s), history_text(f.store));
  EXPECT_TRUE(arena.id_to_idx(ContainerID::new_root("late", vesk_common::ContainerType::Map)));
}

// Lamport lookups: the peer's blocks, by the Lamport start of each change.
TEST(ChangeStore, LamportLookup) {
  StoreFixture f;
  f.add(f.next_text(1, 10, std::string(4090, 'a'), 0));  // lamports 10..4100
  Change two = f.next_text(1, 5000, "bc", 1);            // lamports 5000..5002
  two.commit_msg = std::make_shared<const std::string>("x");
  f.add(std::move(two));
  f.add(f.next_text(1, 6000, std::string(4090, 'd'), 2));  // its own block
  // The changes start at the times 10, 5000 and 6000. A target before the first finds nothing, one
  // in a gap such as 4200 finds the change before the gap, and one past the end finds the last.
  struct Case {
    Lamport target;
    std::optional<Counter> change;
  } cases[] = {{9, std::nullopt}, {10, 0},      {4200, 0},    {5000, 4090},
               {5001, 4090},      {6000, 4092}, {99999, 4092}};
  ChangeStore stored = reloaded(f, f.arena);
  // The same table is asked of a store with its blocks in memory and of one that has to read them,
  // as the two take different ways to the answer.
  for (const ChangeStore* s : {&f.store, &stored}) {
    for (const Case& c : cases) {
      auto r = s->get_change_by_lamport_lte(1, c.target);
      ASSERT_EQ(r.has_value(), c.change.has_value()) << c.target;
      if (r) {
        EXPECT_EQ((*r)->id.counter, *c.change) << c.target;
      }
    }
  }
  EXPECT_FALSE(f.store.get_change_by_lamport_lte(2, 100000));
}

TEST(ChangeStore, LamportLookupBisectsFarApartBlocks) {
  StoreFixture f;
  // 300 blocks, each one change of 4090 counters, Lamports 100,000 apart.
  for (int i = 0; i < 300; ++i) {
    f.add(f.next_text(1, static_cast<Lamport>(i) * 100000, std::string(4090, 'a'), i));
  }
  ASSERT_EQ(f.store.mem_block_count(), 300u);
  auto r = f.store.get_change_by_lamport_lte(1, 150 * 100000 + 7);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->id.counter, 150 * 4090);
  // Change 150 ends 4090 ticks after its start, so this target lies in the gap behind it, and the
  // change is still the latest one that starts at or before the target.
  auto gap = f.store.get_change_by_lamport_lte(1, 150 * 100000 + 50000);
  ASSERT_TRUE(gap);
  EXPECT_EQ((*gap)->id.counter, 150 * 4090);

  // Only far blocks in memory: the stored headers answer, and the block
  // found stays in memory.
  ChangeStore s = reloaded(f, f.arena);
  ASSERT_TRUE(s.get_change({1, 10}));
  const std::size_t before = s.mem_block_count();
  auto far = s.get_change_by_lamport_lte(1, 120 * 100000 + 1);
  ASSERT_TRUE(far);
  EXPECT_EQ((*far)->id.counter, 120 * 4090);
  // A search over 300 blocks may look at several stored ones, but just the block that holds the
  // answer is added to memory.
  EXPECT_EQ(s.mem_block_count(), before + 1);
}

TEST(ChangeStore, ConcurrentLookupsShareBlocks) {
  StoreFixture f;
  for (int i = 0; i < 40; ++i)
    f.add(f.next_text(1, static_cast<Lamport>(i) * 5000, std::string(4000, 'a'), i));
  ChangeStore s = reloaded(f, f.arena);
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Since 7 and 40 share no factor, each thread reaches all 40 blocks in every 40 rounds.
        // The offset `t` lets the threads run at different blocks while still meeting on the same
        // ones.
        const int block = (i * 7 + t) % 40;
        found += s.get_change({1, block * 4000 + 17}).has_value();
        found += s.get_change_by_lamport_lte(1, static_cast<Lamport>(block) * 5000 + 3).has_value();
        // Loads the whole span now and then, so that bulk loading runs against the single lookups
        // of the other threads.
        if (i % 50 == 0) (void)s.iter_blocks_inner({1, {0, 160000}}, true);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads make 200 rounds of two lookups, so 1600 must succeed. The lookups are counted in
  // an atomic and checked once all threads are joined.
  EXPECT_EQ(found.load(), 4 * 200 * 2);
  EXPECT_TRUE(s.corrupt_block_error());
}

}  // namespace
}  // namespace vesk_internal
