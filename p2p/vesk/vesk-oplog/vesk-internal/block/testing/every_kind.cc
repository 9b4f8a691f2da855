/*
 * Builds three consecutive changes of one peer by passing raw ops through the arena, which turns
 * them into the ops the changes hold. One running counter spans all three changes, so ops must be
 * pushed in order and a change's id must be taken only after the previous change is complete.
 */
#include "vesk-internal/block/testing/every_kind.h"

namespace vesk_internal::testing {

using vesk_common::ContainerType;

EveryKind::EveryKind() {
  text = arena.register_container(ContainerID::new_root("text", ContainerType::Text));
  list = arena.register_container(ContainerID::new_normal({9, 4}, ContainerType::List));
  mlist = arena.register_container(ContainerID::new_root("ml", ContainerType::MovableList));
  map = arena.register_container(ContainerID::new_root("map", ContainerType::Map));
  tree = arena.register_container(ContainerID::new_root("tree", ContainerType::Tree));
  counter = arena.register_container(ContainerID::new_root("n", ContainerType::Counter));
  unknown = arena.register_container(ContainerID::new_root("future", ContainerType::Unknown(42)));

  Change a;
  a.id = {kPeer, 0};
  a.lamport = 5;
  a.timestamp = 1700000000;
  a.commit_msg = std::make_shared<const std::string>("first commit");
  Counter c = 0;
  // Converts the op at counter c, then moves c on by the op's atom length, so c is the counter of
  // the next op whenever push is not running.
  auto push = [&](Change& ch, RawOpContent raw, ContainerIdx idx) {
    Op op = arena.inner_convert_op(std::move(raw), c, idx);
    c += static_cast<Counter>(op.atom_len());
    ch.push_op(std::move(op));
  };
  push(a, ListOp{RawListInsertText{"héllo wörld", 11, 0}}, text);
  // The span's second number is negative here and positive in the list deletion below, so both
  // signs occur.
  push(a, ListOp{DeleteSpanWithId{{kPeer, 3}, {4, -2}}}, text);
  push(a, ListOp{StyleStart{0, 5, "bold", VeskValue::Bool(true), 4}}, text);
  push(a, ListOp{StyleEnd{}}, text);
  push(a,
       ListOp{
           RawListInsert{{VeskValue::I64(1), VeskValue::String("two"), VeskValue::Double(3.5)}, 0}},
       list);
  // c is read before push advances it, so the child container's id is that of the op inserting it.
  push(a,
       ListOp{RawListInsert{
           {VeskValue::Container(ContainerID::new_normal({kPeer, c}, ContainerType::Map))}, 3}},
       list);
  push(a, ListOp{DeleteSpanWithId{{9, 10}, {1, 2}}}, list);
  changes.push_back(std::move(a));

  Change b;
  b.id = {kPeer, c};
  // The first change covers counters 0 to c - 1 from lamport 5, so this is its exact end, the
  // lowest lamport that lamport_fits_after accepts.
  b.lamport = 5 + static_cast<Lamport>(c);
  // One dependency on the own peer's previous op and two on other peers, listed out of id order.
  b.deps = Frontiers::from_ids({{kPeer, c - 1}, {9, 20}, {3, 0}});
  b.timestamp = 1700000100;
  push(b, ListOp{RawListInsert{{VeskValue::Binary({1, 2, 3}), VeskValue::Null()}, 0}}, mlist);
  push(b, ListOp{ListMove{1, {3, 9}, 0}}, mlist);
  push(b, ListOp{ListSet{{4, 3}, VeskValue::I64(-5)}}, mlist);
  push(b, MapSet{"k", VeskValue::List({VeskValue::I64(1), VeskValue::List({})})}, map);
  push(b, MapSet{"gone", std::nullopt}, map);
  auto p1 = FractionalIndex::from_bytes({0x80});
  auto p2 = FractionalIndex::from_bytes({0x80, 0x40, 0x80});
  push(b, std::make_shared<const TreeOp>(TreeOp::create({kPeer, c}, std::nullopt, p1)), tree);
  push(b, std::make_shared<const TreeOp>(TreeOp::move({9, 1}, TreeID{kPeer, 0}, p2)), tree);
  push(b, std::make_shared<const TreeOp>(TreeOp::remove({9, 1})), tree);
  // The values on either side of 2^27, a fraction, and negative zero, which compares equal to 0
  // but has other bits.
  for (double d : {134217727.0, 134217728.0, 1.5, -0.0}) push(b, RawCounter{d}, counter);
  push(b, RawUnknown{12, OwnedValue::Future(30, {9, 9})}, unknown);
  changes.push_back(std::move(b));

  Change last;
  last.id = {kPeer, c};
  last.lamport = 100;
  last.deps = Frontiers(ID{kPeer, c - 1});
  // Earlier than the change before: the steps are 100 and -50, so the timestamp column must hold a
  // negative difference, -150.
  last.timestamp = 1700000050;
  push(last,
       MapSet{"k", VeskValue::Container(ContainerID::new_normal({kPeer, c}, ContainerType::Text))},
       map);
  push(last, MapSet{"m2", VeskValue::Map({{"inner", VeskValue::List({VeskValue::I64(3)})}})}, map);
  changes.push_back(std::move(last));
}

}  // namespace vesk_internal::testing
