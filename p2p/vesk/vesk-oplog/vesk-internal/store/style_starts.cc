// The style start lookup of text-delete checks: a delete may cover a long
// run of old history, and parsing every block it covers would cost an
// import as much as that history, so blocks held as bytes are answered from
// their ops section.
#include <algorithm>
#include <mutex>

#include "support/log.h"
#include "vesk-internal/block/block_codec.h"
#include "vesk-internal/store/change_store.h"
#include "vesk-internal/store/store_internal.h"

namespace vesk_internal {

using vesk_common::VeskError;

// Walks [start, end) block by block and returns the first counter at which a style start for
// `container` lies, or nullopt when there is none. Parsed blocks are scanned op by op.
VeskResult<std::optional<Counter>> ChangeStore::find_style_start(PeerID peer, Counter start, Counter end,
                                                                 ContainerIdx container) const {
  const std::optional<ContainerID> cid = arena_.get_container_id(container);
  Shared& s = *shared_;
  // Both locks are held for the entire walk, because the iterators and block references below
  // point into the shared block map.
  std::lock_guard kv_lock(s.kv->mutex);
  std::lock_guard inner_lock(s.inner_mu);
  const auto fail = [&](ID at, const VeskError& err) -> VeskResult<std::optional<Counter>> {
    QIV_WARN(store_detail::kStoreTarget, "failed to parse change block block_id={} err={}", store_detail::id_text(at),
             err.message());
    s.parse_failures->record(at, err);
    return std::unexpected(store_detail::block_error(at, err.message()));
  };
  // A negative start is raised to 0. The cursor is 64 bits wide, so stepping it cannot overflow a
  // Counter.
  std::int64_t at = std::max<Counter>(start, 0);
  while (at < end) {
    if (s.inner.retired) return std::nullopt;
    const ID id{peer, static_cast<Counter>(at)};
    auto it = store_detail::block_at_or_before(s.inner.mem_blocks, id);
    if (it == s.inner.mem_blocks.end() || !store_detail::covers(*it->second, id)) {
      if (auto r = try_ensure_id_lte_locked(id); !r) return std::unexpected(std::move(r).error());
      // The load may have added the block, so the search is repeated rather than reusing the old
      // iterator.
      it = store_detail::block_at_or_before(s.inner.mem_blocks, id);
    }
    if (it == s.inner.mem_blocks.end() || !store_detail::covers(*it->second, id) ||
        id.counter < it->second->counter_range.first) {
      ++at;  // trimmed history: nothing stored to look at
      continue;
    }
    const ChangesBlock& block = *it->second;
    const std::int64_t stop = std::min<std::int64_t>(end, block.counter_range.second);
    if (block.is_parsed()) {
      for (const Change& change : *block.content.changes) {
        // Skipping and stopping like this relies on changes, and the ops within them, being in
        // ascending counter order.
        if (change.ctr_end() <= at) continue;
        if (change.id.counter >= stop) break;
        for (const Op& op : change.ops) {
          if (op.counter + static_cast<std::int64_t>(op.atom_len()) <= at) continue;
          if (op.counter >= stop) break;
          const InnerListOp* list = op.content.as_list();
          // An op that begins before the cursor but reaches past it is reported at the cursor, so
          // the answer is never below the range.
          if (op.container == container && list && list->as<StyleStart>()) return std::max<Counter>(op.counter, at);
        }
      }
    } else {
      const ChangesBlockBytes& bytes = *block.content.bytes;
      // The header has to be parsed first: the decoding below takes it as input, and it holds the
      // container id table.
      if (auto r = bytes.ensure_header(); !r) return fail(it->first, r.error());
      auto starts = decode_style_starts(bytes.bytes().span(), bytes.header());
      if (!starts) return fail(it->first, starts.error());
      const auto& cids = *bytes.header()->cids.get();
      auto first = std::lower_bound(
          (*starts)->begin(), (*starts)->end(), at,
          [](const std::pair<Counter, std::uint32_t>& p, std::int64_t c) { return p.first < c; });
      for (; first != (*starts)->end() && first->first < stop; ++first) {
        // Here containers are indexes into the block's own table, so the comparison is by full id.
        // A container the arena cannot name matches nothing.
        if (cid && cids[first->second] == *cid) return first->first;
      }
    }
    // Continue at the block's end: for a range of [4, 25) and a block holding [0, 10), the next
    // lookup is at 10.
    at = stop;
  }
  return std::nullopt;
}

}  // namespace vesk_internal
