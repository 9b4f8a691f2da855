// Subscriber sets: tables of callbacks keyed by what they listen to, called
// while the set's own lock is not held.
//
// `SubscriberSet<K, C>`: per key a table of subscribers (called in rising
// id order) or, while one thread emits to that key, that thread's mark.
// Another thread emitting to the same key waits in 10 ms steps until the
// table is back; the same thread re-entering is refused
// (`CannotEmitEventDueToRecursiveCall`), which the queued form turns into
// queuing. Subscribers that join or leave during an emission are parked in
// `joining` / `dropped` and merged when the emission puts the table back.
//
// `SubscriberSetWithQueue<K, C, P>`: a set plus a per-key queue of payloads
// that arrived while the same thread was emitting to that key; the outer
// emission delivers them after the current payload, newest first. Queued
// payloads are held by shared pointer, so the payload type may still be
// incomplete where the set is only declared or held.
//
// `DeferredPanic`: keeps the first failure (a C++ exception) that a
// callback raised, so that the caller can raise it again once it has
// released its locks.
//
// Thread-safety: every operation may be called from any thread; the set's
// lock and the queue's lock are engine mutexes ("mutex") held only for
// bookkeeping, never across a callback, and never both at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "vesk-internal/lock/mutex.h"
#include "vesk-internal/lock/thread_mark.h"

namespace vesk_internal {

enum class SubscriptionError : std::uint8_t { CannotEmitEventDueToRecursiveCall };

// "CannotEmitEventDueToRecursiveCall".
const char* subscription_error_debug(SubscriptionError e);

// At most one captured failure.
class DeferredPanic {
 public:
  // Runs `f`; its result, or none when it threw (the first exception is
  // kept, later ones are discarded).
  template <class F>
  auto run(F&& f) -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>,
                                                      std::monostate, std::invoke_result_t<F>>> {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        std::forward<F>(f)();
        return std::monostate{};
      } else {
        return std::forward<F>(f)();
      }
    } catch (...) {
      keep(std::current_exception());
      return std::nullopt;
    }
  }
  void keep(std::exception_ptr e) {
    if (!payload_) payload_ = std::move(e);
  }
  bool holds() const { return payload_ != nullptr; }
  // Raises the kept failure, if any.
  void resume() {
    if (payload_) std::rethrow_exception(std::exchange(payload_, nullptr));
  }

 private:
  std::exception_ptr payload_;
};

// Shared handle to an optional boxed action; the last handle discards the
// action without running it.
class InnerSubscription {
 public:
  InnerSubscription() : cell_(std::make_shared<Cell>()) {}
  explicit InnerSubscription(std::function<void()> action) : InnerSubscription() {
    *cell_->lock() = std::move(action);
  }

 private:
  struct Cell : sync::Mutex<std::optional<std::function<void()>>> {
    ~Cell() {
      auto g = lock();
      g->reset();
    }
  };
  std::shared_ptr<Cell> cell_;
};

template <class C>
struct Subscriber {
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  C callback;
  InnerSubscription subscription;
};

template <class K, class C>
class SubscriberSet {
 public:
  using Table = std::map<std::uint64_t, Subscriber<C>>;

  SubscriberSet()
      : inner_(std::make_shared<sync::Mutex<State>>()), keyed_(std::make_shared<std::atomic<bool>>(false)) {}

  bool may_include(const K& key) const {
    auto g = inner_->lock();
    return g->subscribers.contains(key);
  }
  bool is_recursive_calling(const K& key) const {
    auto g = inner_->lock();
    auto it = g->subscribers.find(key);
    if (it == g->subscribers.end()) return false;
    const auto* mark = std::get_if<std::uintptr_t>(&it->second);
    return mark != nullptr && *mark == lock::thread_mark::current();
  }
  // Asked by every commit: read without the lock (see `keyed_`).
  bool is_empty() const { return !keyed_->load(std::memory_order_acquire); }

  // Adds a subscriber under `key`; ids rise within the set. A subscriber
  // added while the key is being emitted to joins when the table returns.
  std::uint64_t insert(const K& key, C callback) {
    auto g = inner_->lock();
    const std::uint64_t id = g->next_id++;
    Subscriber<C> s{.callback = std::move(callback)};
    auto it = g->subscribers.find(key);
    if (it != g->subscribers.end() && std::holds_alternative<Table>(it->second))
      std::get<Table>(it->second).emplace(id, std::move(s));
    else if (it == g->subscribers.end()) {
      g->subscribers.emplace(key, Table{{id, std::move(s)}});
      keyed_->store(true, std::memory_order_release);
    } else
      g->joining[key].emplace(id, std::move(s));
    return id;
  }
  // Removes a subscriber; one removed during its key's emission goes when
  // the emission ends.
  void remove(const K& key, std::uint64_t id) {
    std::optional<Subscriber<C>> gone;
    auto g = inner_->lock();
    auto it = g->subscribers.find(key);
    if (it != g->subscribers.end() && std::holds_alternative<Table>(it->second)) {
      auto& t = std::get<Table>(it->second);
      if (auto s = t.find(id); s != t.end()) {
        gone.emplace(std::move(s->second));
        t.erase(s);
      }
    } else if (it != g->subscribers.end()) {
      g->dropped.emplace(key, id);
    }
    g.release();
  }

  // Calls `f` with each active subscriber's callback of `key`; `f` returns
  // whether the subscriber stays. A failure inside `f` keeps the
  // subscriber and is raised again after the table is back.
  template <class F>
  std::optional<SubscriptionError> retain(const K& key, F&& f) {
    std::optional<Table> taken;
    for (;;) {
      auto g = inner_->lock();
      auto it = g->subscribers.find(key);
      if (it == g->subscribers.end()) return std::nullopt;
      if (const auto* mark = std::get_if<std::uintptr_t>(&it->second)) {
        if (*mark == lock::thread_mark::current())
          return SubscriptionError::CannotEmitEventDueToRecursiveCall;
        g.release();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      taken.emplace(std::move(std::get<Table>(it->second)));
      it->second = lock::thread_mark::current();
      break;
    }
    walk_and_put_back(key, std::move(*taken), std::forward<F>(f));
    return std::nullopt;
  }

  // The part of `retain` after the table was taken out (the queued set
  // takes it out itself).
  template <class F>
  void walk_and_put_back(const K& key, Table table, F&& f) {
    DeferredPanic failure;
    std::vector<Subscriber<C>> released;
    for (auto it = table.begin(); it != table.end();) {
      if (!it->second.active->load(std::memory_order_acquire)) {
        ++it;
        continue;
      }
      auto keep = failure.run([&] { return f(it->second.callback); });
      if (keep && !*keep) {
        released.push_back(std::move(it->second));
        it = table.erase(it);
      } else {
        ++it;
      }
    }
    released.clear();
    {
      auto g = inner_->lock();
      auto it = g->subscribers.find(key);
      if (it != g->subscribers.end()) {
        if (auto* added = std::get_if<Table>(&it->second))
          for (auto& [id, s] : *added) table.insert_or_assign(id, std::move(s));
        g->subscribers.erase(it);
      }
      if (auto j = g->joining.find(key); j != g->joining.end()) {
        for (auto& [id, s] : j->second) table.insert_or_assign(id, std::move(s));
        g->joining.erase(j);
      }
      std::set<std::pair<K, std::uint64_t>> rest;
      for (auto& pair : g->dropped) {
        if (pair.first == key) {
          if (auto s = table.find(pair.second); s != table.end()) {
            released.push_back(std::move(s->second));
            table.erase(s);
          }
        } else {
          rest.insert(pair);
        }
      }
      g->dropped = std::move(rest);
      g->subscribers.insert_or_assign(key, std::move(table));
    }
    released.clear();
    failure.resume();
  }

  // Takes the key's table out for an emission: none when the key has no
  // slot, the table otherwise; `busy_same` / `busy_other` tell a thread
  // mark in the slot.
  enum class Take : std::uint8_t { NoSlot, Taken, BusySame, BusyOther };
  Take try_take(const K& key, Table& out) {
    auto g = inner_->lock();
    auto it = g->subscribers.find(key);
    if (it == g->subscribers.end()) return Take::NoSlot;
    if (const auto* mark = std::get_if<std::uintptr_t>(&it->second))
      return *mark == lock::thread_mark::current() ? Take::BusySame : Take::BusyOther;
    out = std::move(std::get<Table>(it->second));
    it->second = lock::thread_mark::current();
    return Take::Taken;
  }

 private:
  struct State {
    std::map<K, std::variant<Table, std::uintptr_t>> subscribers;
    std::map<K, Table> joining;
    std::set<std::pair<K, std::uint64_t>> dropped;
    std::uint64_t next_id = 0;
  };
  std::shared_ptr<sync::Mutex<State>> inner_;
  // Whether `subscribers` holds a key. A key's slot stays once made (its
  // table may run empty; an emission puts it back under the same lock hold
  // it takes it out), so this turns true at the first insertion only.
  std::shared_ptr<std::atomic<bool>> keyed_;
};

template <class K, class C, class P>
class WeakSubscriberSetWithQueue;

template <class K, class C, class P>
class SubscriberSetWithQueue {
 public:
  using Queue = sync::Mutex<std::map<K, std::vector<std::shared_ptr<const P>>>>;

  SubscriberSetWithQueue() : queue_(std::make_shared<Queue>()) {}

  SubscriberSet<K, C>& set() { return set_; }
  const SubscriberSet<K, C>& set() const { return set_; }
  bool is_empty() const { return set_.is_empty(); }

  // Delivers `payload` to every subscriber of `key`; a callback returning
  // false is removed. A payload emitted to the key from inside one of its
  // callbacks on this thread is queued and delivered after the current one.
  void emit(const K& key, P payload) {
    std::vector<std::shared_ptr<const P>> pending;
    pending.push_back(std::make_shared<const P>(std::move(payload)));
    while (!pending.empty()) {
      std::shared_ptr<const P> p = std::move(pending.back());
      pending.pop_back();
      typename SubscriberSet<K, C>::Table table;
      bool delivered = false;
      for (;;) {
        const auto took = set_.try_take(key, table);
        if (took == SubscriberSet<K, C>::Take::BusyOther) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        if (took == SubscriberSet<K, C>::Take::BusySame) {
          auto q = queue_->lock();
          (*q)[key].push_back(std::move(p));
          delivered = true;  // left to the outer emission
          break;
        }
        if (took == SubscriberSet<K, C>::Take::Taken)
          set_.walk_and_put_back(key, std::move(table), [&](C& cb) { return cb(*p); });
        break;
      }
      if (delivered) continue;
      auto q = queue_->lock();
      if (auto it = q->find(key); it != q->end()) {
        for (auto& queued : it->second) pending.push_back(std::move(queued));
        q->erase(it);
      }
    }
  }

 private:
  friend class WeakSubscriberSetWithQueue<K, C, P>;
  SubscriberSetWithQueue(SubscriberSet<K, C> set, std::shared_ptr<Queue> queue)
      : set_(std::move(set)), queue_(std::move(queue)) {}
  SubscriberSet<K, C> set_;
  std::shared_ptr<Queue> queue_;
};

// Keys of the sets that have one slot only.
using SingleKey = std::monostate;

}  // namespace vesk_internal
