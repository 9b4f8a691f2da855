/*
 * Builds text and map changes on the fixture's registered containers and inserts them into its
 * store. next_text reads the version vector that add advances, so each change has to be added
 * before the same peer's next one is built; otherwise both start at the same counter.
 */
#include "vesk-internal/store/testing/store_fixture.h"

#include "vesk-common/utf8.h"

namespace vesk_internal::testing {

Change StoreFixture::text_change(ID id, Lamport lamport, Frontiers deps, const std::string& s,
                                 std::uint32_t pos, std::int64_t ts) {
  Change c;
  c.id = id;
  c.lamport = lamport;
  c.deps = std::move(deps);
  c.timestamp = ts;
  c.push_op(arena.inner_convert_op(
      ListOp{RawListInsertText{s, static_cast<std::uint32_t>(s.size()), pos}}, id.counter, text));
  return c;
}

Change StoreFixture::map_change(ID id, Lamport lamport, Frontiers deps, int n, std::int64_t ts) {
  Change c;
  c.id = id;
  c.lamport = lamport;
  c.deps = std::move(deps);
  c.timestamp = ts;
  for (int i = 0; i < n; ++i) c.push_op(Op{id.counter + i, map, MapSet{"k", VeskValue::I64(i)}});
  return c;
}

Change StoreFixture::next_text(PeerID peer, Lamport lamport, const std::string& s,
                               std::int64_t ts) {
  const Counter c = vv.get(peer).value_or(0);
  Frontiers deps;
  if (c > 0) deps = Frontiers(ID{peer, c - 1});
  // The counter doubles as the text position: after a peer's "abc" at counters 0 to 2, the next
  // text starts at counter 3, position 3.
  return text_change({peer, c}, lamport, deps, s, static_cast<std::uint32_t>(c), ts);
}

void StoreFixture::add(Change c, bool split) {
  // Both updates read `c`, so they come before it is moved into the store.
  vv.insert(c.id.peer, c.ctr_end());
  frontiers.update_frontiers_on_new_change(c.id_last(), c.deps);
  store.insert_change_inner(std::move(c), split, false, nullptr);
}

std::string text_of(const Change& c) {
  std::string out;
  for (const Op& op : c.ops) {
    if (const auto* l = op.content.as_list()) {
      if (const auto* t = l->as<ListInsertText>()) out += t->slice.as_str();
    }
  }
  return out;
}

}  // namespace vesk_internal::testing
