// `Frontiers`: a version of a document named by its heads, the ids of the
// last ops it contains, at most one per peer. Held as nothing, one inline
// `ID`, or a persistent trie of two or more peers; one id is always the
// single form, so that equality never compares a trie with an id. A
// document of many concurrent heads keeps its heads before an import and
// changes them by the few the import brought: with the trie, neither copies
// the others.
//
// Its byte form (the ids sorted by peer, then counter, in the compact record
// encoding) is canonical: equal frontiers give equal bytes.
//
// A value type. Copies share the trie's nodes; a mutation makes new nodes on
// its path, so copies held elsewhere (or on other threads) never see it
// change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "support/record/record.h"
#include "vesk-common/error.h"
#include "vesk-common/id.h"
#include "vesk-internal/version/peer_trie.h"

namespace vesk_internal {

using vesk_common::Counter;
using vesk_common::ID;
using vesk_common::PeerID;

// Peer-keyed maps of the engine hash with the engine's fast hash.
struct PeerHash {
  std::size_t operator()(PeerID p) const noexcept {
    vesk_common::FastHasher h;
    h.write_u64(p);
    return h.finish();
  }
};

class Frontiers {
 public:
  Frontiers() = default;
  explicit Frontiers(ID id) : v_(id) {}
  // Pushes each id in turn: ids of one peer collapse to the largest counter.
  static Frontiers from_ids(std::span<const ID> ids);
  static Frontiers from_ids(std::initializer_list<ID> ids) { return from_ids(std::span<const ID>(ids)); }

  void push(ID id);
  // Removes the head only when this exact id is present.
  void remove(ID id);
  bool contains(ID id) const;

  std::size_t size() const;
  bool empty() const { return std::holds_alternative<std::monostate>(v_); }
  // The id of the single form.
  std::optional<ID> as_single() const;
  // The heads: none, the one id, or the trie's entries in its order.
  std::vector<ID> ids() const;
  // The heads sorted by peer, then counter.
  std::vector<ID> sorted_ids() const;
  // Calls `f` with each head in the order of `ids`; the single form copies
  // nothing, so a pass over many one-head lists costs no allocation.
  template <class F>
  void for_each_id(F&& f) const {
    if (const auto* one = std::get_if<ID>(&v_)) {
      f(*one);
    } else if (const auto* trie = std::get_if<PeerTrie>(&v_)) {
      for (const auto& [peer, counter] : trie->entries()) f(ID{peer, counter});
    }
  }

  // The heads after adding a change whose last op is `last_id` and that
  // depends on `deps`; costs what `deps` holds, whatever the heads are.
  void update_frontiers_on_new_change(ID last_id, const Frontiers& deps);

  friend bool operator==(const Frontiers& a, const Frontiers& b);

  std::vector<std::uint8_t> encode() const;
  void write(support::record::Writer& w) const;
  // Reads one list from `r`, which stays after it.
  static vesk_common::VeskResult<Frontiers> read(support::record::Reader& r);
  // Reads the byte form; the list must fill `bytes` exactly. Fails with
  // DecodeError "Decode Frontiers error".
  static vesk_common::VeskResult<Frontiers> decode(std::span<const std::uint8_t> bytes);

  // "Frontiers([3@1, 4@2])"; the pretty form puts each id on its own line.
  std::string debug(bool pretty = false) const;

 private:
  std::variant<std::monostate, ID, PeerTrie> v_;
};

}  // namespace vesk_internal

template <>
struct fmt::formatter<vesk_internal::Frontiers> : vesk_common::AlternateSpec {
  auto format(const vesk_internal::Frontiers& f, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", f.debug(alternate));
  }
};
