// fuzz-doc's container-state targets: a container's stored state of any
// kind (header and fast snapshot, through the container wrapper), and on
// their own the state value codec and the list and tree snapshots.
#include "fuzz/target.h"
#include "vesk-internal/state/container_wrapper.h"
#include "vesk-internal/state/list/list_state.h"
#include "vesk-internal/state/tree/tree_state.h"
#include "vesk-internal/state/value_codec.h"

namespace vesk_fuzz {

using namespace vesk_internal;
using vesk_common::ContainerID;
using vesk_common::ContainerType;
using vesk_common::VeskValue;
namespace value_decode = vesk_internal::state::value_decode;

namespace {

// Both sides of every round trip below are built with these same indexes and the same peer, so a
// difference between two states can only come from the bytes.
const ContainerIdx kList = ContainerIdx::from_index_and_type(1, ContainerType::List);
const ContainerIdx kTree = ContainerIdx::from_index_and_type(2, ContainerType::Tree);
constexpr vesk_common::PeerID kTreePeer = 7;

}  // namespace

// Gives two seeds, a bare null and a map that nests the other value kinds used here, including one
// child container id of each form, normal and root. The text holds a letter that takes two bytes
// in UTF-8, so its byte length and character count differ.
std::vector<Bytes> state_value_seeds() {
  std::vector<Bytes> out;
  const VeskValue values[] = {
      VeskValue::Null(),
      VeskValue::Map(
          {{"text", VeskValue::String("héllo")},
           {"list",
            VeskValue::List({VeskValue::I64(-3), VeskValue::Double(2.5), VeskValue::Bool(true)})},
           {"bytes", VeskValue::Binary({0, 1, 255})},
           {"child", VeskValue::Container(ContainerID::new_normal({4, 9}, ContainerType::Text))},
           {"root", VeskValue::Container(ContainerID::new_root("r", ContainerType::Map))}}),
  };
  for (const VeskValue& v : values) {
    Bytes b;
    value_decode::encode_value(v, b);
    out.push_back(std::move(b));
  }
  return out;
}

// Decodes, writes, decodes and writes again, then compares the two written forms. The input itself
// is not compared with the first writing, so an input that spells a value in another way is still
// accepted. Comparing bytes and not values also works for a double that is NaN, which never equals
// itself. What the decoder leaves of the input is not looked at.
Verdict run_state_value(ByteView input) {
  ByteView in = input;
  auto v = value_decode::decode_value_inner(in);
  if (!v) return Outcome::Refused;
  Bytes bytes;
  value_decode::encode_value(*v, bytes);
  ByteView again = bytes;
  auto back = value_decode::decode_value_inner(again);
  if (!back) return finding("a written state value is refused: " + back.error().message());
  Bytes twice;
  value_decode::encode_value(*back, twice);
  if (twice != bytes) return finding("a state value changed on its way back: " + v->debug());
  return Outcome::Accepted;
}

// Gives a list of twelve entries and an empty one. The ids run through three peers, with counters
// 0, 3, 6 up to 33 and each lamport one above its counter; entries 0, 4 and 8 are child maps, the
// rest integers.
std::vector<Bytes> list_snapshot_seeds() {
  ListState s(kList);
  for (int i = 0; i < 12; ++i) {
    const auto c = static_cast<vesk_common::Counter>(i * 3);
    VeskValue v = i % 4 == 0
                      ? VeskValue::Container(ContainerID::new_normal({2, c}, ContainerType::Map))
                      : VeskValue::I64(i);
    // Index i / 2 is never past the end, as the list holds i entries by then: entry 5 goes to
    // index 2 of five. Inserting in the middle also parts list order from id order: after three
    // inserts the counters read 3, 6, 0.
    s.insert(static_cast<std::size_t>(i / 2), std::move(v),
             IdFull{static_cast<vesk_common::PeerID>(i % 3),
                    static_cast<vesk_common::Lamport>(c + 1), c});
  }
  Bytes b;
  s.encode_snapshot_fast(b);
  Bytes empty;
  ListState(kList).encode_snapshot_fast(empty);
  return {b, empty};
}

// Reads in two stages: decode_collection yields a pair, and both halves go to ListState. A failure
// in either stage on the input is a refusal, but the same failure on bytes our own writer made is
// a finding.
Verdict run_list_snapshot(ByteView input) {
  auto value = value_decode::decode_collection(input, false);
  if (!value) return Outcome::Refused;
  auto s = ListState::decode_snapshot_fast(kList, value->first, value->second);
  if (!s) return Outcome::Refused;
  Bytes bytes;
  s->encode_snapshot_fast(bytes);
  auto again = value_decode::decode_collection(bytes, false);
  if (!again)
    return finding("a written list snapshot's values are refused: " + again.error().message());
  auto back = ListState::decode_snapshot_fast(kList, again->first, again->second);
  if (!back) return finding("a written list snapshot is refused: " + back.error().message());
  // The states are compared, not the bytes, so an input that encodes the same list differently
  // from our writer passes.
  if (!(*back == *s)) return finding("a list state changed on its way back");
  return Outcome::Accepted;
}

// Builds a small tree by two peers, deletes one leaf and adds an empty tree as a second seed. The
// order of calls matters: a parent is created before its children, and a sibling at index 1 after
// the one at index 0.
std::vector<Bytes> tree_snapshot_seeds() {
  TreeState t(kTree, kTreePeer);
  vesk_common::Lamport clock = 0;
  // The position is generated first because mov takes it. The clock is raised once for each node,
  // so the five creates get lamports 1 to 5 and the delete after them gets 6, with counter 3, the
  // next after peer 1's 0, 1 and 2.
  auto create = [&](TreeID id, std::optional<TreeID> parent, std::size_t index) {
    auto g = t.generate_position_at(id, tree_parent_of(parent), index);
    (void)t.mov(id, tree_parent_of(parent), IdFull{id.peer, ++clock, id.counter}, g.position, true);
  };
  create({1, 0}, std::nullopt, 0);
  create({1, 1}, TreeID{1, 0}, 0);
  create({2, 0}, TreeID{1, 0}, 1);
  create({2, 1}, TreeID{1, 1}, 0);
  create({1, 2}, std::nullopt, 1);
  (void)t.apply_local_op(TreeOp::remove({2, 1}), IdFull{1, ++clock, 3});
  Bytes b;
  t.encode_snapshot_fast(b);
  Bytes empty;
  TreeState(kTree, kTreePeer).encode_snapshot_fast(empty);
  return {b, empty};
}

// Unlike the list, a tree snapshot is decoded in one call from the whole input, with no collection
// of values read first.
Verdict run_tree_snapshot(ByteView input) {
  auto t = TreeState::decode_snapshot_fast(kTree, kTreePeer, input);
  if (!t) return Outcome::Refused;
  Bytes bytes;
  t->encode_snapshot_fast(bytes);
  auto back = TreeState::decode_snapshot_fast(kTree, kTreePeer, bytes);
  if (!back) return finding("a written tree snapshot is refused: " + back.error().message());
  if (!(*back == *t)) return finding("a tree state changed on its way back");
  return Outcome::Accepted;
}

namespace {

// A state of every kind, with a few entries where its kind takes local ops.
std::vector<State> every_kind_states(SharedArena& arena, const Configure& conf) {
  auto root = [&](const char* name, ContainerType type) {
    return arena.register_container(ContainerID::new_root(name, type));
  };
  std::vector<State> out;
  // Applies one operation as a local edit, which needs it in two forms: the raw content and the
  // form the arena converts it to.
  auto local = [&](State& s, ContainerIdx idx, RawOpContent content, IdFull id) {
    // This copy must be made before the content is moved into the conversion on the next line;
    // afterwards nothing usable would be left for the raw form.
    RawOpContent raw = content;
    const Op op = arena.inner_convert_op(std::move(content), id.counter, idx);
    (void)s.apply_local_op(RawOp{id, idx, std::move(raw)}, op);
  };
  const ContainerIdx map = root("map", ContainerType::Map);
  State m = MapState(map);
  // The ids are peer, lamport, counter. The child's container id {1, 1} names the peer and counter
  // of the very operation that sets it.
  local(m, map, MapSet{"k", VeskValue::String("v")}, {1, 1, 0});
  local(m, map,
        MapSet{"child", VeskValue::Container(ContainerID::new_normal({1, 1}, ContainerType::Text))},
        {1, 2, 1});
  // A set without a value, on a key that never had one, and by a second peer.
  local(m, map, MapSet{"gone", std::nullopt}, {2, 3, 0});
  out.push_back(std::move(m));
  const ContainerIdx text = root("text", ContainerType::Text);
  State t = state::RichtextState(text, conf.text_style_config());
  // The length 5 counts characters, not the 6 bytes of UTF-8. The insert starts at counter 2 and
  // lamport 4 and takes five of each, so the style start follows at counter 7 and lamport 9, and
  // its end directly after at 8 and 10.
  local(t, text, ListOp{RawListInsertText{"héllo", 5, 0}}, {1, 4, 2});
  local(t, text, ListOp{StyleStart{0, 3, "bold", VeskValue::Bool(true), 0}}, {1, 9, 7});
  local(t, text, ListOp{StyleEnd{}}, {1, 10, 8});
  out.push_back(std::move(t));
  const ContainerIdx moving = root("moving", ContainerType::MovableList);
  State ml = MovableListState(moving);
  local(ml, moving,
        ListOp{RawListInsert{{VeskValue::I64(1), VeskValue::I64(2), VeskValue::Null()}, 0}},
        {3, 1, 0});
  out.push_back(std::move(ml));
  const ContainerIdx counter = root("n", ContainerType::Counter);
  // The counter and the unknown state are built directly, without going through a local operation.
  out.push_back(State(CounterState{counter, 2.5}));
  out.push_back(State(UnknownState{root("later", ContainerType::Unknown(9))}));
  return out;
}

}  // namespace

std::vector<Bytes> container_state_seeds() {
  SharedArena arena;
  Configure conf;
  std::vector<Bytes> out;
  // The wrapper gets the arena in which the states' containers were registered, since their
  // indexes have a meaning only there.
  auto add = [&](State s) {
    const auto bytes = ContainerWrapper::new_(std::move(s), arena).encode();
    out.emplace_back(bytes.begin(), bytes.end());
  };
  for (State& s : every_kind_states(arena, conf)) add(std::move(s));
  // The list and tree snapshots of their own targets, behind a header.
  for (auto [kind, bodies] : {std::pair{ContainerType::List, list_snapshot_seeds()},
                              std::pair{ContainerType::Tree, tree_snapshot_seeds()}}) {
    for (const Bytes& body : bodies) {
      // Three bytes go in front of the snapshot body: the code of the container kind, then 1 and
      // 0.
      Bytes b{kind.to_code(), 1, 0};
      b.insert(b.end(), body.begin(), body.end());
      out.push_back(std::move(b));
    }
  }
  return out;
}

// Goes from the header to the value readers and then to the whole state, and only then writes and
// reads back. Results of the value readers are dropped: they may fail on malformed input, but must
// not abort.
Verdict run_container_state(ByteView input) {
  auto w = ContainerWrapper::try_new_from_bytes(support::SharedBytes::copy_of(input));
  if (!w) return Outcome::Refused;
  Configure conf;
  // The context points at conf, which therefore has to outlive each use of it.
  const DecodeContext ctx{&conf, kTreePeer};
  // The index takes its type from the header just read, so index and wrapper agree on the kind
  // whatever the input says.
  const ContainerIdx idx = ContainerIdx::from_index_and_type(0, w->kind());
  // The readers that decode only the value section, each asked of its
  // own kind.
  (void)w->try_get_value(idx, ctx);
  switch (w->kind().kind()) {
    case ContainerType::Kind::Map:
      (void)w->map_get(idx, ctx, "k");
      break;
    case ContainerType::Kind::List:
    case ContainerType::Kind::MovableList:
      (void)w->list_get(idx, ctx, 0);
      (void)w->list_len(idx, ctx);
      break;
    case ContainerType::Kind::Text:
      (void)w->text_utf16_len(idx, ctx);
      break;
    default:
      break;
  }
  // A readable header alone is not enough: an input whose body does not decode is refused here,
  // before anything is written.
  if (!w->decode_state(idx, ctx)) return Outcome::Refused;
  const auto bytes = w->encode();
  auto again = ContainerWrapper::try_new_from_bytes(bytes);
  if (!again)
    return finding("a written container state has no readable header: " + again.error().message());
  if (auto r = again->decode_state(idx, ctx); !r) {
    return finding("a written container state is refused: " + r.error().message());
  }
  // Compares the first writing with the second, not with the input, which may be encoded
  // differently.
  if (!(again->encode() == bytes)) return finding("a container state changed on its way back");
  return Outcome::Accepted;
}

}  // namespace vesk_fuzz
