// `CrdtRope`: the ordered sequence of a CRDT tracker. Every piece of content
// any replayed op created (live, deleted or not yet in the tracker's
// version) is a `FugueSpan` in a fanleaf tree whose summaries count the live
// elements and the spans that carry a target status. It places a new span
// among concurrent inserts at one place (Fugue's order: a span follows its
// left origin, concurrent siblings with the same right origin order by
// ascending peer, and a run typed after a sibling stays with it), marks live
// content deleted, applies batches of status changes, and writes the edit
// script from the spans' `status` to their `diff_status`.
//
// Positions count live elements. A position beyond the live content is an
// error (the replayed op does not fit the tracker's version); the other
// failures are broken invariants that stop the program.
//
// A plain value used by one thread at a time; leaf indices name elements for
// as long as their leaf lives (see the tracker's id-to-cursor index).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "fanleaf/btree.h"
#include "vesk-common/error.h"
#include "vesk-internal/tracker/fugue_span.h"

namespace vesk_internal {

using vesk_common::VeskResult;

struct CrdtRopeCache {
  std::int32_t len = 0;          // live elements, by `status`
  std::int32_t changed_num = 0;  // spans with a `diff_status`
  std::int32_t anchor_len = 0;   // live elements, by `anchor`
  std::int32_t len_at(StatusSlot slot) const { return slot == StatusSlot::Anchor ? anchor_len : len; }
  friend bool operator==(const CrdtRopeCache&, const CrdtRopeCache&) = default;
};

}  // namespace vesk_internal

template <>
struct fmt::formatter<vesk_internal::CrdtRopeCache> : fmt::formatter<std::string_view> {
  auto format(const vesk_internal::CrdtRopeCache& c, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Cache {{ len: {}, changed_num: {}, anchor_len: {} }}", c.len,
                          c.changed_num, c.anchor_len);
  }
};

namespace vesk_internal {

struct CrdtRopeTrait {
  using Elem = FugueSpan;
  using Cache = CrdtRopeCache;
  using CacheDiff = CrdtRopeCache;
  static constexpr bool use_diff = true;
  static Cache get_elem_cache(const Elem& e) {
    const auto n = static_cast<std::int32_t>(e.rle_len());
    return {e.status.is_activated() ? n : 0, e.diff_status ? 1 : 0, e.anchor.is_activated() ? n : 0};
  }
  static CacheDiff calc_cache_internal(Cache& c, std::span<const fanleaf::Child<Cache>> children) {
    Cache sum;
    for (const auto& ch : children) add_cache_diff(sum, ch.cache);
    const CacheDiff d = cache_difference(sum, c);
    c = sum;
    return d;
  }
  static void add_cache_diff(Cache& c, const CacheDiff& d) {
    c.len += d.len;
    c.changed_num += d.changed_num;
    c.anchor_len += d.anchor_len;
  }
  static CacheDiff diff_from_cache(const Cache& c) { return c; }
  static void merge_diffs(CacheDiff& a, const CacheDiff& b) { add_cache_diff(a, b); }
  static CacheDiff cache_difference(const Cache& n, const Cache& o) {
    return {n.len - o.len, n.changed_num - o.changed_num, n.anchor_len - o.anchor_len};
  }
};

class CrdtRope {
 public:
  using Tree = fanleaf::BTree<CrdtRopeTrait>;
  using LeafIndex = fanleaf::LeafIndex;
  // The leaf holding the element with an id (the tracker's index).
  using Find = std::function<std::optional<LeafIndex>(ID)>;
  using Notify = std::function<void(const FugueSpan&)>;

  struct InsertResult {
    LeafIndex leaf;
    std::vector<LeafIndex> splits;
  };

  std::size_t len(StatusSlot slot = StatusSlot::Current) const {
    return static_cast<std::size_t>(tree_.root_cache().len_at(slot));
  }
  bool is_empty() const { return tree_.is_empty(); }
  const FugueSpan& elem(LeafIndex leaf) const { return tree_.get_elem(leaf); }
  const Tree& tree() const { return tree_; }

  // Appends a span at the end as it is (the placeholder, seeding).
  LeafIndex push(FugueSpan span) { return tree_.push(std::move(span)).leaf; }
  // Places `span` at live position `pos` among the concurrent inserts there
  // and sets its origins; positions, and which inserts are concurrent, are
  // read from the status of `at` (current or anchor). Fails with
  // OutOfBound beyond the live content.
  VeskResult<InsertResult> insert(std::size_t pos, FugueSpan span, const Find& find,
                                  StatusSlot at = StatusSlot::Current);
  // Marks the `len` live elements from `pos` deleted, giving placeholder
  // pieces their real ids from `target` on; `notify` sees each piece
  // removed, in order. Positions and liveness are those of `at`; the
  // current status counts the delete, and the anchor's does too when `at`
  // is the anchor or `anchor_too`. A reversed delete goes one element at a
  // time from the highest position. Returns the leaves each step created.
  // Fails with OutOfBound when fewer live elements follow `pos`.
  VeskResult<std::vector<std::vector<LeafIndex>>> delete_(ID target, std::size_t pos,
                                                          std::size_t len, bool reversed,
                                                          const Notify& notify,
                                                          StatusSlot at = StatusSlot::Current,
                                                          bool anchor_too = false);
  // Applies the status changes to the status of `slot` (the diff slot
  // starts from the current status); returns the leaves created by cutting.
  std::vector<LeafIndex> update(const std::vector<LeafUpdate>& updates, StatusSlot slot);
  // Applies the status changes to the current status, each span they
  // touch keeping the status it had as its diff status (where it has none
  // yet): the edit script then runs from the new status to the old.
  std::vector<LeafIndex> update_keeping_diff(const std::vector<LeafUpdate>& updates);
  void clear_diff_status();
  // The edit script from `status` to `diff_status`, positions in the old
  // version. Fails for an insert of content whose real id is unknown.
  VeskResult<std::vector<CrdtRopeDelta>> get_diff() const;
  // The real id at a live position and the elements left in its span.
  std::optional<std::pair<ID, std::size_t>> active_real_span_at(std::size_t pos) const;

  // Every span in document order.
  std::vector<FugueSpan> spans() const;

 private:
  std::vector<LeafIndex> update_with(const std::vector<LeafUpdate>& updates, StatusSlot slot, bool keep_diff);

  Tree tree_;
};

}  // namespace vesk_internal
