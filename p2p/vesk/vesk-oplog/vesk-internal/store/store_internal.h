// Helpers shared by the change store's source files: key conversions, the
// in-memory block search, the change index searches within a parsed block,
// and the diagnostic targets. Not part of the public interface.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vesk-internal/store/change_store.h"

namespace vesk_internal::store_detail {

inline constexpr std::string_view kStoreTarget = "vesk_internal::oplog::change_store";

// A lookup answer: no block, a parsed block, or the failure of the block
// with the given key id.
struct Located {
  std::shared_ptr<ChangesBlock> block;
  std::optional<std::pair<ID, vesk_common::VeskError>> failure;
};

support::SharedBytes key_bytes(ID id);
vesk_kv_store::Bound key_bound(const IdBound& b);
// "counter@peer"
std::string id_text(ID id);
// DecodeError "cannot parse change block <counter@peer>: <why>".
vesk_common::VeskError block_error(ID block, std::string_view why);
// The last block whose key is at most `id`, or end().
ChangeStore::Inner::BlockMap::iterator block_at_or_before(ChangeStore::Inner::BlockMap& blocks,
                                                          ID id);
bool covers(const ChangesBlock& b, ID id);
// Within a parsed block: the change holding `counter`; the change with the
// greatest Lamport start not above `lamport`.
std::optional<std::size_t> change_index_of_counter(const ChangesBlock& b, Counter counter);
std::optional<std::size_t> change_index_of_lamport(const ChangesBlock& b, Lamport lamport);

}  // namespace vesk_internal::store_detail
