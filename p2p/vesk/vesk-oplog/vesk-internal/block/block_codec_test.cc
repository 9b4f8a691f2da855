/*
 * Changes are encoded with encode_block and read back in stages: decode_block_range gives only the
 * ranges, decode_header the peers, counters and lamports, and parse_block the ops. The order is
 * fixed, because parse_block takes the decoded header, together with an arena in which it
 * registers the containers the bytes name. Some tests open a good block with
 * EncodedBlock::deserialize, change its fields and serialize it again, to get a block whose parts
 * disagree. Others feed randomly damaged bytes or capture the log output.
 */
#include "vesk-internal/block/block_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "vesk-internal/block/envelope.h"
#include "vesk-internal/block/testing/damage.h"
#include "vesk-internal/block/testing/every_kind.h"

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;
using vesk_common::VeskError;

const PeerID kPeer = testing::EveryKind::kPeer;

using Fixture = testing::EveryKind;

// The changes' text with the dependencies as sorted ids (the map form
// prints in its own order).
std::string changes_text(const std::vector<Change>& cs) {
  std::string out;
  for (const Change& c : cs) {
    Change copy = c;
    copy.deps = {};
    out += copy.debug();
    for (const ID& id : c.deps.sorted_ids()) out += fmt::format(" {}", id);
    out += "\n";
  }
  return out;
}

TEST(BlockCodec, RoundTripOfEveryOpKind) {
  Fixture f;
  const Bytes bytes = encode_block(f.changes, f.arena);

  auto range = decode_block_range(bytes);
  ASSERT_TRUE(range);
  const Counter end = f.changes.back().ctr_end();
  // The lamport end is the last change's lamport plus its length: the last change starts at 100
  // and covers two counters, so the range ends at 102.
  EXPECT_EQ(*range, (BlockRange{0, end, 5, 102}));

  auto header = decode_header(bytes);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ((*header)->n_changes, 3u);
  EXPECT_EQ((*header)->lamports, (std::vector<Lamport>{5, f.changes[1].lamport, 100}));
  // The block's peer, then peers of values and deletes, creators of normal
  // containers and dependency peers; the deleted-tree root is one of them.
  EXPECT_EQ((*header)->peers[0], kPeer);
  EXPECT_NE(std::find((*header)->peers.begin(), (*header)->peers.end(), 18446744073709551615ULL),
            (*header)->peers.end());
  // Peer 9 is the creator of the list 4@9. The table holds a peer once, however many places in the
  // block refer to it.
  EXPECT_EQ(std::count((*header)->peers.begin(), (*header)->peers.end(), PeerID{9}), 1);

  // Parsing into an empty arena shows that the bytes alone name every container; indexes of the
  // fixture's arena mean nothing here.
  SharedArena other;
  auto parsed = parse_block(bytes, *header, other);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // This has to stop the test on failure, since the code below indexes the three changes without
  // further checks.
  ASSERT_EQ(parsed->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*parsed)[i].id, f.changes[i].id);
    EXPECT_EQ((*parsed)[i].lamport, f.changes[i].lamport);
    EXPECT_EQ((*parsed)[i].deps, f.changes[i].deps);
    EXPECT_EQ((*parsed)[i].timestamp, f.changes[i].timestamp);
    EXPECT_EQ((*parsed)[i].atom_len(), f.changes[i].atom_len());
    EXPECT_EQ((*parsed)[i].ops.size(), f.changes[i].ops.size());
  }
  EXPECT_EQ(*(*parsed)[0].commit_msg, "first commit");
  // Encoding the parsed changes again gives the same sections (the header
  // may order a map of dependencies differently).
  const Bytes again = encode_block(*parsed, other);
  // Both envelopes are views into bytes and again, so those buffers must outlive them.
  auto e1 = EncodedBlock::deserialize(bytes), e2 = EncodedBlock::deserialize(again);
  // The sections are views, so they are copied into Bytes to be compared by content.
  auto same = [](ByteView a, ByteView b) { return Bytes(a.begin(), a.end()) == Bytes(b.begin(), b.end()); };
  EXPECT_TRUE(same(e1->change_meta, e2->change_meta));
  EXPECT_TRUE(same(e1->keys, e2->keys));
  EXPECT_TRUE(same(e1->positions, e2->positions));
  EXPECT_TRUE(same(e1->ops, e2->ops));
  EXPECT_TRUE(same(e1->delete_id_starts, e2->delete_id_starts));
  EXPECT_TRUE(same(e1->values, e2->values));
  EXPECT_TRUE(same(e1->cids, e2->cids));
  SharedArena third;
  auto reparsed = parse_block(again, *decode_header(again), third);
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(changes_text(*reparsed), changes_text(*parsed));

  const auto& ops = (*parsed)[1].ops;
  // Counters: 134217727 and -0.0 are integers, 134217728 and 1.5 doubles.
  std::vector<double> deltas;
  for (const Op& op : ops) {
    if (const auto* fu = op.content.as_future(); fu && fu->as_counter()) deltas.push_back(*fu->as_counter());
  }
  // The expected 0.0 matches a -0.0 as well, because == treats the two as equal. The value is
  // checked here, not its sign.
  EXPECT_EQ(deltas, (std::vector<double>{134217727.0, 134217728.0, 1.5, 0.0}));
  // The cast to unknown relies on the fixture putting its unknown op last in the second change.
  // Its prop and its value, kind and bytes, must come through unchanged.
  const auto* unknown = ops.back().content.as_future()->as_unknown();
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->prop, 12);
  EXPECT_EQ(*unknown->value, OwnedValue::Future(30, {9, 9}));
  const TreeOp* create = nullptr;
  const TreeOp* del = nullptr;
  for (const Op& op : ops) {
    // The conditional picks which pointer to assign. Any tree op that is not a create lands in
    // del, which is why its kind is checked separately below.
    if (const auto* t = op.content.as_tree()) (t->kind == TreeOp::Kind::Create ? create : del) = t;
  }
  ASSERT_TRUE(create && del);
  EXPECT_EQ(del->kind, TreeOp::Kind::Delete);
  // A created tree node takes the id of the op that creates it, so ops[5] has to be the fixture's
  // tree create.
  EXPECT_EQ(create->target, (TreeID{kPeer, ops[5].counter}));
  // The container value names the op that holds it.
  const auto* set = (*parsed)[2].ops[0].content.as_map();
  EXPECT_EQ(*set->value->as_container(), ContainerID::new_normal({kPeer, (*parsed)[2].id.counter}, ContainerType::Text));
  EXPECT_EQ(changes_text(*parsed).find("pending"), std::string::npos);
  // Parsing recorded the parents of the containers the ops create.
  auto child = other.id_to_idx(ContainerID::new_normal({kPeer, (*parsed)[2].id.counter}, ContainerType::Text));
  ASSERT_TRUE(child);
  // Container indexes belong to one arena, so both sides are looked up in other by container id.
  EXPECT_EQ(other.get_registered_parent(*child), ParentLink::of(*other.id_to_idx(ContainerID::new_root("map", ContainerType::Map))));
  // A tree node has a map container under the node's own id, and parsing the create op must
  // register it.
  auto tree_node = other.id_to_idx(ContainerID::new_normal({kPeer, ops[5].counter}, ContainerType::Map));
  ASSERT_TRUE(tree_node);
  auto list_child = other.id_to_idx(ContainerID::new_normal({kPeer, 18}, ContainerType::Map));
  ASSERT_TRUE(list_child);
  // The op at counter 18 inserts a map into the list 4@9, so that list becomes the map's parent.
  EXPECT_EQ(other.get_registered_parent(*list_child), ParentLink::of(*other.id_to_idx(ContainerID::new_normal({9, 4}, ContainerType::List))));
}

// A counter delta is stored as an integer (kind 3) if it is whole and small enough, otherwise as a
// double (kind 4). The switch lies at 2^27: 134217727 is 2^27 - 1 and still an integer, 134217728
// is a double. NaN and infinity have no integer form.
TEST(BlockCodec, CounterValueKinds) {
  SharedArena arena;
  auto n = arena.register_container(ContainerID::new_root("n", ContainerType::Counter));
  auto kinds_of = [&](double d) {
    Change c;
    c.id = {1, 0};
    c.push_op(arena.inner_convert_op(RawCounter{d}, 0, n));
    const Bytes bytes = encode_block(std::vector<Change>{c}, arena);
    auto env = EncodedBlock::deserialize(bytes);
    // No tree op and no delete: both tables are empty sections.
    EXPECT_TRUE(env->positions.empty());
    EXPECT_TRUE(env->delete_id_starts.empty());
    auto it = EncodedOpsIter::open(env->ops);
    // The outer dereference takes the result, the inner one the optional row. The change has one
    // op, so the first row is the one wanted.
    return (**it->next()).value_type;
  };
  EXPECT_EQ(kinds_of(134217727), 3);
  EXPECT_EQ(kinds_of(-134217727), 3);
  EXPECT_EQ(kinds_of(134217728), 4);
  EXPECT_EQ(kinds_of(1.5), 4);
  EXPECT_EQ(kinds_of(-0.0), 3);
  EXPECT_EQ(kinds_of(NAN), 4);
  EXPECT_EQ(kinds_of(INFINITY), 4);
}

// A change without ops is still a valid block: both lengths are 0 and the change itself reads
// back. A block without changes is not.
TEST(BlockCodec, EmptyChangeAndEmptySections) {
  SharedArena arena;
  Change c;
  c.id = {3, 0};
  c.lamport = 0;
  const Bytes bytes = encode_block(std::vector<Change>{c}, arena);
  auto env = EncodedBlock::deserialize(bytes);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->counter_len, 0u);
  EXPECT_EQ(env->lamport_len, 0u);
  EXPECT_TRUE(env->keys.empty());
  EXPECT_TRUE(env->positions.empty());
  EXPECT_TRUE(env->delete_id_starts.empty());
  EXPECT_TRUE(env->values.empty());
  auto it = EncodedOpsIter::open(env->ops);
  ASSERT_TRUE(it);
  // The end of the rows is a successful result holding no row, which differs from a failed read.
  EXPECT_FALSE(it->next()->has_value());
  auto h = decode_header(bytes);
  ASSERT_TRUE(h);
  auto parsed = parse_block(bytes, *h, arena);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE((*parsed)[0].ops.empty());
  // An empty list of changes breaks a precondition of the writer and ends the process; it is not
  // reported as an error value.
  EXPECT_DEATH(encode_block(std::vector<Change>{}, arena), "Empty block");
}

TEST(BlockCodec, PartialReaders) {
  // The lambda is generic because the readers return results of different types.
  auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  const std::string corrupt = VeskError::DecodeDataCorruptionError().message();
  // The last byte adds 8 << 28, which is 2^31. The number itself reads without error, but it is
  // one more than a signed 32-bit counter can hold.
  EXPECT_EQ(msg(decode_block_range(Bytes{0x80, 0x80, 0x80, 0x80, 0x08, 0, 0, 0})), corrupt);  // 2^31
  // The start 1 is complete; 0x80 then announces another byte that is not there, so the message
  // names the length.
  EXPECT_EQ(msg(decode_block_range(Bytes{1, 0x80})),
            "Decode error: (Failed to read counter length: failed to fill whole buffer)");
  EXPECT_EQ(msg(decode_block_range(Bytes{})), "Decode error: (Failed to read counter start: failed to fill whole buffer)");
  // Nine bytes carry 63 bits, so the 2 in the tenth byte sets bit 64, beyond even a 64-bit number.
  EXPECT_EQ(msg(decode_block_range(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})),
            "Decode error: (Failed to read counter start: The number being read is larger than can be represented)");
  // Keys are a length followed by that many bytes. Here the second key claims 3 bytes and only one
  // is left.
  EXPECT_EQ(msg(decode_keys(Bytes{1, 'a', 3, 'b'})), corrupt);
  // The length is right, but 0xFF cannot occur in UTF-8.
  EXPECT_EQ(msg(decode_keys(Bytes{1, 0xFF})), corrupt);
  auto keys = decode_keys(Bytes{1, 'a', 8, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
  ASSERT_TRUE(keys);
  EXPECT_EQ((*keys)[1].as_str(), "abcdefgh");
  EXPECT_EQ(msg(decode_header(Bytes{1, 2})), "Decode error: (Decode block error failed to fill whole buffer)");

  Fixture f;
  const Bytes bytes = encode_block(f.changes, f.arena);
  auto h = decode_cids(bytes);
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->cids.get());
  std::vector<ContainerID> expected;
  for (auto idx : {f.text, f.list, f.mlist, f.map, f.tree, f.counter, f.unknown}) expected.push_back(*f.arena.get_container_id(idx));
  // The order counts too, because rows refer to a container by its index in this table.
  EXPECT_EQ(*(*h)->cids.get(), expected);
}

TEST(BlockCodec, MoreRowsThanTheChangesCover) {
  SharedArena arena;
  auto m = arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  Change c;
  c.id = {1, 0};
  c.push_op(Op{0, m, MapSet{"a", VeskValue::I64(1)}});
  c.push_op(Op{1, m, MapSet{"b", VeskValue::I64(2)}});
  Bytes bytes = encode_block(std::vector<Change>{c}, arena);
  // Claim one counter fewer: the second row has no change to go to.
  auto env = EncodedBlock::deserialize(bytes);
  EncodedBlock shorter = *env;
  shorter.counter_len = 1;
  // Both lengths shrink together, so the ranges still describe one change of one counter. The
  // header then decodes, and the refusal has to come from parse_block when it meets the second
  // row.
  shorter.lamport_len = 1;
  const Bytes cut = shorter.serialize();
  auto h = decode_header(cut);
  ASSERT_TRUE(h);
  auto r = parse_block(cut, *h, arena);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(VeskError::Kind::DecodeDataCorruptionError));
}

TEST(BlockCodec, RunsOfRowsCannotClaimMoreOpsThanTheBytesHold) {
  // One style end, then the same row claimed n times in a few bytes of
  // runs: style ends take no value bytes.
  SharedArena arena;
  auto t = arena.register_container(ContainerID::new_root("t", ContainerType::Text));
  Change c;
  c.id = {1, 0};
  c.push_op(Op{0, t, InnerContent(InnerListOp(StyleEnd{}))});
  const Bytes one = encode_block(std::vector<Change>{c}, arena);
  auto env = EncodedBlock::deserialize(one);
  ASSERT_TRUE(env);
  auto rows = EncodedOpsIter::open(env->ops);
  ASSERT_TRUE(rows);
  const EncodedOp row = **rows->next();
  // Builds a block of n copies of the row. Equal rows collapse into runs, so the size hardly grows
  // with n. A block of one change stores no length in its header, so raising the two envelope
  // lengths is enough to make the header agree with the rows.
  auto claim = [&](std::uint32_t n) {
    const Bytes ops = encode_ops(std::vector<EncodedOp>(n, row));
    EncodedBlock b = *env;
    b.counter_len = b.lamport_len = n;
    b.ops = ops;
    const Bytes bytes = b.serialize();
    auto h = decode_header(bytes);
    // An ASSERT cannot be used here, as it returns void from a lambda that returns a value.
    EXPECT_TRUE(h);
    SharedArena fresh;
    return std::pair{bytes.size(), parse_block(bytes, *h, fresh)};
  };
  // A moderate run is legitimate and must still parse: the limit has to lie somewhere between
  // these 4096 rows and the million below.
  auto [small_size, small] = claim(4096);
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)[0].ops.size(), 4096u);
  auto [size, big] = claim(1'000'000);
  // Under 100 bytes stand for a million ops. Without a limit, a tiny input could make the reader
  // build all of them in memory.
  EXPECT_LT(size, 100u);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(VeskError::Kind::DecodeDataCorruptionError));
}

TEST(BlockCodec, AContainerCreatingItselfIsRefused) {
  // A map op at 0@7 in the map 0@7 whose value is the container it creates,
  // which by the value's rule is 0@7 again.
  SharedArena arena;
  const ContainerID self = ContainerID::new_normal({kPeer, 0}, ContainerType::Map);
  auto m = arena.register_container(self);
  Change c;
  c.id = {kPeer, 0};
  c.push_op(Op{0, m, MapSet{"k", VeskValue::Container(self)}});
  const Bytes bytes = encode_block(std::vector<Change>{c}, arena);
  auto h = decode_header(bytes);
  ASSERT_TRUE(h);
  SharedArena fresh;
  auto r = parse_block(bytes, *h, fresh);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Decode error: (Decode block error: created containers form a cycle of parents)");
  auto idx = fresh.id_to_idx(self);
  ASSERT_TRUE(idx);
  // The refused parse leaves the container registered but without a parent. A link to itself would
  // make any walk up the parents endless.
  EXPECT_EQ(fresh.get_registered_parent(*idx), ParentLink::unknown());
  EXPECT_EQ(fresh.get_depth(*idx), std::nullopt);
}

TEST(BlockCodec, ABlockOfNestedCreationsIsCheckedInLinearSteps) {
  // Op i sits in the map op i-1 created and creates the next one; the first
  // sits in a root, or in a map nothing says the parent of.
  constexpr Counter kOps = 4000;
  for (const bool rooted : {true, false}) {
    SharedArena arena;
    ContainerIdx in = rooted ? arena.register_container(ContainerID::new_root("r", ContainerType::Map))
                             : arena.register_container(ContainerID::new_normal({8, 0}, ContainerType::Map));
    Change c;
    c.id = {kPeer, 0};
    for (Counter i = 0; i < kOps; ++i) {
      const ContainerID next = ContainerID::new_normal({kPeer, i}, ContainerType::Map);
      // The value must be the id of the op itself, i@7, because the reader derives a created
      // container's id from its op and not from the value.
      c.push_op(Op{i, in, MapSet{"k", VeskValue::Container(next)}});
      in = arena.register_container(next);
    }
    const Bytes bytes = encode_block(std::vector<Change>{c}, arena);
    auto h = decode_header(bytes);
    ASSERT_TRUE(h);
    SharedArena fresh;
    auto r = parse_block(bytes, *h, fresh);
    ASSERT_TRUE(r) << r.error().message();
    std::size_t steps = 0;
    fresh.with_containers([&](const ArenaContainers& a) { steps = a.cycle_check_steps(); });
    // Walking from each op up to the top would take 1 + 2 + ... + 4000 steps, about 8 million. The
    // bound of 8000 allows two steps per op, with or without a known root.
    EXPECT_LE(steps, 2u * kOps) << rooted;
    if (rooted) {
      // The root counts as depth 1 and the map created by op i as depth i + 2, so the last one, i
      // = 3999, is at 4001.
      EXPECT_EQ(fresh.get_depth(*fresh.id_to_idx(ContainerID::new_normal({kPeer, kOps - 1}, ContainerType::Map))), kOps + 1);
    }
  }
}

TEST(BlockCodec, EmptyInsertsAreNotWritten) {
  // An op that covers no counter changes nothing, so the writer leaves it
  // out; the change keeps its counters.
  SharedArena arena;
  auto t = arena.register_container(ContainerID::new_root("t", ContainerType::Text));
  auto l = arena.register_container(ContainerID::new_root("l", ContainerType::List));
  Change lone;
  lone.id = {2, 0};
  lone.push_op(arena.inner_convert_op(ListOp{RawListInsertText{"", 0, 0}}, 0, t));
  Change mixed;
  mixed.id = {2, 0};
  mixed.lamport = 1;
  mixed.push_op(arena.inner_convert_op(ListOp{RawListInsert{{}, 0}}, 0, l));
  // This op starts at counter 0 like the one before it, since the empty insert used up no counter.
  mixed.push_op(arena.inner_convert_op(ListOp{RawListInsertText{"ab", 2, 0}}, 0, t));
  for (const Change& c : {lone, mixed}) {
    const Bytes bytes = encode_block(std::vector<Change>{c}, arena);
    auto h = decode_header(bytes);
    ASSERT_TRUE(h);
    auto r = parse_block(bytes, *h, arena);
    ASSERT_TRUE(r) << r.error().message();
    std::size_t kept = 0;
    // For lone this gives 0 ops and for mixed 1, the text "ab" with its two counters.
    for (const Op& op : c.ops) kept += op.atom_len() > 0;
    ASSERT_EQ((*r)[0].ops.size(), kept);
    EXPECT_EQ((*r)[0].atom_len(), c.atom_len());
  }
}

TEST(BlockCodec, DecodersSurviveMutatedBlocks) {
  Fixture f;
  const Bytes good = encode_block(f.changes, f.arena);
  // The fixed seed repeats the same sequence of random numbers on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(1620);
  int parsed = 0;
  for (int i = 0; i < 6000; ++i) {
    const Bytes m = testing::damaged(good, rng, 3);
    (void)decode_block_range(m);
    auto h = decode_header(m);
    // Refusing a damaged block is a correct outcome; for these the test only requires that the
    // readers return.
    if (!h) continue;
    (void)decode_cids(m, *h);
    SharedArena arena;
    auto r = parse_block(m, *h, arena);
    if (!r) continue;
    ++parsed;
    // Whatever was accepted is consistent with its header.
    ASSERT_EQ(r->size(), (*h)->n_changes);
    for (std::size_t k = 0; k < r->size(); ++k) {
      const Change& c = (*r)[k];
      EXPECT_EQ(c.id.counter, (*h)->counters[k]);
      if (!c.ops.empty()) {
        // The header's counters have one entry more than there are changes, so entry k + 1 is
        // where change k ends.
        EXPECT_EQ(c.ctr_end(), (*h)->counters[k + 1]);
      }
    }
  }
  // If no damaged block were accepted, the consistency checks in the loop would never have run.
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace vesk_internal

#include "support/log.h"

namespace vesk_internal {
namespace {

TEST(BlockCodec, DiagnosticEvents) {
  support::log::install("vesk_internal=info");
  Fixture f;
  ::testing::internal::CaptureStderr();
  const Bytes bytes = encode_block(f.changes, f.arena);
  const std::string out = ::testing::internal::GetCapturedStderr();
  // The log setup is shared by the process, so it is removed before the checks, where a failing
  // ASSERT could leave the test early.
  support::log::uninstall();
  EXPECT_NE(out.find("Diagnosing EncodedBlock:"), std::string::npos);
  auto env = EncodedBlock::deserialize(bytes);
  // The expected size is taken from the encoded block itself, so the check holds if the fixture
  // changes.
  EXPECT_NE(out.find(fmt::format("  values: {} bytes", env->values.size())), std::string::npos);
  EXPECT_NE(out.find("  delete_id_starts: "), std::string::npos);

  // A commit message that is not UTF-8 is an error event and corrupt data.
  Change bad = f.changes[0];
  bad.commit_msg = std::make_shared<const std::string>("\xFF\xFE");
  ValueRegister<PeerID> peers;
  // The block's own peer must be registered first, because entry 0 of the peer table is read as
  // the peer of the block.
  peers.register_value(bad.id.peer);
  auto sections = encode_changes(std::vector<Change>{bad}, peers);
  support::log::install("vesk_internal=error");
  ::testing::internal::CaptureStderr();
  // The section does not carry the number of changes, so the caller passes it. The writer stored
  // the bad message as it was; the check happens on reading.
  auto meta = decode_change_meta(sections.change_meta, 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  support::log::uninstall();
  ASSERT_FALSE(meta);
  EXPECT_TRUE(meta.error().is(VeskError::Kind::DecodeDataCorruptionError));
  EXPECT_NE(err.find("Invalid UTF8 String"), std::string::npos);
}

}  // namespace
}  // namespace vesk_internal
