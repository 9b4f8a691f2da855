// Trackers fed op by op as history arrives and trackers rebuilt from the
// whole history show the same text at every version, and their edit
// scripts turn one version's text into another's. Text comes from the
// tracker's store or, for content it never held, from the change store;
// errors of damaged history come back as errors.
#include "vesk-internal/tracker/rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/xoshiro.h"
#include "vesk-internal/block/envelope.h"
#include "vesk-internal/oplog/testing/oplog_peer.h"

namespace vesk_internal {
namespace {

using testing::OpLogPeer;
using vesk_common::VeskValue;

// A text as entities, one string each: a character, or a style start
// (\x01) or end (\x02).
using Entities = std::vector<std::string>;

void push_chars(Entities& out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t w = 1;
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0xF0) {
      w = 4;
    } else if (b >= 0xE0) {
      w = 3;
    } else if (b >= 0xC0) {
      w = 2;
    }
    out.emplace_back(bytes.substr(i, w));
    i += w;
  }
}

Entities entities(const RichtextTracker& t) {
  Entities out;
  for (const FugueSpan& s : t.tracker.rope().spans()) {
    if (!s.status.is_activated()) continue;
    const RichtextChunk::Value v = s.content.value();
    if (const auto* r = std::get_if<RichtextChunk::Text>(&v)) {
      t.texts.for_each_slice(r->start, r->end, [&](const BytesSlice& b, std::uint32_t) {
        push_chars(out, b.as_str());
      });
    } else if (const auto* a = std::get_if<RichtextChunk::StyleAnchor>(&v)) {
      out.emplace_back(a->anchor_type == AnchorType::Start ? "\x01" : "\x02");
    }
  }
  return out;
}

Entities at(RichtextTracker& t, const VersionVector& v) {
  t.tracker._checkout(v, false);
  return entities(t);
}

// The text at `to`, from the text at `from` and the tracker's edit script.
Entities through_diff(RichtextTracker& t, const OpLog& log, ContainerIdx text,
                      const VersionVector& from, const VersionVector& to) {
  const Entities before = at(t, from);
  t.tracker._checkout(to, true);
  auto script = t.tracker.rope().get_diff();
  EXPECT_TRUE(script);
  RichtextRawDiff delta;
  for (const CrdtRopeDelta& item : *script) EXPECT_TRUE(t.push_delta_item(delta, text, log, item));
  Entities out;
  std::size_t i = 0;
  auto keep = [&](std::size_t n) {
    for (std::size_t k = 0; k < n && i < before.size(); ++k) out.push_back(before[i++]);
  };
  for (const auto& item : delta.items()) {
    if (const auto* r = item.as_retain()) {
      keep(r->len);
      continue;
    }
    const auto& rep = *item.as_replace();
    if (const TextChunk* c = rep.value.as_text()) {
      push_chars(out, c->as_str());
    } else if (const StyleAnchor* a = rep.value.as_style()) {
      out.emplace_back(a->anchor_type == AnchorType::Start ? "\x01" : "\x02");
    }
    i += rep.delete_;
  }
  keep(before.size());
  return out;
}

// One random text edit of `p` at its current version.
void edit(OpLogPeer& p, support::Xoshiro256PlusPlus& rng) {
  auto view = build_full_crdt_tracker(p.text, p.log, p.log.vv());
  ASSERT_TRUE(view) << view.error().message();
  const Entities now = at(*view, p.log.vv());
  const auto n = static_cast<std::uint32_t>(now.size());
  const std::uint32_t kind = rng.next_u32() % 5;
  const auto is_anchor = [&](std::uint32_t i) { return now[i] == "\x01" || now[i] == "\x02"; };
  const std::uint32_t pos = n > 0 ? rng.next_u32() % n : 0;
  if (n > 0 && kind <= 1 && !is_anchor(pos)) {
    const auto real = view->tracker.rope().active_real_span_at(pos);
    // Text only, in one run of ids, as an edit's delete names: edits never
    // remove style anchors (the import refuses a delete of a style start),
    // and past the span the ids would name other ops.
    std::uint32_t len = 1 + rng.next_u32() % std::min<std::uint32_t>(
                                {3u, n - pos, static_cast<std::uint32_t>(real->second)});
    for (std::uint32_t k = 1; k < len; ++k)
      if (is_anchor(pos + k)) len = k;
    const ID first = real->first;
    const DeleteSpan span = kind == 0 ? DeleteSpan{pos, len}
                                      : DeleteSpan{pos + len - 1, -static_cast<std::int64_t>(len)};
    p.commit({{p.text, ListOp{DeleteSpanWithId{first, span}}}});
  } else if (n > 1 && kind == 2) {
    const std::uint32_t start = rng.next_u32() % (n - 1);
    const std::uint32_t end = start + 1 + rng.next_u32() % (n - start - 1);
    p.commit({{p.text, ListOp{StyleStart{start, end, "b", VeskValue::Bool(true), 4}}},
              {p.text, ListOp{StyleEnd{}}}});
  } else {
    std::string s(1 + rng.next_u32() % 4, static_cast<char>('a' + rng.next_u32() % 26));
    if (rng.next_u32() % 4 == 0) s += "ü";
    const auto chars = static_cast<std::uint32_t>(s.ends_with("ü") ? s.size() - 1 : s.size());
    p.commit({{p.text, ListOp{RawListInsertText{s, chars, rng.next_u32() % (n + 1)}}}});
  }
}

TEST(TrackerRebuild, FedOpByOpOrRebuiltTheTrackersAgree) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    auto rng = support::Xoshiro256PlusPlus::seed_from_u64(seed);
    std::vector<std::unique_ptr<OpLogPeer>> peers;
    for (PeerID id : {PeerID{11}, PeerID{22}, PeerID{33}})
      peers.push_back(std::make_unique<OpLogPeer>(id));
    for (int step = 0; step < 30; ++step) {
      OpLogPeer& p = *peers[rng.next_u32() % peers.size()];
      edit(p, rng);
      ASSERT_FALSE(HasFatalFailure());
      if (rng.next_u32() % 3 == 0) {
        OpLogPeer& q = *peers[rng.next_u32() % peers.size()];
        if (&q != &p) {
          auto r = q.import(p.export_from(q.log.vv()));
          ASSERT_TRUE(r) << r.error().message();
        }
      }
    }
    // An observer receives the peers' histories one after another and
    // feeds each arrival into its tracker.
    OpLogPeer observer(99);
    RichtextTracker fed;
    std::vector<VersionVector> versions{{}};
    for (auto& p : peers) {
      const VersionVector before = observer.log.vv();
      auto imported = observer.import(p->export_from(before));
      ASSERT_TRUE(imported) << imported.error().message();
      auto r = replay_container_ops(observer.log, observer.text, before, observer.log.vv(),
                                    [&](const VersionVector& v, const RichOp& op) {
                                      fed.tracker._checkout(v, false);
                                      return fed.apply_op(observer.log, op);
                                    });
      ASSERT_TRUE(r) << r.error().message();
      versions.push_back(observer.log.vv());
      versions.push_back(p->log.vv());
    }
    auto rebuilt = build_full_crdt_tracker(observer.text, observer.log, observer.log.vv());
    ASSERT_TRUE(rebuilt);
    for (const VersionVector& v : versions) {
      EXPECT_EQ(at(fed, v), at(*rebuilt, v)) << "seed " << seed;
    }
    for (std::size_t i = 0; i < versions.size(); ++i) {
      const VersionVector& a = versions[i];
      const VersionVector& b = versions[(i * 5 + 3) % versions.size()];
      EXPECT_EQ(through_diff(fed, observer.log, observer.text, a, b), at(*rebuilt, b));
      EXPECT_EQ(through_diff(*rebuilt, observer.log, observer.text, b, a), at(fed, a));
    }
  }
}

TEST(TrackerRebuild, ListsRebuildAsTheyWereFed) {
  OpLogPeer p(7);
  p.commit({{p.list,
             ListOp{RawListInsert{{VeskValue::I64(1), VeskValue::I64(2), VeskValue::I64(3)}, 0}}}});
  p.commit({{p.list, ListOp{RawListInsert{{VeskValue::I64(4)}, 1}}}});
  // [1, 4, 2, 3]: a backward delete of the 2 and the 3 (ids 1 and 2).
  p.commit({{p.list, ListOp{DeleteSpanWithId{{7, 1}, {3, -2}}}}});
  auto t = build_full_tracker(p.list, p.log, p.log.vv());
  ASSERT_TRUE(t);
  std::vector<std::int64_t> values;
  for (const FugueSpan& s : t->tracker.rope().spans()) {
    if (!s.status.is_activated()) continue;
    const RichtextChunk::Value v = s.content.value();
    if (const auto* r = std::get_if<RichtextChunk::Text>(&v))
      t->values.for_each_slice(r->start, r->end, [&](const ValueSlice& slice, std::uint32_t) {
        slice.for_each([&](const VeskValue& x) { values.push_back(*x.as_i64()); });
      });
  }
  EXPECT_EQ(values, (std::vector<std::int64_t>{1, 4}));

  // Moves of a movable list need their sources, which only the history
  // cache knows.
  p.commit({{p.mlist, ListOp{RawListInsert{{VeskValue::I64(1), VeskValue::I64(2)}, 0}}}});
  auto plain = rebuild_full_tracker(p.mlist, p.log, p.log.vv());
  ASSERT_TRUE(plain) << plain.error().message();
  p.commit({{p.mlist, ListOp{ListMove{0, {6, 7}, 1}}}});
  auto moved = rebuild_full_tracker(p.mlist, p.log, p.log.vv());
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().message().find("history cache"), std::string::npos);
}

TEST(TrackerRebuild, DamagedHistoryIsAnError) {
  OpLogPeer a(1), b(2);
  a.commit({{a.text, ListOp{RawListInsertText{"hello", 5, 0}}}});
  ASSERT_TRUE(b.import(a.export_from({})));
  b.commit({{b.text, ListOp{RawListInsertText{"!", 1, 5}}}});
  auto image = b.log.change_store().encode_all(b.log.vv(), b.log.frontiers());
  ASSERT_TRUE(image);
  OpLogPeer lazy(3);
  ASSERT_TRUE(lazy.log.decode_change_store(*image));
  // A's block holds no head, so it is still bytes: break its ops.
  const auto key = block_key({1, 0});
  auto good = lazy.log.change_store().kv()->store->get(key);
  ASSERT_TRUE(good && *good);
  auto block = EncodedBlock::deserialize((*good)->span());
  ASSERT_TRUE(block);
  block->values = {};
  block->ops = {};
  lazy.log.change_store().kv()->store->set(key, support::SharedBytes::copy_of(block->serialize()));

  auto t = build_full_crdt_tracker(lazy.text, lazy.log, lazy.log.vv());
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("cannot parse change block 0@1"), std::string::npos)
      << t.error().message();

  // Placeholder content named by a delete whose text lies in that block.
  RichtextTracker named;
  ASSERT_TRUE(named.tracker.delete_({2, 0}, {1, 0}, 0, 5, false));
  named.tracker._checkout({}, true);
  auto script = named.tracker.rope().get_diff();
  ASSERT_TRUE(script);
  RichtextRawDiff delta;
  bool failed = false;
  for (const CrdtRopeDelta& item : *script) {
    auto r = named.push_delta_item(delta, lazy.text, lazy.log, item);
    failed = failed || !r;
  }
  EXPECT_TRUE(failed);
}

// The ids of the live elements of a tracker in order, anchors included.
std::vector<ID> live_ids(const Tracker& t) {
  std::vector<ID> out;
  for (const FugueSpan& s : t.rope().spans()) {
    if (!s.status.is_activated()) continue;
    for (std::size_t k = 0; k < s.rle_len(); ++k) out.push_back(s.real_id_at(k));
  }
  return out;
}

TEST(TrackerRebuild, SeedingFromAShallowRootKeepsItsOrderAndIds) {
  auto text = [](const char* s, PeerID peer, Counter c) {
    return RichtextStateChunk(
        TextChunk(BytesSlice::from_text(s), {peer, static_cast<Lamport>(c), c}));
  };
  const auto bold = std::make_shared<const StyleOp>(
      StyleOp{9, 2, 0, "b", VeskValue::Bool(true), TextStyleInfoFlag{4}});
  // "h[ell]o" by peer 1 with peer 2's style, then "world" by peer 3.
  std::vector<RichtextStateChunk> chunks{
      text("h", 1, 0),   RichtextStateChunk::style(bold, AnchorType::Start),
      text("ell", 1, 1), RichtextStateChunk::style(bold, AnchorType::End),
      text("o", 1, 4),   text("world", 3, 0)};
  RichtextTracker t;
  t.seed_from_chunks(chunks, VersionVector{{1, 5}, {2, 2}, {3, 5}});
  std::vector<ID> want{{1, 0}, {2, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 1}, {1, 4}};
  for (Counter c = 0; c < 5; ++c) want.push_back({3, c});
  EXPECT_EQ(live_ids(t.tracker), want);
  ASSERT_EQ(t.styles.size(), 1u);
  EXPECT_EQ(t.styles[0].second, 4u);  // the end anchor follows four entities
  EXPECT_EQ(t.tracker.recorded_vv(), (VersionVector{{1, 5}, {2, 2}, {3, 5}}));

  // Ids the root holds twice are seeded once.
  chunks.push_back(text("hello", 1, 0));
  RichtextTracker twice;
  twice.seed_from_chunks(chunks, VersionVector{{1, 5}, {2, 2}, {3, 5}});
  auto ids = live_ids(twice.tracker);
  std::sort(ids.begin(), ids.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  chunks.pop_back();

  // Below the root: only what the version holds.
  RichtextTracker below;
  below.seed_from_chunks(chunks, VersionVector{{1, 3}, {2, 1}});
  EXPECT_EQ(live_ids(below.tracker), (std::vector<ID>{{1, 0}, {2, 0}, {1, 1}, {1, 2}}));
}

TEST(TrackerStores, ValuesAndTextsKeepTheirRanges) {
  TrackerValues values;
  EXPECT_EQ(values.push(ValueSlice::make({})), (IndexRange{0, 0}));
  EXPECT_EQ(values.slice_count(), 0u);
  auto list = std::make_shared<ValueSlice::List>(
      ValueSlice::List{VeskValue::I64(0), VeskValue::I64(1), VeskValue::I64(2), VeskValue::I64(3)});
  EXPECT_EQ(values.push(ValueSlice::range(list, 0, 2)), (IndexRange{0, 2}));
  EXPECT_EQ(values.push(ValueSlice::range(list, 2, 4)), (IndexRange{2, 4}));
  EXPECT_EQ(values.slice_count(), 1u);
  std::vector<std::pair<std::size_t, std::uint32_t>> seen;
  values.for_each_slice(
      1, 3, [&](const ValueSlice& s, std::uint32_t off) { seen.emplace_back(s.len(), off); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::uint32_t>>{{2, 0}}));

  TrackerTexts texts;
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "é";
  const BytesSlice w = BytesSlice::from_text(wide);
  EXPECT_EQ(texts.push(w, 300), (IndexRange{0, 300}));
  EXPECT_EQ(texts.piece_count(), 3u);
  const BytesSlice ascii = BytesSlice::from_text(std::string(600, 'a'));
  EXPECT_EQ(texts.push(ascii, 600), (IndexRange{300, 900}));
  EXPECT_EQ(texts.piece_count(), 4u);
  EXPECT_EQ(texts.push_from(ascii, 600, 600), (IndexRange{900, 900}));
  int calls = 0;
  std::string got;
  texts.for_each_slice(100, 200, [&](const BytesSlice& b, std::uint32_t off) {
    ++calls;
    EXPECT_EQ(off, 0u);
    got += b.as_str();
  });
  EXPECT_EQ(calls, 1);  // two pieces of one buffer, joined
  EXPECT_EQ(got.size(), 200u);
  EXPECT_EQ(texts.push_from(w, 300, 299), (IndexRange{900, 901}));
}

}  // namespace
}  // namespace vesk_internal
