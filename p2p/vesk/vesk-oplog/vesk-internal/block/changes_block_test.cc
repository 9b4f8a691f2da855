/*
 * Checks blocks made by a fixture that encodes a small chain of changes and loads it back. The
 * tests cover the ranges read from the header, the moves between content states, the joining of
 * graph nodes, op lookup by counter, and parsing a block from within an arena's parent lookup. A
 * change in the chain covers four counters and its Lamport times equal its counters, so change i
 * starts at 4 * i in both.
 */
#include <gtest/gtest.h>

#include "vesk-internal/block/block_codec.h"
#include "vesk-internal/block/changes_block.h"

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;
using vesk_common::VeskError;

struct Fixture {
  SharedArena arena;
  // The arena has to be declared before the two containers, because their initialisers register
  // them in it.
  ContainerIdx text = arena.register_container(ContainerID::new_root("t", ContainerType::Text));
  ContainerIdx map = arena.register_container(ContainerID::new_root("m", ContainerType::Map));

  // Changes of peer 1, each continuing the previous one's counters and
  // lamports; `other_dep_at` gives that change a dependency on peer 2 too.
  std::vector<Change> chain(int n, int other_dep_at = -1) {
    std::vector<Change> out;
    Counter c = 0;
    for (int i = 0; i < n; ++i) {
      Change ch;
      ch.id = {1, c};
      ch.lamport = static_cast<Lamport>(c);
      // Names the last id of the previous change, which is what lets the two join into one graph
      // node.
      if (i > 0) ch.deps = Frontiers(ID{1, c - 1});
      if (i == other_dep_at) ch.deps.push({2, 0});
      ch.timestamp = 100 * i;
      // Three text atoms at c and one map atom at c + 3 make up the four counters by which c
      // advances.
      ch.push_op(arena.inner_convert_op(ListOp{RawListInsertText{"abc", 3, static_cast<std::uint32_t>(c)}}, c, text));
      ch.push_op(Op{c + 3, map, MapSet{"k", VeskValue::I64(i)}});
      c += 4;
      out.push_back(std::move(ch));
    }
    return out;
  }

  // Goes through the encoder, so the result holds only bytes, like a block read from storage.
  std::shared_ptr<ChangesBlock> loaded(const std::vector<Change>& changes) {
    auto b = ChangesBlock::from_bytes(support::SharedBytes(encode_block(changes, arena)));
    EXPECT_TRUE(b);
    return std::make_shared<ChangesBlock>(std::move(*b));
  }
};

TEST(ChangesBlock, FromBytes) {
  Fixture f;
  const Bytes bytes = encode_block(f.chain(3), f.arena);
  auto b = ChangesBlock::from_bytes(support::SharedBytes::copy_of(bytes));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->flushed);
  EXPECT_EQ(b->estimated_size, bytes.size());
  EXPECT_FALSE(b->parsed_extent);
  // Three changes of four atoms end at 12.
  EXPECT_EQ(b->counter_range, (std::pair<Counter, Counter>{0, 12}));
  EXPECT_EQ(b->lamport_range, (std::pair<Lamport, Lamport>{0, 12}));
  EXPECT_EQ(b->content.state, ChangesBlockContent::State::Bytes);
  EXPECT_EQ(b->debug(),
            "ChangesBlock { peer: 1, counter_range: (0, 12), lamport_range: (0, 12), estimated_size: " +
                std::to_string(bytes.size()) + ", flushed: true, content: ChangesBlockContent::Bytes, parsed_extent: None }");
  // Malformed input has to come back as an error and not stop the program.
  EXPECT_FALSE(ChangesBlock::from_bytes(support::SharedBytes::copy_of(Bytes{1, 2, 3})));
}

TEST(ChangesBlock, ContentStates) {
  Fixture f;
  auto block = f.loaded(f.chain(3));
  // The second share forces ensure_changes to clone, so the two pointers name different blocks
  // afterwards.
  auto old = block;  // an older holder
  ASSERT_TRUE(ChangesBlock::ensure_changes(block, f.arena));
  EXPECT_EQ(block->content.state, ChangesBlockContent::State::Both);
  EXPECT_EQ(old->content.state, ChangesBlockContent::State::Bytes);  // copy-on-write
  ASSERT_TRUE(block->parsed_extent);
  EXPECT_EQ(*block->parsed_extent, f.arena.extent());

  // Kept so that later checks can tell the original buffer from a newly encoded one.
  const auto bytes_before = block->content.bytes->bytes();
  auto out = ChangesBlock::to_bytes(block, f.arena);
  EXPECT_TRUE(out.bytes().shares_with(bytes_before));
  EXPECT_EQ(block->content.state, ChangesBlockContent::State::Bytes);
  // The changes were dropped by to_bytes, so this parses the same bytes a second time.
  ASSERT_TRUE(ChangesBlock::ensure_changes(block, f.arena));
  EXPECT_EQ(block->content.changes->size(), 3u);

  auto changes = block->content.changes_mut(f.arena);
  ASSERT_TRUE(changes);
  EXPECT_EQ(block->content.state, ChangesBlockContent::State::Changes);
  (*changes)->pop_back();
  // The edit discarded the old bytes, so the block is encoded anew. Two changes of four atoms
  // remain, and the range ends at 8.
  auto re = ChangesBlock::to_bytes(block, f.arena);
  EXPECT_FALSE(re.bytes().shares_with(bytes_before));
  auto range = decode_block_range(re.bytes().span());
  ASSERT_TRUE(range);
  EXPECT_EQ(range->counter_end, 8);
}

TEST(ChangesBlock, DagNodesFromHeaderAndFromChanges) {
  Fixture f;
  auto joined = f.loaded(f.chain(4));
  auto nodes = joined->iter_dag_nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].len, 16u);
  EXPECT_EQ(nodes[0].cnt, 0);

  // Change 2, at counter 8, also depends on peer 2 and so opens a second node. Change 3 depends
  // only on change 2 and joins it, which gives two nodes of length 8.
  auto split = f.loaded(f.chain(4, 2));
  auto parts = split->iter_dag_nodes();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].len, 8u);
  EXPECT_EQ(parts[1].cnt, 8);
  EXPECT_EQ(parts[1].len, 8u);
  // After parsing, the nodes are built from the change list instead of the header, and both ways
  // must agree.
  ASSERT_TRUE(ChangesBlock::ensure_changes(split, f.arena));
  auto parsed_parts = split->iter_dag_nodes();
  ASSERT_EQ(parsed_parts.size(), 2u);
  EXPECT_EQ(parsed_parts[1].deps, parts[1].deps);
}

TEST(ChangesBlock, ChangeAndOpReferences) {
  Fixture f;
  auto block = f.loaded(f.chain(2));
  ASSERT_TRUE(ChangesBlock::ensure_changes(block, f.arena));
  BlockChangeRef ref(block, 1);
  EXPECT_EQ(ref->id, (ID{1, 4}));
  auto op = ref.get_op_with_counter(5);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->op_index, 0u);
  // The second change holds text at 4 to 6 and its map entry at 7.
  EXPECT_EQ(ref.get_op_with_counter(7)->op_index, 1u);
  EXPECT_FALSE(ref.get_op_with_counter(8));  // the change's end

  // Cuts the text op at counter 4 to its atoms 1 and 2, "bc", and leaves out the map op at 7,
  // since the end is exclusive.
  auto it = RichOp::new_iter_by_cnt_range(block, 1, 5, 7);
  auto first = it.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->start, 1u);
  EXPECT_EQ(first->end, 3u);
  // The Lamport time belongs to the whole op, so it stays 4 although the visible part starts one
  // atom later.
  EXPECT_EQ(first->lamport, 4u);
  EXPECT_EQ(first->sliced().content.as_list()->as<ListInsertText>()->slice.as_str(), "bc");
  EXPECT_FALSE(it.next());
  auto none = RichOp::new_iter_by_cnt_range(block, 1, 20, 30);
  EXPECT_FALSE(none.next());

  auto unparsed = f.loaded(f.chain(1));
  // The block was never parsed, so the constructor's check must end the program.
  EXPECT_DEATH(BlockChangeRef(unparsed, 0), "unparsed block");
}

}  // namespace
}  // namespace vesk_internal

namespace vesk_internal {
namespace {

TEST(ChangesBlock, CreatorResolverFindsParentsByParsing) {
  // A document whose history holds a map entry that creates a text.
  Fixture f;
  Change c;
  c.id = {5, 0};
  // A normal container's id is the id of the op that creates it, here the map entry at counter 0
  // of peer 5.
  auto created = ContainerID::new_normal({5, 0}, ContainerType::Text);
  c.push_op(Op{0, f.map, MapSet{"note", VeskValue::Container(created)}});
  auto block = std::make_shared<ChangesBlock>(
      *ChangesBlock::from_bytes(support::SharedBytes(encode_block(std::vector<Change>{c}, f.arena))));

  // A fresh arena that knows the text only by id, with a resolver standing
  // in for the change store.
  SharedArena arena;
  int calls = 0;
  arena.set_creator_resolver([&](SharedArena a, ID id) -> std::uint8_t {
    ++calls;
    if (id.peer != 5) return 1;
    // A separate share makes ensure_changes clone, so the outer block stays unparsed. The parsed
    // copy goes away with this variable; what has to remain is what parsing recorded in the arena.
    auto local = block;
    return ChangesBlock::ensure_changes(local, a) ? 0 : 2;
  });
  auto text = arena.register_container(created);
  auto parent = arena.resolve_parent(text);
  ASSERT_EQ(parent.kind, ParentLink::Kind::Parent);
  EXPECT_EQ(arena.get_container_id(parent.parent), ContainerID::new_root("m", ContainerType::Map));
  // The root map counts as depth 1, so the text inside it is at depth 2.
  EXPECT_EQ(arena.get_depth(text), 2u);
  EXPECT_EQ(calls, 1);
  // Unknown history: the parent stays unknown.
  auto stranger = arena.register_container(ContainerID::new_normal({6, 0}, ContainerType::List));
  EXPECT_EQ(arena.resolve_parent(stranger), ParentLink::unknown());
}

}  // namespace
}  // namespace vesk_internal
