// Sequence deltas of lists and movable lists before their values are
// converted for events: `Delta` of V, an ordered run of `DeltaItem`s read
// from the start of the old sequence (retain n, insert values, delete n),
// kept normalised by `push`, and `compose`, which gives the delta equal to
// applying one delta and then another. V is `SliceWithId` (list values) or
// `IdFullList` (movable-list positions), seq_value.h. These deltas carry no
// attributes.
//
// Plain values; not synchronised.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vesk-common/debug_text.h"
#include "vesk-internal/delta/seq_value.h"

namespace vesk_internal::delta {

template <class V>
class DeltaItem {
 public:
  struct Retain {
    std::size_t retain = 0;
  };
  struct Insert {
    V insert;
  };
  struct Delete {
    std::size_t delete_ = 0;
  };

  static DeltaItem retain(std::size_t n) { return DeltaItem(Retain{n}); }
  static DeltaItem insert(V values) { return DeltaItem(Insert{std::move(values)}); }
  static DeltaItem delete_(std::size_t n) { return DeltaItem(Delete{n}); }

  bool is_retain() const { return std::holds_alternative<Retain>(v_); }
  bool is_insert() const { return std::holds_alternative<Insert>(v_); }
  bool is_delete() const { return std::holds_alternative<Delete>(v_); }
  Retain* as_retain() { return std::get_if<Retain>(&v_); }
  const Retain* as_retain() const { return std::get_if<Retain>(&v_); }
  Insert* as_insert() { return std::get_if<Insert>(&v_); }
  const Insert* as_insert() const { return std::get_if<Insert>(&v_); }
  Delete* as_delete() { return std::get_if<Delete>(&v_); }
  const Delete* as_delete() const { return std::get_if<Delete>(&v_); }

  std::size_t len() const {
    if (const Retain* r = as_retain()) return r->retain;
    if (const Delete* d = as_delete()) return d->delete_;
    return SeqValue<V>::len(std::get<Insert>(v_).insert);
  }

  // The first n of this item (n below its length); this item keeps the rest.
  DeltaItem take(std::size_t n) {
    if (Retain* r = as_retain()) {
      r->retain -= n;
      return retain(n);
    }
    if (Delete* d = as_delete()) {
      d->delete_ -= n;
      return delete_(n);
    }
    return insert(SeqValue<V>::take(std::get<Insert>(v_).insert, n));
  }

  // "Retain { retain: 2, attributes: {} }", "Insert { insert: ..., attributes:
  // {} }", "Delete { delete: 1, attributes: {} }".
  std::string debug() const {
    if (const Retain* r = as_retain()) {
      return vesk_common::DebugStruct("Retain", false)
          .field("retain", fmt::to_string(r->retain))
          .field("attributes", "{}")
          .finish();
    }
    if (const Delete* d = as_delete()) {
      return vesk_common::DebugStruct("Delete", false)
          .field("delete", fmt::to_string(d->delete_))
          .field("attributes", "{}")
          .finish();
    }
    return vesk_common::DebugStruct("Insert", false)
        .field("insert", SeqValue<V>::debug(std::get<Insert>(v_).insert))
        .field("attributes", "{}")
        .finish();
  }

 private:
  explicit DeltaItem(Retain r) : v_(r) {}
  explicit DeltaItem(Insert i) : v_(std::move(i)) {}
  explicit DeltaItem(Delete d) : v_(d) {}
  std::variant<Retain, Insert, Delete> v_;
};

// Pieces of a delta's items taken from the front; an exhausted iterator
// behaves as an endless retain.
template <class V>
class DeltaIterator {
 public:
  using Item = DeltaItem<V>;
  static constexpr std::size_t kEndless = std::numeric_limits<std::size_t>::max();

  explicit DeltaIterator(std::vector<Item> items) : stack_(std::move(items)) {
    std::reverse(stack_.begin(), stack_.end());
  }

  bool has_next() const { return !stack_.empty(); }
  const Item* peek() const { return stack_.empty() ? nullptr : &stack_.back(); }
  Item* peek_mut() { return stack_.empty() ? nullptr : &stack_.back(); }
  std::size_t peek_len() const { return stack_.empty() ? kEndless : stack_.back().len(); }
  Item pop() {
    Item top = std::move(stack_.back());
    stack_.pop_back();
    return top;
  }
  // The next piece of at most n; a retain of the other side's length once
  // nothing is left.
  Item next_with_ref(std::size_t n, const Item& other) {
    if (stack_.empty()) return Item::retain(other.len());
    if (stack_.back().len() <= n) return pop();
    return stack_.back().take(n);
  }
  // What is left, in order.
  std::vector<Item> rest() && {
    std::reverse(stack_.begin(), stack_.end());
    return std::move(stack_);
  }

 private:
  std::vector<Item> stack_;
};

template <class V>
class Delta {
 public:
  using Item = DeltaItem<V>;

  std::vector<Item> vec;

  bool is_empty() const { return vec.empty(); }

  // Appends, keeping the delta normalised: neighbouring retains and deletes
  // add up, joinable inserts join, and an insert goes before a delete at the
  // same place. Items of length 0 change nothing and are dropped.
  void push(Item item) {
    if (item.len() == 0) return;
    if (vec.empty()) {
      vec.push_back(std::move(item));
      return;
    }
    Item& last = vec.back();
    if (item.is_delete() && last.is_delete()) {
      last.as_delete()->delete_ += item.as_delete()->delete_;
      return;
    }
    if (item.is_insert() && last.is_delete()) {
      if (vec.size() == 1) {
        vec.insert(vec.begin(), std::move(item));
        return;
      }
      Item& before = vec[vec.size() - 2];
      if (before.is_insert() &&
          SeqValue<V>::try_merge(before.as_insert()->insert, item.as_insert()->insert)) {
        return;
      }
      vec.insert(vec.end() - 1, std::move(item));
      return;
    }
    if (item.is_insert() && last.is_insert() &&
        SeqValue<V>::try_merge(last.as_insert()->insert, item.as_insert()->insert)) {
      return;
    }
    if (item.is_retain() && last.is_retain()) {
      last.as_retain()->retain += item.as_retain()->retain;
      return;
    }
    vec.push_back(std::move(item));
  }

  Delta& retain(std::size_t n) {
    push(Item::retain(n));
    return *this;
  }
  Delta& insert(V values) {
    push(Item::insert(std::move(values)));
    return *this;
  }
  Delta& delete_(std::size_t n) {
    push(Item::delete_(n));
    return *this;
  }

  // This delta followed by `other`, whose positions refer to the sequence
  // as this delta leaves it.
  Delta compose(Delta other) && {
    DeltaIterator<V> a(std::move(vec));
    DeltaIterator<V> b(std::move(other.vec));
    Delta out;
    if (const Item* first = b.peek(); first != nullptr && first->is_retain()) {
      std::size_t r = first->len();
      while (a.has_next() && a.peek()->is_insert() && a.peek_len() <= r) {
        r -= a.peek_len();
        out.push(a.pop());
      }
      if (r == 0) {
        (void)b.pop();
      } else {
        b.peek_mut()->as_retain()->retain = r;
      }
    }
    while (a.has_next() || b.has_next()) {
      if (b.has_next() && b.peek()->is_insert()) {
        out.push(b.pop());
        continue;
      }
      if (a.has_next() && a.peek()->is_delete()) {
        out.push(a.pop());
        continue;
      }
      const std::size_t n = std::min(a.peek_len(), b.peek_len());
      const Item ref = Item::retain(n);
      Item pa = a.next_with_ref(n, ref);
      Item pb = b.next_with_ref(n, ref);
      if (pb.is_retain()) {
        out.push(std::move(pa));
        if (!b.has_next()) {
          for (Item& rest : std::move(a).rest()) out.push(std::move(rest));
          break;
        }
      } else if (pa.is_retain()) {
        out.push(Item::delete_(n));
      }
      // A deleted insert of A vanishes with B's delete.
    }
    while (!out.vec.empty() && out.vec.back().is_retain()) out.vec.pop_back();
    return out;
  }

  // "Delta { vec: [...] }".
  std::string debug() const {
    std::string items = "[";
    for (std::size_t i = 0; i < vec.size(); ++i) items += (i ? ", " : "") + vec[i].debug();
    items += "]";
    return vesk_common::DebugStruct("Delta", false).field("vec", items).finish();
  }
};

}  // namespace vesk_internal::delta
