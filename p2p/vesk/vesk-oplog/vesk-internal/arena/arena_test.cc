/*
 * Exercises the arena that gives containers and text compact handles: the packing of a handle,
 * registration, parent links and depths, rollback, and the conversion of ops into the arena's form
 * and back. Links are made by hand, by a mergeable container's name, or by resolvers asked when a
 * parent is missing. Depth is the length of the chain up to a root, which counts as 1, and an
 * unknown depth must not stick once the missing link is made. One test shares an arena between
 * threads, and the last sends an op through two arenas.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "vesk-common/mergeable.h"
#include "vesk-internal/arena/shared_arena.h"

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;

ContainerID normal(PeerID peer, Counter counter, ContainerType t = ContainerType::Map) {
  return ContainerID::new_normal({peer, counter}, t);
}

TEST(ContainerIdx, KindBitsAndTypes) {
  auto text5 = ContainerIdx::from_index_and_type(5, ContainerType::Text);
  EXPECT_EQ(text5.get_type(), ContainerType::Text);
  EXPECT_EQ(text5.to_index(), 5u);
  EXPECT_EQ(text5.debug(), "ContainerIdx(Text 5)");
  EXPECT_EQ(ContainerIdx::kind_bits(ContainerType::Counter), 5u);
  // 21 is 10101 in binary, and its low bits 101 are the 5 of Counter; the higher bit is what keeps
  // the two apart.
  EXPECT_EQ(ContainerIdx::kind_bits(ContainerType::Unknown(21)), 21u);
  EXPECT_EQ(ContainerIdx::from_index_and_type(1, ContainerType::Unknown(9)).get_type(), ContainerType::Unknown(9));
  // An unknown kind whose low bits would spell a known code stays unknown.
  EXPECT_TRUE(ContainerIdx::from_index_and_type(1, ContainerType::Unknown(21)).get_type().is_unknown());
  // Indexes use only the low 27 bits.
  EXPECT_EQ(ContainerIdx::from_raw((2U << 27) | 7).to_index(), 7u);
}

TEST(SharedArena, RegistersOnceAndPlainRootsHaveDepthOne) {
  SharedArena arena;
  auto root = ContainerID::new_root("notes", ContainerType::Map);
  auto a = arena.register_container(root);
  EXPECT_EQ(arena.register_container(root), a);
  // none means known to have no parent, which gives a root its depth of 1; unknown, the state of a
  // fresh normal container, gives no depth.
  EXPECT_EQ(arena.get_registered_parent(a), ParentLink::none());
  EXPECT_EQ(arena.get_depth(a), 1u);
  EXPECT_EQ(arena.get_container_id(a), root);
  EXPECT_EQ(arena.get_container_id(ContainerIdx::from_index_and_type(9, ContainerType::Map)), std::nullopt);
  EXPECT_EQ(arena.id_to_idx(normal(1, 1)), std::nullopt);
  EXPECT_EQ(arena.root_containers(), std::vector<ContainerIdx>{a});
}

TEST(SharedArena, MergeableRootsRegisterTheirAncestors) {
  SharedArena arena;
  auto map = normal(7, 3);
  auto mid = ContainerID::new_mergeable(map, "k", ContainerType::Map);
  auto inner = ContainerID::new_mergeable(mid, "j", ContainerType::Text);
  // Registering the innermost container is enough: its name spells out its parent, so mid and then
  // map are registered and linked with it.
  auto i = arena.register_container(inner);
  ASSERT_TRUE(arena.id_to_idx(mid));
  ASSERT_TRUE(arena.id_to_idx(map));
  const auto m = *arena.id_to_idx(mid);
  const auto n = *arena.id_to_idx(map);
  EXPECT_EQ(arena.get_registered_parent(i), ParentLink::of(m));
  EXPECT_EQ(arena.get_registered_parent(m), ParentLink::of(n));
  // The normal map's parent is not known yet.
  EXPECT_EQ(arena.get_depth(i), std::nullopt);
  auto root = arena.register_container(ContainerID::new_root("r", ContainerType::Map));
  // With this one link the chain is complete: root 1, map 2, mid 3, inner 4. The earlier missing
  // answer for inner must not have been cached.
  arena.set_parent(n, root);
  EXPECT_EQ(arena.get_depth(n), 2u);
  EXPECT_EQ(arena.get_depth(i), 4u);
  EXPECT_EQ(arena.get_depth(m), 3u);
  std::vector<ContainerIdx> seen;
  arena.with_ancestors(i, [&](ContainerIdx c) { seen.push_back(c); });
  EXPECT_EQ(seen, (std::vector<ContainerIdx>{i, m, n, root}));
}

TEST(SharedArena, InvalidMergeablePayloadIsAPlainRoot) {
  SharedArena arena;
  auto odd = ContainerID::root("\xF0\x9F\xA4\x9D:not-a-payload", ContainerType::Map);
  auto idx = arena.register_container(odd);
  EXPECT_EQ(arena.resolve_parent(idx), ParentLink::none());
  EXPECT_EQ(arena.get_depth(idx), 1u);
}

TEST(SharedArena, DepthOfAnOrphanIsUnknownAndNotCached) {
  SharedArena arena;
  auto c = arena.register_container(normal(1, 1));
  EXPECT_EQ(arena.get_depth(c), std::nullopt);
  EXPECT_EQ(arena.resolve_parent(c), ParentLink::unknown());
  // A child under a parent of unknown depth gets depth 0 (unknown).
  auto child = arena.register_container(normal(1, 2));
  arena.set_parent(child, c);
  EXPECT_EQ(arena.get_depth(child), std::nullopt);
}

TEST(SharedArena, ResolversAnswerMissingParents) {
  SharedArena arena;
  auto root_id = ContainerID::new_root("doc", ContainerType::Map);
  auto a_id = normal(1, 1), b_id = normal(1, 2);
  int parent_calls = 0;
  // Answers by id: b is in a and a is in doc. The test registers neither a nor doc, so working out
  // the depth of b has to register them on the way and store the links, giving 1 + 1 + 1 = 3.
  arena.set_parent_resolver([&](const ContainerID& id) -> std::optional<ContainerID> {
    ++parent_calls;
    if (id == b_id) return a_id;
    if (id == a_id) return root_id;
    return std::nullopt;
  });
  auto b = arena.register_container(b_id);
  EXPECT_EQ(arena.get_depth(b), 3u);
  EXPECT_GT(parent_calls, 0);
  auto a = *arena.id_to_idx(a_id);
  EXPECT_EQ(arena.get_registered_parent(b), ParentLink::of(a));

  // The creator resolver registers the link the way parsing a block would.
  SharedArena other;
  auto orphan = other.register_container(normal(5, 9));
  auto parent = other.register_container(ContainerID::new_root("p", ContainerType::List));
  std::vector<ID> asked;
  // The resolver gets the arena by value, yet its set_parent is seen through other, so a
  // SharedArena is a handle on shared state. It returns 0 after making the link; the later one
  // returns 1 and leaves the parent unknown.
  other.set_creator_resolver([&](SharedArena ar, ID id) -> std::uint8_t {
    asked.push_back(id);
    ar.set_parent(orphan, parent);
    return 0;
  });
  EXPECT_EQ(other.resolve_parent(orphan), ParentLink::of(parent));
  EXPECT_EQ(asked, (std::vector<ID>{{5, 9}}));
  auto lost = other.register_container(normal(6, 1));
  other.set_creator_resolver([](SharedArena, ID) -> std::uint8_t { return 1; });
  EXPECT_EQ(other.resolve_parent(lost), ParentLink::unknown());
  // With a creator resolver an unknown ancestor simply ends the walk.
  int visited = 0;
  other.with_ancestors(lost, [&](ContainerIdx) { ++visited; });
  EXPECT_EQ(visited, 1);
}

TEST(SharedArena, NoLinkClosesACycleAndCyclesNeverAbort) {
  SharedArena arena;
  auto root = arena.register_container(ContainerID::new_root("r", ContainerType::Map));
  auto a = arena.register_container(normal(1, 1));
  auto b = arena.register_container(normal(1, 2));
  ASSERT_TRUE(arena.set_parent(a, b));
  // a is already under b, so b under a would close a loop; the link is refused with false and b
  // keeps its unknown parent.
  EXPECT_FALSE(arena.set_parent(b, a));
  EXPECT_FALSE(arena.set_parent(b, b));
  EXPECT_EQ(arena.get_registered_parent(b), ParentLink::unknown());
  EXPECT_EQ(arena.get_depth(a), std::nullopt);
  // A container of known depth moved under its own descendant.
  ASSERT_TRUE(arena.set_parent(b, root));
  EXPECT_EQ(arena.get_depth(a), 3u);
  EXPECT_FALSE(arena.set_parent(b, a));
  EXPECT_EQ(arena.get_depth(a), 3u);

  // A stored state that makes two containers each other's parent: one of
  // them is left detached, and the walks end.
  SharedArena stored;
  auto x = stored.register_container(normal(2, 1));
  auto y = stored.register_container(normal(2, 2));
  stored.with_containers_mut([&](ArenaContainers& c) {
    // Each link is fine alone, and whichever is made second closes the loop. Exactly one must
    // survive, and since the chain then ends in a detached container, neither has a depth.
    const std::vector<std::pair<ContainerIdx, ContainerIdx>> links{{x, y}, {y, x}};
    c.set_parents_or_detach(links);
  });
  const bool x_known = stored.get_registered_parent(x).kind == ParentLink::Kind::Parent;
  const bool y_known = stored.get_registered_parent(y).kind == ParentLink::Kind::Parent;
  EXPECT_NE(x_known, y_known);
  EXPECT_EQ(stored.get_depth(x), std::nullopt);
  EXPECT_EQ(stored.get_depth(y), std::nullopt);

  // The state's resolver answering with a cycle: the answer is dropped.
  SharedArena resolved;
  auto p_id = normal(3, 1), q_id = normal(3, 2);
  // p is said to be in q and q in p. The link from p is kept and the one back is dropped, so the
  // walk sees p and q and ends as unknown.
  resolved.set_parent_resolver([&](const ContainerID& id) -> std::optional<ContainerID> {
    return id == p_id ? q_id : p_id;
  });
  auto p = resolved.register_container(p_id);
  EXPECT_EQ(resolved.get_depth(p), std::nullopt);
  int seen = 0;
  const AncestorWalkEnd end = resolved.walk_ancestors(p, [&](ContainerIdx, const ParentLink&) {
    ++seen;
    return true;
  });
  EXPECT_EQ(end, AncestorWalkEnd::Unknown);
  EXPECT_EQ(seen, 2);
}

TEST(SharedArenaDeath, UnregisteredParentsStop) {
  SharedArena lone;
  auto c = lone.register_container(normal(2, 1));
  // No resolver is set here, so a missing parent in this walk counts as a broken internal state
  // and stops the process; with a creator resolver the same walk just ends.
  EXPECT_DEATH(lone.with_ancestors(c, [](ContainerIdx) {}), "InternalError: Parent is not registered");
}

TEST(SharedArena, CycleCheckOfALongChainIsLinear) {
  // Each container created inside the one before it, in one batch, in
  // order and in reverse, then one link at a time under a container whose
  // parent nothing knows.
  constexpr int kChain = 3000;
  for (const bool reversed : {false, true}) {
    SharedArena arena;
    auto top = arena.register_container(normal(9, 0));
    std::vector<std::pair<ContainerIdx, ContainerIdx>> links;
    ContainerIdx prev = top;
    for (int i = 1; i <= kChain; ++i) {
      auto c = arena.register_container(normal(9, i));
      links.emplace_back(c, prev);
      prev = c;
    }
    if (reversed) std::reverse(links.begin(), links.end());
    ASSERT_TRUE(arena.try_set_parents(links));
    std::size_t steps = 0;
    arena.with_containers([&](const ArenaContainers& c) { steps = c.cycle_check_steps(); });
    // A walk to the top for each link would take 3,000 × 3,001 / 2, about 4.5 million steps; the
    // limit is 6,000, so the check has to reuse what it learned from earlier links in the batch.
    EXPECT_LE(steps, 2u * kChain) << reversed;
  }
  SharedArena arena;
  ContainerIdx prev = arena.register_container(normal(8, 0));
  for (int i = 1; i <= kChain; ++i) {
    auto c = arena.register_container(normal(8, i));
    // Here each call is a batch of its own, so nothing can be shared inside one; a new container
    // with nothing below it has to be cheap to attach however deep its parent is.
    ASSERT_TRUE(arena.try_set_parents(std::vector<std::pair<ContainerIdx, ContainerIdx>>{{c, prev}}));
    prev = c;
  }
  std::size_t steps = 0;
  arena.with_containers([&](const ArenaContainers& c) { steps = c.cycle_check_steps(); });
  EXPECT_LE(steps, 2u * kChain);
}

TEST(SharedArena, LinksThatCloseACycleAreRefusedAllOrNone) {
  SharedArena arena;
  auto root = arena.register_container(ContainerID::new_root("r", ContainerType::Map));
  auto a = arena.register_container(normal(1, 1));
  auto b = arena.register_container(normal(1, 2));
  auto c = arena.register_container(normal(1, 3));
  using Links = std::vector<std::pair<ContainerIdx, ContainerIdx>>;
  // A container naming itself as the child it creates.
  EXPECT_FALSE(arena.try_set_parents(Links{{a, a}}));
  EXPECT_EQ(arena.get_registered_parent(a), ParentLink::unknown());
  ASSERT_TRUE(arena.try_set_parents(Links{{a, root}, {b, a}}));
  // The second link would make b its own grandparent; the first, made in
  // the same call, is undone with it.
  EXPECT_FALSE(arena.try_set_parents(Links{{c, b}, {a, c}}));
  // After the refused batch c is loose again and a is back under root; the loop would have been a
  // in c, c in b, b in a.
  EXPECT_EQ(arena.get_registered_parent(c), ParentLink::unknown());
  EXPECT_EQ(arena.get_registered_parent(a), ParentLink::of(root));
  EXPECT_EQ(arena.get_depth(b), 3u);
  // Through a mergeable child's name: m's parent is c by its name.
  auto m =
      arena.register_container(ContainerID::new_mergeable(normal(1, 3), "k", ContainerType::Map));
  // m has its parent in its name, so c holds m without a link being set by hand, and c under m is
  // a loop. Under b instead, the depths are root 1, a 2, b 3, c 4, m 5.
  EXPECT_FALSE(arena.try_set_parents(Links{{c, m}}));
  ASSERT_TRUE(arena.try_set_parents(Links{{c, b}}));
  EXPECT_EQ(arena.get_depth(m), 5u);
}

TEST(SharedArena, RollbackKeepsHandlesAndDropsNewLinks) {
  SharedArena arena;
  auto root = arena.register_container(ContainerID::new_root("r", ContainerType::Map));
  auto old = arena.register_container(normal(1, 1));
  arena.set_parent(old, root);
  auto cp = arena.checkpoint_for_rollback();
  arena.alloc_str_with_slice("hello");
  auto x = arena.register_container(normal(2, 1));
  auto y = arena.register_container(normal(2, 2));
  arena.set_parent(x, old);
  arena.set_parent(y, x);
  const auto kept_slice = arena.text_slice(0, 5);
  arena.rollback(cp);
  EXPECT_EQ(arena.get_container_id(x), normal(2, 1));
  EXPECT_EQ(arena.id_to_idx(normal(2, 2)), y);
  EXPECT_EQ(arena.get_registered_parent(x), ParentLink::unknown());
  EXPECT_EQ(arena.get_registered_parent(y), ParentLink::unknown());
  EXPECT_EQ(arena.get_registered_parent(old), ParentLink::of(root));
  arena.with_containers([&](const ArenaContainers& c) {
    // A cached depth of 0 stands for unknown: after the rollback even root and old have none, and
    // get_depth below works it out again from the links.
    EXPECT_EQ(c.cached_depth(old), 0u);
    EXPECT_EQ(c.cached_depth(root), 0u);
  });
  EXPECT_EQ(arena.get_depth(old), 2u);
  // Four containers, root, old, x and y, and no text: the handles stay but the five bytes of hello
  // are gone.
  EXPECT_EQ(arena.extent(), (ArenaExtent{4, 0}));
  // A slice handed out before the rollback keeps its bytes.
  EXPECT_EQ(kept_slice.as_str(), "hello");

  // Without new containers the links made since the checkpoint stay.
  auto cp2 = arena.checkpoint_for_rollback();
  arena.set_parent(x, old);
  arena.rollback(cp2);
  EXPECT_EQ(arena.get_registered_parent(x), ParentLink::of(old));
}

TEST(StrArena, PiecesIndexAndRollback) {
  StrArena s;
  s.alloc("");
  EXPECT_TRUE(s.index().empty());
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "a\xC3\xA9\xF0\x9F\x98\x80";  // a, é, 😀: 7 bytes
  s.alloc(long_text);
  // Each repeat has 3 characters in 1 + 2 + 4 bytes, and the last of them takes two UTF-16 units,
  // so 100 repeats make 700 bytes, 300 characters and 400 units.
  EXPECT_EQ(s.utf8_len(), 700u);
  EXPECT_EQ(s.unicode_len(), 300u);
  EXPECT_EQ(s.utf16_len(), 400u);
  ASSERT_GE(s.index().size(), 2u);
  EXPECT_EQ(s.index()[0], (StrArena::Index{0, 0, 0}));
  for (std::size_t i = 1; i < s.index().size(); ++i) {
    const auto gap = s.index()[i].utf8 - s.index()[i - 1].utf8;
    EXPECT_GT(gap, 128u);
    EXPECT_LE(gap, 260u);
  }
  auto cp = s.rollback_point();
  auto before = s.slice(0, 7);
  s.alloc("tail text");
  s.rollback(cp);
  EXPECT_EQ(s.byte_len(), 700u);
  EXPECT_EQ(s.unicode_len(), 300u);
  EXPECT_EQ(before.as_str(), "a\xC3\xA9\xF0\x9F\x98\x80");
  s.rollback({});
  EXPECT_EQ(s.byte_len(), 0u);
  EXPECT_TRUE(s.index().empty());
}

TEST(SharedArena, ConvertsRawOps) {
  SharedArena arena;
  auto text_id = ContainerID::new_root("t", ContainerType::Text);
  auto op = arena.convert_single_op(text_id, 3, ListOp{RawListInsertText{"héllo", 5, 0}});
  EXPECT_EQ(op.counter, 3);
  EXPECT_EQ(op.container, *arena.id_to_idx(text_id));
  const auto* ins = op.content.as_list()->as<ListInsertText>();
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->slice.as_str(), "héllo");
  // The é takes two bytes, so the text has 6 bytes but 5 characters, and the length of the op
  // counts characters.
  EXPECT_EQ(ins->unicode_len, 5u);
  EXPECT_EQ(op.atom_len(), 5u);

  auto list = arena.register_container(ContainerID::new_root("l", ContainerType::List));
  auto values = arena.inner_convert_op(
      ListOp{RawListInsert{{VeskValue::I64(1), VeskValue::I64(2), VeskValue::I64(3)}, 4}}, 0, list);
  EXPECT_EQ(values.atom_len(), 3u);
  auto one = arena.inner_convert_op(ListOp{RawListInsert{{VeskValue::I64(1)}, 4}}, 0, list);
  EXPECT_TRUE(one.content.as_list()->as<ListInsert>()->slice.as_single());
  // Counter and unknown ops are converted with the handle of a list; no match between op and
  // container kind is demanded at this point.
  auto counter = arena.inner_convert_op(RawCounter{2.5}, 9, list);
  EXPECT_EQ(*counter.content.as_future()->as_counter(), 2.5);
  auto unknown = arena.inner_convert_op(RawUnknown{7, OwnedValue::I64(4)}, 9, list);
  EXPECT_EQ(unknown.content.as_future()->as_unknown()->prop, 7);
  EXPECT_EQ(*unknown.content.as_future()->as_unknown()->value, OwnedValue::I64(4));
}

TEST(SharedArena, ConcurrentRegistrationAgreesOnHandles) {
  SharedArena arena;
  std::vector<std::thread> threads;
  std::vector<std::vector<ContainerIdx>> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (Counter i = 0; i < 500; ++i) {
        got[t].push_back(arena.register_container(normal(1, i)));
        arena.alloc_str_with_slice("x");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < 4; ++t) EXPECT_EQ(got[t], got[0]);
  // The four threads register the same 500 ids, which count once, but each piece of text counts: 4
  // × 500 × 1 character = 2,000.
  EXPECT_EQ(arena.extent(), (ArenaExtent{500, 2000}));
}

}  // namespace
}  // namespace vesk_internal

#include "vesk-internal/arena/remote_op.h"

namespace vesk_internal {
namespace {

TEST(LocalOpToRemote, CarriesDataInline) {
  SharedArena arena;
  auto text_id = ContainerID::new_root("t", ContainerType::Text);
  auto op = arena.convert_single_op(text_id, 4, ListOp{RawListInsertText{"héllo", 5, 2}});
  // A remote op has no tie to this arena: the handle is turned back into the container's id and
  // the text travels in the op itself, which is what lets another arena take it in below.
  auto remote = local_op_to_remote(arena, op);
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0].counter, 4);
  EXPECT_EQ(remote[0].container, text_id);
  const auto& ins = std::get<RawListInsertText>(std::get<ListOp>(remote[0].content));
  EXPECT_EQ(ins.text, "héllo");
  EXPECT_EQ(ins.pos, 2u);

  // Back into another arena: the same op.
  SharedArena other;
  auto again = other.convert_single_op(remote[0].container, remote[0].counter, remote[0].content);
  EXPECT_EQ(again.content.as_list()->as<ListInsertText>()->slice.as_str(), "héllo");

  auto list = arena.register_container(ContainerID::new_root("l", ContainerType::List));
  auto values = arena.inner_convert_op(ListOp{RawListInsert{{VeskValue::I64(1), VeskValue::I64(2)}, 0}}, 0, list);
  auto rv = local_op_to_remote(arena, values);
  EXPECT_EQ(std::get<RawListInsert>(std::get<ListOp>(rv[0].content)).values.size(), 2u);

  // A text insert whose handle says List; the two cannot belong together, so the conversion treats
  // the pair as an impossible state and stops the process.
  Op text_in_list{0, list, InnerContent(InnerListOp(ListInsertText{BytesSlice::from_text("x"), 1, 0}))};
  EXPECT_DEATH(local_op_to_remote(arena, text_in_list), "internal error: entered unreachable code");
}

}  // namespace
}  // namespace vesk_internal
