// A map that one owner writes and any thread reads without waiting for the
// writer: the remote map's table from endpoint id to actor inbox, read by
// the datagram send path. The owner replaces the whole table on every
// change (copy on write; changes are rare: an actor starts or ends), and a
// reader takes the current table with one atomic load, so it sees either
// the old or the new entry, never a half-made one.
//
// Thread-safety: writes (get_or_insert_with, insert, remove) come from the
// owner's task only; `get`, `for_each` and `debug` from any thread, on the
// map or on any ReadOnlyMap view of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace varrow::socket {

template <class K, class V, class Hash = std::hash<K>>
class ReadOnlyMap;

template <class K, class V, class Hash = std::hash<K>>
class ConcurrentReadMap {
 public:
  using Table = std::unordered_map<K, V, Hash>;

  ConcurrentReadMap() : shared_(std::make_shared<Shared>()) {}

  // The value under `key`; made by `maker()` and inserted when absent.
  template <class Maker>
  V get_or_insert_with(const K& key, Maker&& maker) {
    if (auto v = get(key)) return *std::move(v);
    V made = std::forward<Maker>(maker)();
    insert(key, made);
    return made;
  }
  // Inserts or replaces.
  void insert(const K& key, V value) {
    auto next = std::make_shared<Table>(*load());
    next->insert_or_assign(key, std::move(value));
    shared_->table.store(std::move(next));
  }
  // True when there was an entry.
  bool remove(const K& key) {
    auto current = load();
    if (!current->contains(key)) return false;
    auto next = std::make_shared<Table>(*current);
    next->erase(key);
    shared_->table.store(std::move(next));
    return true;
  }

  std::optional<V> get(const K& key) const { return lookup(*shared_, key); }
  std::size_t size() const { return load()->size(); }
  // Calls f(key, value) for a consistent copy of the entries.
  template <class F>
  void for_each(F&& f) const {
    auto table = load();
    for (const auto& [k, v] : *table) f(k, v);
  }
  ReadOnlyMap<K, V, Hash> read_only() const { return ReadOnlyMap<K, V, Hash>(shared_); }

 private:
  friend class ReadOnlyMap<K, V, Hash>;
  struct Shared {
    std::atomic<std::shared_ptr<const Table>> table{std::make_shared<const Table>()};
  };
  std::shared_ptr<const Table> load() const { return shared_->table.load(); }
  static std::optional<V> lookup(const Shared& s, const K& key) {
    auto table = s.table.load();
    auto it = table->find(key);
    if (it == table->end()) return std::nullopt;
    return it->second;
  }

  std::shared_ptr<Shared> shared_;
};

// A reader's view of a ConcurrentReadMap; copies share the map.
template <class K, class V, class Hash>
class ReadOnlyMap {
 public:
  std::optional<V> get(const K& key) const {
    return ConcurrentReadMap<K, V, Hash>::lookup(*shared_, key);
  }
  std::size_t size() const { return shared_->table.load()->size(); }
  template <class F>
  void for_each(F&& f) const {
    auto table = shared_->table.load();
    for (const auto& [k, v] : *table) f(k, v);
  }

 private:
  friend class ConcurrentReadMap<K, V, Hash>;
  using Shared = typename ConcurrentReadMap<K, V, Hash>::Shared;
  explicit ReadOnlyMap(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace varrow::socket
