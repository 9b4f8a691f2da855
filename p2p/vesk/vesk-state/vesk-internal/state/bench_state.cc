// Container states of every kind: local ops applied per second (random
// positions), then the state's fast snapshot written and read back, in MB/s
// of snapshot bytes. One figure a line.
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/state/state.h"
#include "vesk-internal/state/value_codec.h"

using namespace vesk_internal;
using vesk_common::ContainerType;

namespace {

// Runs f exactly once, so callers put their loops inside it. The steady clock is not affected by
// changes to the system time.
double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One instance serves all the kinds, so the counter keeps rising from one container to the next
// and no two ops share a counter. The fixed seed makes the random choices repeat from run to run.
struct Bench {
  SharedArena arena;
  Configure conf;
  Counter counter = 0;
  std::mt19937_64 rng{1};

  // A fresh state of the root container `name`.
  std::pair<ContainerIdx, State> root(std::string_view name, ContainerType kind) {
    const ContainerIdx idx = arena.register_container(ContainerID::new_root(name, kind));
    return {idx, create_state_(idx, conf.text_style_config(), 1)};
  }

  // Hands out the id of the next op and moves the counter past its atoms. The peer is 1, 2 or 3,
  // and the lamport equals the counter, so lamports are unique too. An Op that reads the counter
  // must be built before this call, or it would carry the number of the following op.
  RawOp raw(ContainerIdx idx, std::size_t atoms) {
    RawOp r{{1 + rng() % 3, static_cast<Lamport>(counter), counter}, idx, {}};
    counter += static_cast<Counter>(atoms);
    return r;
  }
};

// op_s is the elapsed time of all the ops in seconds, not a rate. The decoder is passed in because
// each kind of state reads its snapshot through a different call.
void report(const char* kind, std::size_t ops, double op_s, const State& s,
            const std::function<void(std::span<const std::uint8_t>)>& decode) {
  std::vector<std::uint8_t> bytes;
  int rounds = 0;
  const double enc = seconds([&] {
    for (; rounds < 5; ++rounds) {
      // Clearing leaves a single snapshot in the buffer for the decoder and for the size figure,
      // while the vector keeps its capacity for the next round.
      bytes.clear();
      s.encode_snapshot_fast(bytes);
    }
  });
  const double dec = seconds([&] {
    // rounds was left at 5 by the encode loop, so both directions handle the same amount of data.
    for (int i = 0; i < rounds; ++i) decode(bytes);
  });
  // A snapshot of 2,000,000 bytes over 5 rounds makes 10 MB; encoded in 0.5 s that prints 20.0
  // MB/s.
  const double mb = static_cast<double>(bytes.size()) * rounds / 1e6;
  std::printf("%s ops applied: %.0f ops/s\n", kind, static_cast<double>(ops) / op_s);
  std::printf("%s snapshot size: %zu bytes\n", kind, bytes.size());
  std::printf("%s snapshot encode: %.1f MB/s\n", kind, mb / enc);
  std::printf("%s snapshot decode: %.1f MB/s\n", kind, mb / dec);
}

// The fast-snapshot reader of a list, movable list or map state.
template <class S>
auto collection_decoder(ContainerIdx idx, bool is_map) {
  // The index and the flag are captured by value because the returned lambda outlives this call.
  // The results are used unchecked, as the bytes were just written by the same kind of state.
  return [idx, is_map](std::span<const std::uint8_t> bytes) {
    auto v = state::value_decode::decode_collection(bytes, is_map);
    (void)S::decode_snapshot_fast(idx, v->first, v->second);
  };
}

}  // namespace

int main() {
  Bench b;
  {
    auto [idx, s] = b.root("text", ContainerType::Text);
    const std::size_t n = 200'000;
    std::size_t len = 0;
    const double t = seconds([&] {
      for (std::size_t i = 0; i < n; ++i) {
        // One insert in 50 goes to a random place from 0 to len, the rest append. For i = 0 the
        // modulus is 1, so the first insert lands at 0.
        const auto pos = static_cast<std::uint32_t>(i % 50 == 0 ? b.rng() % (len + 1) : len);
        Op op = b.arena.inner_convert_op(ListOp{RawListInsertText{"ab", 2, pos}}, b.counter, idx);
        (void)s.apply_local_op(b.raw(idx, 2), op);
        len += 2;
        // The first mark comes after 1000 inserts, when the range 0 to 10 already exists. len, the
        // upper bound for positions, grows by 2 for a mark just as it does for an insert.
        if (i % 1000 == 999) {
          Op mark{
              b.counter, idx,
              InnerContent(InnerListOp(StyleStart{0, 10, "bold", VeskValue::Bool(true), 0x84}))};
          (void)s.apply_local_op(b.raw(idx, 1), mark);
          len += 2;
        }
      }
    });
    report("text", n, t, s, [&](std::span<const std::uint8_t> bytes) {
      auto v = state::RichtextState::decode_value(bytes);
      auto d = state::RichtextState::decode_snapshot_fast(idx, v->first, v->second,
                                                          b.conf.text_style_config());
      // This call is inside the timed decode, so work that the state leaves until its first
      // mutable access is counted as well.
      d->get_mut();
    });
  }
  {
    auto [idx, s] = b.root("list", ContainerType::List);
    const std::size_t n = 100'000;
    const double t = seconds([&] {
      for (std::size_t i = 0; i < n; ++i) {
        // Each op adds one element, so i elements exist at this point and the position ranges over
        // 0 to i, the end included.
        Op op = b.arena.inner_convert_op(
            ListOp{
                RawListInsert{{VeskValue::I64(static_cast<std::int64_t>(i))}, b.rng() % (i + 1)}},
            b.counter, idx);
        (void)s.apply_local_op(b.raw(idx, 1), op);
      }
    });
    report("list", n, t, s, collection_decoder<ListState>(idx, false));
  }
  {
    auto [idx, s] = b.root("ml", ContainerType::MovableList);
    const std::size_t n = 60'000;
    std::vector<IdLp> elems;
    const double t = seconds([&] {
      for (std::size_t i = 0; i < n; ++i) {
        // The length is asked of the state each time, since moves are mixed in and i no longer
        // tells it.
        const std::size_t len = s.as_movable_list()->include_dead_len();
        // Every fourth op is a move. Ops 0, 1 and 2 insert, so elems is not empty when op 3 picks
        // from it; the whole run makes 45,000 inserts and 15,000 moves.
        if (i % 4 == 3) {
          const IdLp e = elems[b.rng() % elems.size()];
          // Random inserts and moves shift elements about, so the source index is looked up from
          // the element's id right before the move. The unchecked lookups rely on nothing being
          // deleted in this run.
          const auto& el = s.as_movable_list()->elements().at(CompactIdLp(e.peer, e.lamport));
          const auto from =
              *s.as_movable_list()->get_list_item_index(el.pos, MovableListState::IndexKind::ForOp);
          Op op{b.counter, idx,
                InnerContent(InnerListOp(ListMove{static_cast<std::uint32_t>(from), e,
                                                  static_cast<std::uint32_t>(b.rng() % len)}))};
          (void)s.apply_local_op(b.raw(idx, 1), op);
        } else {
          // Here the id is drawn first because elems has to remember it. The counter has then
          // already advanced, so the op takes its counter from r.
          RawOp r = b.raw(idx, 1);
          Op op = b.arena.inner_convert_op(
              ListOp{RawListInsert{{VeskValue::I64(static_cast<std::int64_t>(i))},
                                   b.rng() % (len + 1)}},
              r.id.counter, idx);
          (void)s.apply_local_op(r, op);
          elems.push_back(r.id.idlp());
        }
      }
    });
    report("movable list", n, t, s, collection_decoder<MovableListState>(idx, false));
  }
  {
    auto [idx, s] = b.root("map", ContainerType::Map);
    const std::size_t n = 200'000;
    const double t = seconds([&] {
      for (std::size_t i = 0; i < n; ++i) {
        // 200,000 writes over 20,000 keys come to about ten a key, so the run is mostly
        // overwrites.
        Op op{b.counter, idx,
              InnerContent(MapSet{InternalString("key" + std::to_string(b.rng() % 20000)),
                                  VeskValue::I64(static_cast<std::int64_t>(i))})};
        (void)s.apply_local_op(b.raw(idx, 1), op);
      }
    });
    report("map", n, t, s, collection_decoder<MapState>(idx, true));
  }
  {
    auto [idx, s] = b.root("tree", ContainerType::Tree);
    const std::size_t n = 30'000;
    std::vector<TreeID> nodes;
    const double t = seconds([&] {
      for (std::size_t i = 0; i < n; ++i) {
        std::optional<TreeID> parent;
        // Testing for an empty list first avoids a modulo by zero. After that about three nodes in
        // four go under a random earlier node, and the others get no parent.
        if (!nodes.empty() && b.rng() % 4) parent = nodes[b.rng() % nodes.size()];
        // The counter is read before raw advances it, so every node gets an id of its own.
        const TreeID id{1, b.counter};
        const TreeParentId p = tree_parent_of(parent);
        // A parent without a child list counts as having 0 children, which leaves 0 as the only
        // index to choose below.
        const std::size_t kids =
            s.as_tree()->children_of(p) ? s.as_tree()->children_of(p)->len() : 0;
        auto g = s.as_tree()->generate_position_at(id, p, b.rng() % (kids + 1));
        FractionalIndex pos =
            g.kind == FractionalIndexGenResult::Kind::Ok ? g.position : g.rearrange[0].second;
        Op op{b.counter, idx,
              InnerContent(std::make_shared<const TreeOp>(TreeOp::create(id, parent, pos)))};
        (void)s.apply_local_op(b.raw(idx, 1), op);
        nodes.push_back(id);
      }
    });
    report("tree", n, t, s, [&](std::span<const std::uint8_t> bytes) {
      (void)TreeState::decode_snapshot_fast(idx, 1, bytes);
    });
  }
  {
    auto [idx, s] = b.root("n", ContainerType::Counter);
    const std::size_t n = 2'000'000;
    const double t = seconds([&] {
      for (std::size_t i = 0; i < n; ++i) {
        Op op{b.counter, idx, InnerContent(FutureInnerContent::Counter(1.5))};
        (void)s.apply_local_op(b.raw(idx, 1), op);
      }
    });
    std::printf("counter ops applied: %.0f ops/s\n", static_cast<double>(n) / t);
    // 2,000,000 additions of 1.5 should print 3000000.0. The value has an exact binary form, so no
    // rounding error builds up.
    std::printf("counter value: %.1f\n", *s.get_value().as_double());
  }
  return 0;
}
