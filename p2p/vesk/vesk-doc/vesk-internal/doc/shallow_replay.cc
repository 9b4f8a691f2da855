/*
 * Decides whether trimmed history is small enough to replay, and carries out the replay. The
 * decision runs from cheap to costly: the count of later ops, the sum of the start version's
 * counters, then an estimate that reads the ops and stops once it is over the limit. The replay
 * imports the exported history into a temporary document, adds the source's roots, and returns a
 * copy of its flushed store with the keys of the live containers. Estimates pass a shrinking
 * budget down and report any number above it as "too big".
 */
#include "vesk-internal/doc/shallow_replay.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "vesk-internal/block/changes_block.h"

namespace vesk_internal {

namespace {

// The flat charge for a value and for the container of an op. A budget below it cannot hold even a
// null.
constexpr std::uint64_t kValueBase = 16;

// Saturates instead of wrapping, so a total over the budget cannot come back as a small number.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Zero once the budget is spent, where a plain unsigned difference would wrap: left(10, 12) is 0.
std::uint64_t left(std::uint64_t cap, std::uint64_t used) { return used > cap ? 0 : cap - used; }

// An op of a kind this engine does not know, by its raw value.
std::uint64_t unknown_bytes(const OwnedValue& v, std::uint64_t budget) {
  // One past the budget is enough to tell the caller that the op does not fit: 15 gives 16.
  if (budget < kValueBase) return add(budget, 1);
  switch (v.kind()) {
    case OwnedValue::Kind::Str:
      return add(kValueBase, v.get<std::shared_ptr<const std::string>>()->size());
    case OwnedValue::Kind::Binary:
      return add(kValueBase, v.get<std::shared_ptr<const std::vector<std::uint8_t>>>()->size());
    case OwnedValue::Kind::VeskValue:
      return add(kValueBase, value_bytes_capped(v.get<VeskValue>(), budget - kValueBase));
    case OwnedValue::Kind::MarkStart: {
      const MarkStart& m = v.get<MarkStart>();
      const std::uint64_t key = add(kValueBase, m.key.as_str().size());
      // A long key may use up the budget alone. With 20 left and a key of 10 bytes, key is 26, the
      // value is given 0 and answers 1, and the sum of 27 is over 20.
      return add(key, value_bytes_capped(m.value, left(budget, key)));
    }
    case OwnedValue::Kind::ListSet:
      return add(kValueBase,
                 value_bytes_capped(v.get<ListSetValue>().value, budget - kValueBase));
    default:
      return kValueBase;
  }
}

// The content of one op, with `budget` bytes left for it.
std::uint64_t content_bytes(const InnerContent& content, std::uint64_t budget) {
  if (const InnerListOp* list = content.as_list()) {
    if (const auto* text = list->as<ListInsertText>()) return text->slice.size();
    if (const auto* insert = list->as<ListInsert>()) {
      std::uint64_t total = 0;
      insert->slice.for_each([&](const VeskValue& v) {
        // Once the total is over the budget the remaining items are no longer measured, as the
        // answer cannot change.
        if (total <= budget) total = add(total, value_bytes_capped(v, left(budget, total)));
      });
      return total;
    }
    if (const auto* set = list->as<ListSet>()) return value_bytes_capped(set->value, budget);
    if (const auto* style = list->as<StyleStart>()) {
      const std::uint64_t key = style->key.as_str().size();
      return add(key, value_bytes_capped(style->value, left(budget, key)));
    }
    return 0;  // deletes, moves, style ends
  }
  if (const MapSet* map = content.as_map()) {
    const std::uint64_t key = map->key.as_str().size();
    if (!map->value) return key;
    return add(key, value_bytes_capped(*map->value, left(budget, key)));
  }
  if (const TreeOp* tree = content.as_tree()) {
    if (tree->kind == TreeOp::Kind::Delete || !tree->position) return 0;
    return tree->position->as_bytes().size();
  }
  if (const FutureInnerContent* future = content.as_future()) {
    if (const UnknownOp* unknown = future->as_unknown()) return unknown_bytes(*unknown->value, budget);
  }
  return 0;  // counters
}

// Whether the trimmed history's estimate stays within `max`.
VeskResult<bool> trimmed_fits(const OpLog& log, const std::vector<IdSpan>& spans, std::uint64_t max) {
  // Past this total the next op is taken to exceed the budget.
  const std::uint64_t near = max > kValueBase ? max - kValueBase : 0;
  std::uint64_t total = 0;
  for (const IdSpan& span : spans) {
    auto changes = log.iter_changes(span);
    if (!changes) return std::unexpected(std::move(changes).error());
    for (const BlockChangeRef& change : *changes) {
      // Clips the change to the span: one with counters 5 to 12 against a span from 0 up to 10
      // counts only 5 to 9.
      const Counter start = std::max(change->id.counter, span.counter.start);
      const Counter end = std::min(change->ctr_end(), span.counter.end);
      if (start >= end) continue;
      if (change->commit_msg) total = add(total, change->commit_msg->size());
      if (total > max) return false;
      RichOpBlockIter ops =
          RichOp::new_iter_by_cnt_range(change.block(), change.change_index(), start, end);
      while (std::optional<RichOp> op = ops.next()) {
        // An op costs at least 16 for its container, so it can be refused before its content is
        // read. With a max of 67, near is 51: at 51 an op without content still fits exactly, at
        // 52 it does not.
        if (total > near) return false;
        std::uint64_t container = kValueBase;
        // A root's name is charged again for each op on it, so an op on the root "t" starts at 17;
        // other containers cost the base alone.
        if (auto id = log.arena().get_container_id(op->op.container); id && id->is_root())
          container = add(container, id->name().as_str().size());
        const Op sliced = op->sliced();
        total = add(total, add(container, content_bytes(sliced.content, left(max, add(total, container)))));
        if (total > max) return false;
      }
    }
  }
  return true;
}

}  // namespace

std::uint64_t value_bytes_capped(const VeskValue& value, std::uint64_t cap) {
  // The cap is under 16 here, so adding one cannot overflow.
  if (cap < kValueBase) return cap + 1;
  if (const auto* s = value.as_string()) return add(kValueBase, s->size());
  if (const auto* b = value.as_binary()) return add(kValueBase, b->size());
  std::uint64_t total = kValueBase;
  if (const auto* list = value.as_list()) {
    for (const VeskValue& item : list->items()) {
      total = add(total, value_bytes_capped(item, left(cap, total)));
      if (total > cap) break;
    }
  } else if (const auto* map = value.as_map()) {
    for (const auto& [key, item] : map->entries()) {
      // The key is added before the item's cap is worked out. If the key alone goes over, the item
      // gets a cap of 0 and answers 1 without being looked into.
      total = add(total, key.size());
      total = add(total, value_bytes_capped(item, left(cap, total)));
      if (total > cap) break;
    }
  }
  return total;
}

VeskResult<std::optional<std::vector<IdSpan>>> trimmed_spans_to_replay(
    const OpLog& log, const VersionVector& start_vv, std::uint64_t after,
    const ShallowReplayLimits& limits) {
  if (after < limits.min_after) return std::nullopt;
  std::uint64_t trimmed = 0;
  std::vector<IdSpan> spans;
  for (const auto& [peer, counter] : start_vv) {
    // A counter of 0 covers no op. A negative one must not reach the cast below, which would turn
    // it into a huge count.
    if (counter <= 0) continue;
    trimmed += static_cast<std::uint64_t>(counter);
    spans.push_back(IdSpan{peer, {0, counter}});
  }
  // Divides first to see whether the product would overflow, and then uses the largest number. The
  // max with 1 avoids dividing by zero; a ratio of 0 still gives a bound of 0.
  const std::uint64_t ratio_bound =
      after > std::numeric_limits<std::uint64_t>::max() / std::max<std::uint64_t>(limits.max_ratio, 1)
          ? std::numeric_limits<std::uint64_t>::max()
          : after * limits.max_ratio;
  // The counts are checked before the estimate because that one has to read the log's blocks.
  if (trimmed > ratio_bound || trimmed > limits.max_trimmed) return std::nullopt;
  auto fits = trimmed_fits(log, spans, limits.max_bytes);
  if (!fits) return std::unexpected(std::move(fits).error());
  if (!*fits) return std::nullopt;
  // With nothing trimmed this is an empty list, which is not the same answer as none.
  return spans;
}

EncodeResult<std::pair<KvWrapper, std::set<std::vector<std::uint8_t>>>> root_by_replay(
    VeskDoc& source, std::span<const std::uint8_t> trimmed) {
  VeskDoc temp;
  if (auto r = temp.import_with_history_mode(trimmed, InternalString(), 0); !r)
    return std::unexpected(VeskEncodeError::from(r.error()));
  // The copy is complete and the source's lock let go before the temporary document's lock is
  // taken in the next statement.
  std::unordered_set<ContainerID> deleted = *source.inner()->config.deleted_root_containers()->lock();
  *temp.inner()->config.deleted_root_containers()->lock() = std::move(deleted);
  // The source's roots, so that roots no trimmed op touched have states
  // there too (read first: one document's state lock at a time).
  std::vector<ContainerID> roots;
  {
    auto st = source.inner()->state.lock();
    // Indices belong to one arena, so the roots are carried over as ids and registered anew in the
    // temporary document.
    for (ContainerIdx idx : (*st)->existing_retention_roots())
      if (auto id = (*st)->arena().get_container_id(idx)) roots.push_back(std::move(*id));
  }
  VeskDocInner& t = *temp.inner();
  auto st = t.state.lock();
  for (const ContainerID& id : roots) {
    t.arena.register_container(id);
    if (auto r = (*st)->store().ensure_container(id); !r)
      return std::unexpected(VeskEncodeError::from(r.error()));
  }
  // Has to follow the loop above, so that the roots added there are present when the live
  // containers are worked out.
  auto alive = (*st)->ensure_all_alive_containers();
  if (!alive) return std::unexpected(VeskEncodeError::from(alive.error()));
  std::set<std::vector<std::uint8_t>> keys;
  for (ContainerIdx idx : **alive) {
    auto id = (*st)->arena().get_container_id(idx);
    if (!id) continue;
    // One live container of an unknown kind fails the whole replay instead of being left out of
    // the keys.
    if (id->container_type().kind() == vesk_common::ContainerType::Kind::Unknown)
      return std::unexpected(VeskEncodeError::UnknownContainer());
    keys.insert(id->to_bytes());
  }
  // States still held in memory have to reach the key-value store before it is cloned, or the copy
  // would lack them.
  if (auto r = (*st)->store().inner().flush(); !r)
    return std::unexpected(VeskEncodeError::from(r.error()));
  return std::pair{(*st)->store().inner().kv().clone(), std::move(keys)};
}

}  // namespace vesk_internal
