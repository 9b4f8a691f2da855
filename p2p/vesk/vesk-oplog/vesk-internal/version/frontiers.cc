/*
 * Keeps the heads of a version in one of three forms: nothing, a single id or a trie of several
 * peers. push and remove move between these forms and keep at most one counter per peer. Equality,
 * encoding and the update after a new change build on that. The byte form is a count followed by
 * peer and counter pairs.
 */
#include "vesk-internal/version/frontiers.h"

#include <algorithm>

#include "support/record/record.h"
#include "vesk-common/panic.h"

namespace vesk_internal {

Frontiers Frontiers::from_ids(std::span<const ID> ids) {
  Frontiers f;
  for (const ID& id : ids) f.push(id);
  return f;
}

void Frontiers::push(ID id) {
  if (empty()) {
    v_ = id;
    return;
  }
  if (auto* one = std::get_if<ID>(&v_)) {
    if (one->peer == id.peer) {
      // The larger counter wins: pushing 3 and then 5 for one peer, in either order, leaves 5.
      one->counter = std::max(one->counter, id.counter);
      return;
    }
    // The trie is built aside because `one` points into v_, and assigning v_ ends that id's life.
    PeerTrie t;
    t.insert(one->peer, one->counter);
    t.insert(id.peer, id.counter);
    v_ = std::move(t);
    return;
  }
  auto& t = std::get<PeerTrie>(v_);
  // A counter that is not newer leaves the trie untouched.
  if (auto have = t.get(id.peer); !have || *have < id.counter) t.insert(id.peer, id.counter);
}

void Frontiers::remove(ID id) {
  if (empty()) return;
  if (auto* one = std::get_if<ID>(&v_)) {
    if (*one == id) v_ = std::monostate{};
    return;
  }
  auto& t = std::get<PeerTrie>(v_);
  // An absent peer yields an empty optional, which equals no counter, so this also covers unknown
  // peers.
  if (t.get(id.peer) != id.counter) return;
  t.erase(id.peer);
  if (t.size() == 1) {
    // The last entry is copied out before v_ is assigned, since that destroys the trie. Returning
    // to the single form here is what lets equality compare like with like.
    const auto [peer, counter] = t.entries().front();
    v_ = ID{peer, counter};
  }
}

bool Frontiers::contains(ID id) const {
  if (empty()) return false;
  if (const auto* one = std::get_if<ID>(&v_)) return *one == id;
  return std::get<PeerTrie>(v_).get(id.peer) == id.counter;
}

std::size_t Frontiers::size() const {
  if (empty()) return 0;
  if (std::holds_alternative<ID>(v_)) return 1;
  return std::get<PeerTrie>(v_).size();
}

std::optional<ID> Frontiers::as_single() const {
  if (const auto* one = std::get_if<ID>(&v_)) return *one;
  return std::nullopt;
}

std::vector<ID> Frontiers::ids() const {
  std::vector<ID> out;
  if (empty()) return out;
  if (const auto* one = std::get_if<ID>(&v_)) {
    out.push_back(*one);
    return out;
  }
  const auto& t = std::get<PeerTrie>(v_);
  out.reserve(t.size());
  for (const auto& [peer, counter] : t.entries()) out.push_back({peer, counter});
  return out;
}

std::vector<ID> Frontiers::sorted_ids() const {
  auto out = ids();
  std::sort(out.begin(), out.end());
  return out;
}

bool operator==(const Frontiers& a, const Frontiers& b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  const auto* a1 = std::get_if<ID>(&a.v_);
  const auto* b1 = std::get_if<ID>(&b.v_);
  if (a1 && b1) return *a1 == *b1;
  // Sizes are equal here, so differing forms mean a trie holds a single entry, which push and
  // remove do not produce.
  if (a1 || b1) vesk_common::panic("internal error: entered unreachable code");
  return std::get<PeerTrie>(a.v_) == std::get<PeerTrie>(b.v_);
}

void Frontiers::update_frontiers_on_new_change(ID last_id, const Frontiers& deps) {
  // Most versions have one head, and then a change usually depends on
  // exactly the current heads: skip the removals.
  if (size() <= 8 && *this == deps) {
    // Every current head is a dependency, so only the new id remains.
    v_ = last_id;
    return;
  }
  // Dependencies that are not current heads are ignored by remove. With heads 4@1 and 7@2, a
  // change ending at 5@1 that depends on 4@1 leaves 5@1 and 7@2.
  for (const ID& dep : deps.ids()) remove(dep);
  push(last_id);
}

std::vector<std::uint8_t> Frontiers::encode() const {
  std::vector<std::uint8_t> out;
  support::record::Writer w(out);
  write(w);
  return out;
}

void Frontiers::write(support::record::Writer& w) const {
  // Sorting removes the trie's own order from the output, so equal heads give equal bytes.
  const auto sorted = sorted_ids();
  w.seq_len(sorted.size());
  for (const ID& id : sorted) {
    w.u64(id.peer);
    w.i32(id.counter);
  }
}

vesk_common::VeskResult<Frontiers> Frontiers::read(support::record::Reader& r) {
  auto fail = [] { return std::unexpected(vesk_common::VeskError::DecodeError("Decode Frontiers error")); };
  // An id takes at least two bytes, so the count is checked against them.
  auto n = r.seq_len(2);
  if (!n) return fail();
  Frontiers f;
  for (std::size_t i = 0; i < *n; ++i) {
    auto peer = r.u64();
    if (!peer) return fail();
    auto counter = r.i32();
    if (!counter) return fail();
    // Going through push accepts ids in any order and collapses repeated peers, so the result may
    // hold fewer than `n` heads.
    f.push({*peer, *counter});
  }
  return f;
}

vesk_common::VeskResult<Frontiers> Frontiers::decode(std::span<const std::uint8_t> bytes) {
  support::record::Reader r(bytes);
  auto f = read(r);
  // read may stop before the end of its input, so leftover bytes are rejected here.
  if (f && !r.at_end()) return std::unexpected(vesk_common::VeskError::DecodeError("Decode Frontiers error"));
  return f;
}

std::string Frontiers::debug(bool pretty) const {
  // Uses the order of ids, not the sorted one.
  const auto list = ids();
  if (!pretty) {
    std::string out = "Frontiers([";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ", ";
      out += fmt::format("{}", list[i]);
    }
    return out + "])";
  }
  if (list.empty()) return "Frontiers(\n    [],\n)";
  std::string out = "Frontiers(\n    [\n";
  for (const ID& id : list) out += fmt::format("        {},\n", id);
  return out + "    ],\n)";
}

}  // namespace vesk_internal
