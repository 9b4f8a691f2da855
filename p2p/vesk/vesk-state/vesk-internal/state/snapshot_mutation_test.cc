// Damaged snapshots from peers never stop the program: seeded mutations of
// valid container snapshots of every kind are decoded, read and written
// again; each either fails with an error or gives a state that reads and
// writes back.
#include <gtest/gtest.h>

#include <random>

#include "vesk-internal/state/container_store.h"

namespace vesk_internal {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vesk_common::ContainerType;

// A null `fill` leaves the state as created, which is how the counter is tested.
struct Kind {
  ContainerType type;
  std::function<void(State&, SharedArena&, std::mt19937_64&, Counter&)> fill;
};

// Each round inserts two characters that take three bytes in UTF-8, so character and byte counts
// differ. Rounds 3, 7 and 11 also style characters 0 to 2, which exist by then: round 3 ends its
// insert with eight characters. The counter doubles as the Lamport, so ids stay unique across both
// peers.
void fill_text(State& s, SharedArena& arena, std::mt19937_64& rng, Counter& c) {
  for (int i = 0; i < 12; ++i) {
    const std::size_t len = s.as_richtext()->len_unicode();
    Op op = arena.inner_convert_op(
        ListOp{RawListInsertText{"xé", 2, static_cast<std::uint32_t>(rng() % (len + 1))}}, c,
        s.idx());
    (void)s.apply_local_op(RawOp{{1 + rng() % 2, static_cast<Lamport>(c), c}, s.idx(), {}}, op);
    c += 2;
    if (i % 4 == 3) {
      Op mark{c, s.idx(),
              InnerContent(InnerListOp(StyleStart{0, 2, "bold", VeskValue::I64(i), 0x84}))};
      (void)s.apply_local_op(RawOp{{1, static_cast<Lamport>(c), c}, s.idx(), {}}, mark);
      ++c;
    }
  }
}

// Serves both list kinds. The insert index of a movable list counts invisible slots as well, hence
// the different length.
void fill_list(State& s, SharedArena& arena, std::mt19937_64& rng, Counter& c) {
  for (int i = 0; i < 12; ++i) {
    const std::size_t len = s.kind() == State::Kind::List ? s.as_list()->len()
                                                          : s.as_movable_list()->include_dead_len();
    Op op = arena.inner_convert_op(
        ListOp{RawListInsert{{VeskValue::I64(i), VeskValue::String("v")}, rng() % (len + 1)}}, c,
        s.idx());
    (void)s.apply_local_op(RawOp{{1 + rng() % 2, static_cast<Lamport>(c), c}, s.idx(), {}}, op);
    c += 2;
  }
}

void fill_map(State& s, SharedArena&, std::mt19937_64& rng, Counter& c) {
  // Twelve sets over the eight keys a to h must overwrite some of them, and on average one in
  // three carries no value.
  for (int i = 0; i < 12; ++i) {
    std::optional<VeskValue> v;
    if (rng() % 3) v = VeskValue::I64(i);
    Op op{c, s.idx(),
          InnerContent(
              MapSet{InternalString(std::string(1, static_cast<char>('a' + rng() % 8))), v})};
    (void)s.apply_local_op(RawOp{{1 + rng() % 2, static_cast<Lamport>(c), c}, s.idx(), {}}, op);
    ++c;
  }
}

void fill_tree(State& s, SharedArena&, std::mt19937_64& rng, Counter& c) {
  std::vector<TreeID> made;
  for (int i = 0; i < 12; ++i) {
    std::optional<TreeID> parent;
    // Parents come only from nodes already created, so no create op names a missing one.
    if (!made.empty() && rng() % 2) parent = made[rng() % made.size()];
    const TreeID id{1, c};
    // The position is generated before the op is applied, because the op carries it.
    auto g = s.as_tree()->generate_position_at(id, tree_parent_of(parent), 0);
    Op op{c, s.idx(),
          InnerContent(std::make_shared<const TreeOp>(TreeOp::create(id, parent, g.position)))};
    (void)s.apply_local_op(RawOp{{1, static_cast<Lamport>(c), c}, s.idx(), {}}, op);
    made.push_back(id);
    ++c;
  }
}

// Makes one to three edits, each an inserted byte, a flipped bit, an overwritten byte or a cut. An
// overwrite can hit on the old value, so the result may equal the input.
Bytes mutate(Bytes b, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    const int kind = static_cast<int>(rng() % 4);
    // Emptiness is tested for each edit, as an earlier cut may have left no bytes and the other
    // branches take a remainder by the size.
    if (b.empty() || kind == 0) {
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(b.empty() ? 0 : rng() % b.size()),
               static_cast<std::uint8_t>(rng()));
    } else if (kind == 1) {
      b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    } else if (kind == 2) {
      b[rng() % b.size()] = static_cast<std::uint8_t>(rng() % 2 ? 0xFF : rng());
    } else {
      b.resize(rng() % b.size());
    }
  }
  return b;
}

TEST(SnapshotMutation, DamagedContainerBytesNeverStopTheProgram) {
  const std::vector<Kind> kinds{
      {ContainerType::Text, fill_text},        {ContainerType::List, fill_list},
      {ContainerType::MovableList, fill_list}, {ContainerType::Map, fill_map},
      {ContainerType::Tree, fill_tree},        {ContainerType::Counter, nullptr}};
  // One generator with a fixed seed feeds both the fills and the mutations, so failures repeat; a
  // change to one fill also shifts the mutations that follow it.
  std::mt19937_64 rng(99);
  std::size_t refused = 0;
  std::size_t accepted = 0;
  for (const Kind& k : kinds) {
    SharedArena arena;
    Configure conf;
    const ContainerIdx idx = arena.register_container(ContainerID::new_root("c", k.type));
    State s = create_state_(idx, conf.text_style_config(), 1);
    Counter c = 0;
    if (k.fill) k.fill(s, arena, rng, c);
    ContainerWrapper w = ContainerWrapper::new_(std::move(s), arena);
    const SharedBytes good = w.encode();
    for (int i = 0; i < 1500; ++i) {
      const Bytes bad = mutate(Bytes(good.begin(), good.end()), rng);
      // The lazy reads get a wrapper of their own, so the full decode further down starts from
      // untouched bytes and not from whatever these reads left behind.
      auto lazy = ContainerWrapper::try_new_from_bytes(SharedBytes(Bytes(bad)));
      // The store refuses bytes whose header names another kind than their key.
      if (!lazy || !(lazy->kind() == k.type)) {
        ++refused;
        continue;
      }
      // The results of these reads are dropped, since an error is as acceptable as a value; the
      // point is that the calls return.
      const DecodeContext ctx{&conf, 1};
      (void)lazy->try_get_value(idx, ctx);
      if (k.type == ContainerType::Text) (void)lazy->text_unicode_len(idx, ctx);
      if (k.type == ContainerType::Map) (void)lazy->map_get(idx, ctx, "a");
      if (k.type == ContainerType::List) (void)lazy->list_get(idx, ctx, 1);
      // The same bytes have just passed this parse, so the result is used without another check.
      auto full = ContainerWrapper::try_new_from_bytes(SharedBytes(Bytes(bad)));
      if (auto r = full->decode_state(idx, ctx); !r) {
        ++refused;
        continue;
      }
      ++accepted;
      // Whatever decodes must also bear every later use: value, children, a new snapshot and the
      // whole state as a diff.
      State& st = *full->state();
      (void)st.get_value();
      (void)st.get_child_containers();
      Bytes again;
      st.encode_snapshot_fast(again);
      DiffApplyContext dctx{nullptr, &arena, DiffMode::Import};
      (void)st.to_diff(dctx);
    }
  }
  // Both outcomes have to occur, or the loop would have exercised only one of the two paths.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace vesk_internal
