/*
 * Forwards byte-keyed reads and writes to a sorted store behind a shared mutex, and builds the
 * bulk operations from scans. Simple calls lock inside the expression that calls the store, so the
 * temporary guard lives until the store has answered. Bulk calls keep a named guard and hand the
 * bare store to the private scan, which collects entries into a vector before anything is removed.
 */
#include "vesk-internal/state/kv_wrapper.h"

namespace vesk_internal {

using vesk_kv_store::Bound;

KvWrapper::KvWrapper() : KvWrapper(std::make_unique<vesk_kv_store::MemKvStore>()) {}

KvWrapper::KvWrapper(std::unique_ptr<vesk_kv_store::KvStore> store)
    : kv_(std::make_shared<Locked>(std::move(store))) {}

// The caller must already hold the lock on s. The iterator tells failure from the end: a failed
// next returns its error and drops what was collected, while an empty optional ends the scan
// normally.
VeskResult<std::vector<KvPair>> KvWrapper::scan(vesk_kv_store::KvStore& s, const Bound& a,
                                                const Bound& b) {
  auto it = s.scan(a, b);
  if (!it) return std::unexpected(std::move(it).error());
  std::vector<KvPair> out;
  for (;;) {
    auto next = (*it)->next();
    if (!next) return std::unexpected(std::move(next).error());
    if (!*next) return out;
    out.push_back(std::move(**next));
  }
}

VeskResult<std::optional<SharedBytes>> KvWrapper::get(ByteView key) const {
  return (*kv_->lock())->get(key);
}
void KvWrapper::insert(ByteView key, SharedBytes value) {
  (*kv_->lock())->set(key, std::move(value));
}
VeskResult<std::optional<SharedBytes>> KvWrapper::remove(ByteView key) {
  return (*kv_->lock())->remove(key);
}
VeskResult<bool> KvWrapper::contains_key(ByteView key) const {
  return (*kv_->lock())->contains_key(key);
}
VeskResult<bool> KvWrapper::is_empty() const {
  return (*kv_->lock())->is_empty();
}

VeskResult<std::vector<SharedBytes>> KvWrapper::scan_all_keys() const {
  auto g = kv_->lock();
  auto all = scan(**g, Bound::unbounded(), Bound::unbounded());
  if (!all) return std::unexpected(std::move(all).error());
  std::vector<SharedBytes> out;
  out.reserve(all->size());
  for (auto& [k, v] : *all) out.push_back(std::move(k));
  return out;
}

VeskResult<std::vector<KvPair>> KvWrapper::scan_all_entries() const {
  auto g = kv_->lock();
  return scan(**g, Bound::unbounded(), Bound::unbounded());
}

VeskResult<std::vector<KvPair>> KvWrapper::scan_range_entries(ByteView start, ByteView end) const {
  auto g = kv_->lock();
  return scan(**g, Bound::included(SharedBytes::copy_of(start)),
              Bound::excluded(SharedBytes::copy_of(end)));
}

VeskResult<std::set<std::vector<std::uint8_t>>> KvWrapper::keys() const {
  // The lock is released when scan_all_keys returns, so the set is built without holding it.
  auto k = scan_all_keys();
  if (!k) return std::unexpected(std::move(k).error());
  std::set<std::vector<std::uint8_t>> out;
  for (const SharedBytes& b : *k) out.emplace(b.begin(), b.end());
  return out;
}

VeskResult<SharedBytes> KvWrapper::export_all() {
  return (*kv_->lock())->export_all();
}

std::expected<void, std::string> KvWrapper::import(SharedBytes bytes) {
  return (*kv_->lock())->import_all(std::move(bytes));
}

void KvWrapper::set_all(std::vector<KvPair> entries) {
  auto g = kv_->lock();
  for (auto& [k, v] : entries) (*g)->set(k.span(), std::move(v));
}

VeskResult<void> KvWrapper::retain_keys(const std::set<std::vector<std::uint8_t>>& keep) {
  auto g = kv_->lock();
  auto all = scan(**g, Bound::unbounded(), Bound::unbounded());
  if (!all) return std::unexpected(std::move(all).error());
  // Walking the collected vector keeps removals from changing the store under a live iterator.
  // With keys a, b, c and keep = {b}, a and c go; an empty keep removes every key. Removals made
  // before an error stay made.
  for (const auto& [k, v] : *all) {
    if (keep.contains(std::vector<std::uint8_t>(k.begin(), k.end()))) continue;
    if (auto r = (*g)->remove(k.span()); !r) return std::unexpected(std::move(r).error());
  }
  return {};
}

VeskResult<void> KvWrapper::remove_same(const KvWrapper& other) {
  // Two handles on one store share one mutex, so taking both locks would lock it twice from the
  // same thread. Every entry equals itself there, so the store is simply emptied.
  if (same_store(other)) {
    auto g = kv_->lock();
    auto all = scan(**g, Bound::unbounded(), Bound::unbounded());
    if (!all) return std::unexpected(std::move(all).error());
    for (const auto& [k, v] : *all) {
      if (auto r = (*g)->remove(k.span()); !r) return std::unexpected(std::move(r).error());
    }
    return {};
  }
  auto theirs = other.kv_->lock();
  auto mine = kv_->lock();
  auto all = scan(**theirs, Bound::unbounded(), Bound::unbounded());
  if (!all) return std::unexpected(std::move(all).error());
  for (const auto& [k, v] : *all) {
    auto cur = (*mine)->get(k.span());
    if (!cur) return std::unexpected(std::move(cur).error());
    if (*cur && **cur == v) {
      if (auto r = (*mine)->remove(k.span()); !r) return std::unexpected(std::move(r).error());
    }
  }
  return {};
}

KvWrapper KvWrapper::clone() const {
  // The engine lock covers only the copying and ends with this statement. The copy has its own
  // mutex, held while its store moves into the new wrapper.
  vesk_kv_store::KvStoreHandle copy = (*kv_->lock())->clone_store();
  std::lock_guard<std::mutex> l(copy->mutex);
  return KvWrapper(std::move(copy->store));
}

}  // namespace vesk_internal
