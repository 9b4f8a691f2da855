/*
 * Keeps the mark ops of a text range in two sorted levels, entries by key and, within a key, ops
 * by slot, and picks the flag byte for new marks and unmarks. Lookups are binary searches, so
 * every change has to keep both levels sorted. A key's entry goes away with its last op, which
 * lets `get` stand for presence and lets equality compare entries directly.
 */
#include "vesk-internal/op/style.h"

#include <algorithm>

namespace vesk_internal {

// One shared op, or two nulls, match by pointer; otherwise both must be non-null and equal in all
// fields.
bool same_style(const StyleOpPtr& a, const StyleOpPtr& b) {
  return a == b || (a && b && *a == *b);
}

void StyleValue::insert(StyleOpPtr op) {
  // Ops of one slot are neither before the other, so an op already holding this slot is exactly
  // where the search stops. That op stays and the new one is dropped, even if its value differs.
  auto it =
      std::lower_bound(set.begin(), set.end(), op,
                       [](const StyleOpPtr& a, const StyleOpPtr& b) { return a->before(*b); });
  if (it != set.end() && (*it)->same_slot(*op)) return;  // the set already holds this slot
  set.insert(it, std::move(op));
}

bool StyleValue::remove(const StyleOp& op) {
  // Matches Lamport time and peer alone; counter, key and value of `op` play no part.
  auto it =
      std::find_if(set.begin(), set.end(), [&](const StyleOpPtr& s) { return s->same_slot(op); });
  if (it == set.end()) return false;
  set.erase(it);
  return true;
}

bool operator==(const StyleValue& a, const StyleValue& b) {
  return std::equal(a.set.begin(), a.set.end(), b.set.begin(), b.set.end(), same_style);
}

namespace {
auto find_key(std::vector<Styles::Entry>& e, std::string_view key) {
  return std::lower_bound(e.begin(), e.end(), key, [](const Styles::Entry& x, std::string_view k) {
    return x.first.as_str() < k;
  });
}
}  // namespace

void Styles::insert(StyleOpPtr op) {
  auto it = find_key(entries_, op->key.as_str());
  if (it == entries_.end() || it->first.as_str() != op->key.as_str())
    it = entries_.insert(it, {op->key, StyleValue{}});
  // The op is moved only here, since its key is read above.
  it->second.insert(std::move(op));
}

bool Styles::remove(const StyleOp& op) {
  auto it = find_key(entries_, op.key.as_str());
  if (it == entries_.end() || it->first.as_str() != op.key.as_str()) return false;
  const bool removed = it->second.remove(op);
  if (it->second.set.empty()) entries_.erase(it);
  return removed;
}

const StyleValue* Styles::get(std::string_view key) const {
  auto it =
      std::lower_bound(entries_.begin(), entries_.end(), key,
                       [](const Entry& x, std::string_view k) { return x.first.as_str() < k; });
  if (it == entries_.end() || it->first.as_str() != key) return nullptr;
  return &it->second;
}

bool Styles::has_key_value(std::string_view key, const VeskValue& value) const {
  const StyleValue* v = get(key);
  if (!v || v->set.empty()) return false;
  return (*v->in_force())->value == value;
}

Styles Styles::intersect(const Styles& other) const {
  Styles out;
  for (const Entry& e : entries_) {
    const StyleValue* o = other.get(e.first.as_str());
    if (!o) continue;
    StyleValue both;
    for (const StyleOpPtr& op : e.second.set) {
      if (std::any_of(o->set.begin(), o->set.end(),
                      [&](const StyleOpPtr& x) { return x->same_slot(*op); })) {
        both.set.push_back(op);
      }
    }
    // Appending keeps `out` sorted, because keys and ops are visited in this set's own order.
    if (!both.set.empty()) out.entries_.push_back({e.first, std::move(both)});
  }
  return out;
}

const Styles& empty_styles() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static const Styles* const kEmpty = new Styles();
  return *kEmpty;
}

StyleConfigMap StyleConfigMap::default_rich_text_config() {
  StyleConfigMap m;
  for (const char* k : {"bold", "italic", "underline"}) m.insert(k, {StyleExpand::After});
  for (const char* k : {"link", "highlight", "comment", "code"}) m.insert(k, {StyleExpand::None});
  return m;
}

std::optional<StyleConfig> StyleConfigMap::get(std::string_view key) const {
  auto it = map_.find(InternalString(key));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::optional<TextStyleInfoFlag> StyleConfigMap::_get_style_flag(std::string_view key,
                                                                 bool for_removal) const {
  // Without a ':' `find` gives npos and the whole key is used; "comment:7" looks up "comment".
  const std::string_view base = key.substr(0, key.find(':'));
  std::optional<StyleConfig> c = get(base);
  if (!c) c = default_style_;
  if (!c) return std::nullopt;
  switch (c->expand) {
    case StyleExpand::Before:
      return TextStyleInfoFlag{0x82};
    case StyleExpand::After:
      return TextStyleInfoFlag{0x84};
    case StyleExpand::Both:
      // Both and None swap for an unmark: a style growing both ways gets 0x80 there, one growing
      // neither way gets 0x86. Before and After keep their flag.
      return TextStyleInfoFlag{static_cast<std::uint8_t>(for_removal ? 0x80 : 0x86)};
    case StyleExpand::None:
      return TextStyleInfoFlag{static_cast<std::uint8_t>(for_removal ? 0x86 : 0x80)};
  }
  return std::nullopt;
}

}  // namespace vesk_internal
