#include "vesk-internal/state/movable_list/movable_list_state.h"

#include <fmt/format.h>

#include "vesk-common/panic.h"
#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/state/list/list_state.h"

namespace vesk_internal {

using movable_list::Cache;
using movable_list::EventPos;
using movable_list::MovableListTreeTrait;
using movable_list::UpdatePosResult;
using vesk_common::panic;

namespace {

struct Query {
  std::size_t pos = 0;
  movable_list::IndexKind kind = movable_list::IndexKind::ForOp;
};

std::size_t lane(const Cache& c, movable_list::IndexKind k) {
  return k == movable_list::IndexKind::ForUser ? c.user_len : c.include_dead_len;
}

struct LaneFinder {
  using QueryArg = Query;
  std::size_t left = 0;
  static LaneFinder start(const QueryArg& q) { return {q.pos}; }
  fanleaf::ChildChoice choose_child(const QueryArg& q,
                                    std::span<const fanleaf::Child<Cache>> children) {
    for (std::size_t i = 0;; ++i) {
      const std::size_t c = lane(children[i].cache, q.kind);
      if (left < c) return {i, true};
      if (i + 1 == children.size()) return {i, false};
      left -= c;
    }
  }
  fanleaf::ElemLocation locate_in_elem(const QueryArg& q, const movable_list::ListItem& e) const {
    const std::size_t l = q.kind == movable_list::IndexKind::ForUser ? (e.pointed_by ? 1 : 0) : 1;
    return {left, left < l};
  }
};

bool idlp_less(IdLp a, IdLp b) {
  return a.lamport != b.lamport ? a.lamport < b.lamport : a.peer < b.peer;
}

CompactIdLp compact(IdLp id) {
  auto c = CompactIdLp::try_from(id);
  if (!c) panic("InternalError: an element id with the largest Lamport time");
  return *c;
}

}  // namespace

fanleaf::LeafIndex MovableListState::insert_item(std::size_t at, IdFull id) {
  fanleaf::Cursor c;
  if (items_.is_empty()) {
    c = items_.push(ListItem{std::nullopt, id});
  } else {
    c = items_.insert<LaneFinder>(Query{at, IndexKind::ForOp}, ListItem{std::nullopt, id}).first;
  }
  item_leaves_[id.idlp()] = c.leaf;
  return c.leaf;
}

void MovableListState::set_pointed_by(fanleaf::LeafIndex leaf, std::optional<CompactIdLp> elem) {
  ListItem& item = items_.get_elem_mut(leaf);
  const std::int64_t before = item.pointed_by ? 1 : 0;
  item.pointed_by = elem;
  const std::int64_t after = item.pointed_by ? 1 : 0;
  items_.recursive_update_cache(leaf.arena(), true, movable_list::CacheDiff{0, after - before});
}

void MovableListState::push_inner(IdFull item,
                                  std::optional<std::tuple<CompactIdLp, VeskValue, IdLp>> elem) {
  std::optional<CompactIdLp> pointed;
  if (elem) {
    auto& [id, value, value_id] = *elem;
    if (const ContainerID* c = value.as_container()) child_elements_.insert_or_assign(*c, id);
    elements_[id] = Element{std::move(value), value_id, item.idlp()};
    pointed = id;
  }
  const fanleaf::Cursor c = items_.push(ListItem{pointed, item});
  item_leaves_[item.idlp()] = c.leaf;
}

UpdatePosResult MovableListState::update_pos(CompactIdLp elem, IdLp pos, bool remove_old) {
  UpdatePosResult r;
  std::optional<IdLp> old;
  auto it = elements_.find(elem);
  if (it != elements_.end()) {
    if (it->second.pos == pos) return r;
    old = it->second.pos;
    it->second.pos = pos;
  } else {
    elements_[elem] = Element{VeskValue::Null(), kPlaceholder, pos};
  }
  if (auto leaf = item_leaves_.find(pos); leaf != item_leaves_.end()) {
    if (!items_.get_leaf(leaf->second))
      panic("InternalError: a movable list item with a stale leaf");
    r.new_was_empty = !items_.get_elem(leaf->second).pointed_by;
    set_pointed_by(leaf->second, elem);
    r.new_leaf = leaf->second;
  }
  if (!old || *old == kPlaceholder || *old == pos) return r;
  auto old_leaf = item_leaves_.find(*old);
  if (old_leaf == item_leaves_.end()) return r;
  if (remove_old) {
    const fanleaf::LeafIndex l = old_leaf->second;
    item_leaves_.erase(old_leaf);
    std::optional<ListItem> removed = items_.remove_leaf(l);
    if (!removed || removed->pointed_by != std::optional<CompactIdLp>(elem)) {
      panic("assertion failed: the removed item pointed at the moved element");
    }
  } else {
    if (items_.get_elem(old_leaf->second).pointed_by == std::optional<CompactIdLp>(elem)) {
      set_pointed_by(old_leaf->second, std::nullopt);
    }
    r.old_leaf = old_leaf->second;
  }
  return r;
}

std::optional<VeskValue> MovableListState::update_value(CompactIdLp elem, VeskValue value,
                                                        IdLp value_id) {
  if (const ContainerID* c = value.as_container()) child_elements_.insert_or_assign(*c, elem);
  auto it = elements_.find(elem);
  if (it == elements_.end()) {
    elements_[elem] = Element{std::move(value), value_id, kPlaceholder};
    return std::nullopt;
  }
  if (const ContainerID* c = it->second.value.as_container(); c && !(it->second.value == value))
    child_elements_.erase(*c);
  VeskValue old = std::exchange(it->second.value, std::move(value));
  it->second.value_id = value_id;
  return old;
}

std::size_t MovableListState::leaf_index(fanleaf::LeafIndex leaf, IndexKind kind) const {
  std::size_t n = 0;
  items_.visit_previous_caches(
      fanleaf::Cursor{leaf, 0}, [&](const fanleaf::PrecedingItem<MovableListTreeTrait>& item) {
        if (const auto* cc = std::get_if<fanleaf::ChildCache<MovableListTreeTrait>>(&item))
          n += lane(cc->cache, kind);
      });
  return n;
}

std::optional<std::size_t> MovableListState::get_list_item_index(IdLp item, IndexKind kind) const {
  auto it = item_leaves_.find(item);
  if (it == item_leaves_.end()) return std::nullopt;
  return leaf_index(it->second, kind);
}

std::optional<std::size_t> MovableListState::get_child_index(const ContainerID& id,
                                                             IndexKind kind) const {
  auto c = child_elements_.find(id);
  if (c == child_elements_.end()) return std::nullopt;
  auto e = elements_.find(c->second);
  if (e == elements_.end() || !e->second.value.as_container() ||
      !(*e->second.value.as_container() == id))
    return std::nullopt;
  auto leaf = item_leaves_.find(e->second.pos);
  if (leaf == item_leaves_.end() || !items_.get_leaf(leaf->second)) return std::nullopt;
  if (items_.get_elem(leaf->second).pointed_by != std::optional<CompactIdLp>(c->second)) {
    panic("assertion failed: a movable list item does not point back at its element");
  }
  return leaf_index(leaf->second, kind);
}

EventPos MovableListState::convert_update_to_event_pos(const UpdatePosResult& r) const {
  EventPos out;
  if (r.new_leaf && r.new_was_empty) {
    const std::size_t e = leaf_index(*r.new_leaf, IndexKind::ForUser);
    out.became_visible = true;
    if (!r.old_leaf) {
      out.insert = e;
      return out;
    }
    const std::size_t a = leaf_index(*r.old_leaf, IndexKind::ForUser);
    out.insert = a < e ? e + 1 : e;
    out.remove = a;
    return out;
  }
  if (r.old_leaf) out.remove = leaf_index(*r.old_leaf, IndexKind::ForUser);
  return out;
}

void MovableListState::list_drain(std::size_t start, std::size_t end,
                                  const std::function<void(CompactIdLp, const Element&)>& removed) {
  if (start >= end) return;
  std::vector<ListItem> taken;
  {
    auto s = items_.query_with_finder_return<LaneFinder>(Query{start, IndexKind::ForOp}).first;
    auto e = items_.query_with_finder_return<LaneFinder>(Query{end, IndexKind::ForOp}).first;
    auto drain = items_.drain(s, e);
    while (auto item = drain.next()) taken.push_back(std::move(*item));
  }
  for (const ListItem& item : taken) {
    item_leaves_.erase(item.id.idlp());
    if (!item.pointed_by) continue;
    auto it = elements_.find(*item.pointed_by);
    if (it == elements_.end())
      panic("InternalError: a movable list item points at a missing element");
    if (removed) removed(*item.pointed_by, it->second);
    elements_.erase(it);
  }
}

std::optional<VeskValue> MovableListState::get(std::size_t index, IndexKind kind) const {
  if (index >= len()) return std::nullopt;
  auto q = items_.query_with_finder_return<LaneFinder>(Query{index, kind}).first;
  if (!q || !q->found) return std::nullopt;
  const ListItem& item = items_.get_elem(q->cursor.leaf);
  if (!item.pointed_by) return std::nullopt;
  auto it = elements_.find(*item.pointed_by);
  if (it == elements_.end()) return std::nullopt;
  return it->second.value;
}

const MovableListState::ListItem* MovableListState::get_list_item(IdLp item) const {
  auto it = item_leaves_.find(item);
  if (it == item_leaves_.end()) return nullptr;
  const auto* leaf = items_.get_leaf(it->second);
  if (!leaf) panic("InternalError: a movable list item with a stale leaf");
  return &leaf->elem;
}

bool MovableListState::references_absent_elem(const delta::MovableListInnerDelta& diff) const {
  for (const auto& [id, e] : diff.elements) {
    if ((!e.pos || !e.value_id) && (elements_.empty() || !elements_.contains(id))) return true;
  }
  return false;
}

void MovableListState::for_each_item(const std::function<void(const ListItem&)>& f) const {
  for (const ListItem& i : items_.iter()) f(i);
}

std::vector<ContainerID> MovableListState::apply_local_op(const RawOp& raw, const Op& op) {
  const InnerListOp* l = op.content.as_list();
  if (!l) panic("InternalError: a movable list state got an op of another kind");
  std::vector<ContainerID> dropped;
  const IdFull id = raw.id;
  if (const auto* ins = l->as<ListInsert>()) {
    std::vector<VeskValue> values = ins->slice.to_vec();
    for (std::size_t i = 0; i < values.size(); ++i) {
      const IdFull item{id.peer, static_cast<Lamport>(id.lamport + i),
                        static_cast<Counter>(id.counter + static_cast<std::int64_t>(i))};
      insert_item(ins->pos + i, item);
      const CompactIdLp elem = compact(item.idlp());
      update_value(elem, std::move(values[i]), item.idlp());
      update_pos(elem, item.idlp(), false);
    }
  } else if (const auto* del = l->as<DeleteSpanWithId>()) {
    const auto start = static_cast<std::size_t>(del->span.start());
    list_drain(start, start + del->span.len(), [&](CompactIdLp, const Element& e) {
      if (const ContainerID* c = e.value.as_container()) dropped.push_back(*c);
    });
  } else if (const auto* mv = l->as<ListMove>()) {
    insert_item(mv->from < mv->to ? mv->to + 1 : mv->to, id);
    update_pos(compact(mv->elem_id), id.idlp(), true);
  } else if (const auto* set = l->as<ListSet>()) {
    std::optional<VeskValue> old = update_value(compact(set->elem_id), set->value, id.idlp());
    if (old && old->as_container()) dropped.push_back(*old->as_container());
  } else {
    panic("InternalError: a movable list state got a list op it does not apply");
  }
  return dropped;
}

VeskResult<void> MovableListState::validate_diff(const InternalDiff& diff) const {
  const auto* d = diff.as_movable_list();
  if (!d) panic("InternalError: a movable list state got a diff of another kind");
  std::size_t p = 0;
  std::size_t l = include_dead_len();
  auto fail = [](std::string m) {
    return std::unexpected(vesk_common::VeskError::DecodeError(std::move(m)));
  };
  for (const auto& item : d->list.vec) {
    if (const auto* r = item.as_retain()) {
      p += r->retain;
      if (l < p)
        return fail(fmt::format("movable list diff retains {} items but state only has {}", p, l));
    } else if (const auto* i = item.as_insert()) {
      if (l < p)
        return fail(fmt::format("movable list diff inserts at {} but state only has {}", p, l));
      p += i->insert.size();
      l += i->insert.size();
    } else {
      const std::size_t n = item.as_delete()->delete_;
      if (l < p + n)
        return fail(
            fmt::format("movable list diff deletes {} at {} but state only has {}", n, p, l));
      l -= n;
    }
  }
  for (const auto& [id, e] : d->elements) {
    if ((!e.pos || !e.value_id) && !elements_.contains(id)) {
      return std::unexpected(
          vesk_common::VeskError::Unknown(vesk_common::error::format_internal_error_message(
              "movable list diff lacks the value or position of an element absent from state")));
    }
  }
  return {};
}

const MovableListState::ListItem& MovableListState::item_at(std::size_t p) const {
  if (p >= include_dead_len()) panic("InternalError: a movable list position beyond its items");
  auto q = items_.query_with_finder_return<LaneFinder>(Query{p, IndexKind::ForOp}).first;
  return items_.get_elem(q->cursor.leaf);
}

std::size_t MovableListState::user_index_of(std::size_t p) const {
  if (p == include_dead_len()) return len();
  if (p > include_dead_len()) panic("InternalError: a movable list position beyond its items");
  auto q = items_.query_with_finder_return<LaneFinder>(Query{p, IndexKind::ForOp}).first;
  return leaf_index(q->cursor.leaf, IndexKind::ForUser);
}

Diff MovableListState::apply_diff_and_convert(const InternalDiff& diff,
                                              const DiffApplyContext& ctx) {
  const auto* d = diff.as_movable_list();
  if (!d) panic("InternalError: a movable list state got a diff of another kind");
  const DiffMode mode = ctx.mode;
  auto elements = d->elements;
  ListDiff event;
  auto compose_at = [&](std::size_t pos, auto&& piece) {
    ListDiff small;
    if (pos != 0) small.push_retain(pos, ListDeltaMeta{});
    piece(small);
    event.compose(small);
  };
  auto compose_insert = [&](std::size_t pos, const VeskValue& v, bool from_move) {
    compose_at(pos, [&](ListDiff& s) {
      s.push_insert(ListValueChunk::from(to_event_value(v, ctx)), ListDeltaMeta{from_move});
    });
  };
  auto compose_delete = [&](std::size_t pos, std::size_t n) {
    compose_at(pos, [&](ListDiff& s) { s.push_delete(n); });
  };

  // 1. Deletes of the list part.
  std::unordered_map<CompactIdLp, std::pair<std::size_t, VeskValue>, movable_list::CompactHash>
      removed;
  std::size_t count = 0;
  std::size_t p = 0;
  for (const auto& item : d->list.vec) {
    if (const auto* r = item.as_retain()) {
      p += r->retain;
      continue;
    }
    if (item.as_insert()) continue;
    const std::size_t n = item.as_delete()->delete_;
    const std::size_t u1 = user_index_of(p);
    const std::size_t u2 = user_index_of(p + n);
    if (u2 > u1) compose_delete(u1, u2 - u1);
    std::size_t got = 0;
    list_drain(p, p + n, [&](CompactIdLp id, const Element& e) {
      removed[id] = {count++, e.value};
      ++got;
      if (mode == DiffMode::Checkout) return;
      auto entry = elements.find(id);
      if (entry == elements.end()) return;
      if (!entry->second.value_id) {
        entry->second.value_id = e.value_id;
        entry->second.value = e.value;
        entry->second.value_updated = false;
      }
      if (!entry->second.pos) entry->second.pos = e.pos;
    });
    if (u1 + got != u2) panic("assertion failed: removed elements match the removed visible items");
  }
  // 2. Inserts of the list part.
  p = 0;
  for (const auto& item : d->list.vec) {
    if (const auto* r = item.as_retain()) {
      p += r->retain;
    } else if (const auto* i = item.as_insert()) {
      for (const IdFull& id : i->insert) insert_item(p++, id);
    }
  }
  // 3. Elements.
  auto place = [&](CompactIdLp id, IdLp pos, bool value_updated) {
    const UpdatePosResult r = update_pos(id, pos, false);
    const EventPos ev = convert_update_to_event_pos(r);
    if (ev.insert) {
      const VeskValue value = elements_.at(id).value;
      bool same_as_removed = false;
      if (auto it = removed.find(id); it != removed.end()) {
        same_as_removed = it->second.second == value;
        removed.erase(it);
      }
      compose_insert(*ev.insert, value,
                     same_as_removed || (!value_updated && ev.remove.has_value()));
    }
    if (ev.remove) compose_delete(*ev.remove, 1);
    if (!ev.became_visible) elements_.erase(id);
  };
  for (auto& [id, entry] : elements) {
    auto it = elements_.find(id);
    if (it != elements_.end()) {
      if (entry.value_id) {
        const Element& cur = it->second;
        if (mode == DiffMode::Import && !idlp_less(cur.value_id, *entry.value_id)) {
        } else if (cur.value == entry.value) {
          if (!(cur.value_id == *entry.value_id)) update_value(id, entry.value, *entry.value_id);
        } else {
          removed.erase(id);
          update_value(id, entry.value, *entry.value_id);
          const Element& now = elements_.at(id);
          if (auto leaf = item_leaves_.find(now.pos);
              leaf != item_leaves_.end() &&
              items_.get_elem(leaf->second).pointed_by == std::optional<CompactIdLp>(id)) {
            const std::size_t u = leaf_index(leaf->second, IndexKind::ForUser);
            compose_delete(u, 1);
            compose_insert(u, entry.value, false);
          }
        }
      }
      if (entry.pos && !(elements_.at(id).pos == *entry.pos) &&
          (mode != DiffMode::Import || idlp_less(elements_.at(id).pos, *entry.pos))) {
        place(id, *entry.pos, entry.value_updated);
      }
      continue;
    }
    if (!entry.pos) panic("validated new movable-list element must have a position");
    if (!entry.value_id) panic("validated new movable-list element must have a value id");
    update_value(id, entry.value, *entry.value_id);
    place(id, *entry.pos, entry.value_updated);
  }
  // 4. Elements removed and not placed again stay gone.
  for (const auto& [id, _] : removed) elements_.erase(id);
  return Diff(std::move(event));
}

Diff MovableListState::to_diff(const DiffApplyContext& ctx) const {
  std::vector<ValueOrHandler> values;
  for_each_item([&](const ListItem& i) {
    if (i.pointed_by) values.push_back(to_event_value(elements_.at(*i.pointed_by).value, ctx));
  });
  return Diff(ListDiff::from_many(values));
}

VeskValue MovableListState::get_value() const {
  std::vector<VeskValue> values;
  values.reserve(len());
  for_each_item([&](const ListItem& i) {
    if (!i.pointed_by) return;
    auto it = elements_.find(*i.pointed_by);
    if (it == elements_.end()) panic("no entry found for key");
    values.push_back(it->second.value);
  });
  return VeskValue::List(std::move(values));
}

std::vector<ContainerID> MovableListState::get_child_containers() const {
  std::vector<ContainerID> out;
  for (const auto& [cid, elem] : child_elements_) {
    auto it = elements_.find(elem);
    if (it != elements_.end() && it->second.value.as_container() &&
        *it->second.value.as_container() == cid)
      out.push_back(cid);
  }
  return out;
}

bool operator==(const MovableListState& a, const MovableListState& b) {
  std::vector<MovableListState::ListItem> x;
  std::vector<MovableListState::ListItem> y;
  a.for_each_item([&](const auto& i) { x.push_back(i); });
  b.for_each_item([&](const auto& i) { y.push_back(i); });
  if (x != y || a.elements_.size() != b.elements_.size()) return false;
  for (const auto& [id, e] : a.elements_) {
    auto it = b.elements_.find(id);
    if (it == b.elements_.end() || !(it->second.value == e.value) ||
        !(it->second.value_id == e.value_id) || !(it->second.pos == e.pos)) {
      return false;
    }
  }
  return true;
}

}  // namespace vesk_internal
