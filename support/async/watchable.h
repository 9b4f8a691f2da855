// A watchable value: the latest value of something, a version counter that
// goes up with every change, and watchers that wait for the next change.
//
// Watchable<T> copies share one value; when the last copy is gone the value
// is closed and every watcher, once it has seen the last change, gets
// CommonError::Closed. A Watcher remembers the version it saw last:
// `changed()` returns at once when a newer version exists, so no change is
// missed between two waits, while changes that pile up in between are seen
// as one (the latest value). A new Watcher starts at the current version; a
// copied Watcher starts where its original stands.
//
// Thread-safety: any handle may be used from any thread; one handle object
// is not used by two threads at once. `modify` runs its function under the
// value's lock: the function must not touch this watchable.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/async/wait_queue.h"
#include "support/error.h"

namespace support::async {

namespace detail {

struct WatchCore {
  std::mutex mutex;
  WaitQueue watchers;
  std::uint64_t version = 0;
  bool closed = false;
  // Derived values (map, join) that follow this one; run under the lock
  // after every change, dropped when the value closes.
  std::vector<std::function<void()>> listeners;

  // Called with the lock held after the value changed.
  void bump_locked();
};

template <class T>
struct WatchState : WatchCore {
  template <class... Args>
  explicit WatchState(Args&&... args) : value(std::forward<Args>(args)...) {}
  T value;
};

// The writers' side: when the last Watchable copy goes, watchers are told.
struct WatchableLife {
  explicit WatchableLife(std::shared_ptr<WatchCore> c) : core(std::move(c)) {}
  WatchableLife(const WatchableLife&) = delete;
  WatchableLife& operator=(const WatchableLife&) = delete;
  ~WatchableLife();
  std::shared_ptr<WatchCore> core;
};

}  // namespace detail

template <class T>
class Watcher;

template <class T>
class Watchable {
 public:
  Watchable() requires std::default_initializable<T> : Watchable(T()) {}
  explicit Watchable(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    state_ = state.get();
    life_ = std::make_shared<detail::WatchableLife>(std::move(state));
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  // Stores `value` as a change (even when equal) and returns the old value.
  T set(T value) {
    std::unique_lock lock(state_->mutex);
    std::swap(state_->value, value);
    state_->bump_locked();
    lock.unlock();
    return value;
  }

  // Stores `value` only when it differs from the current one; true then.
  // An equal value wakes no watcher.
  bool set_if_changed(T value) requires std::equality_comparable<T> {
    std::unique_lock lock(state_->mutex);
    if (state_->value == value) return false;
    std::swap(state_->value, value);
    state_->bump_locked();
    lock.unlock();
    return true;  // the old value is destroyed here, without the lock
  }

  // Changes the value in place with `f(T&)`. When `f` returns bool, only
  // true counts as a change; otherwise every call is a change.
  template <class F>
  requires std::invocable<F&, T&>
  auto modify(F f) {
    std::lock_guard lock(state_->mutex);
    if constexpr (std::is_same_v<std::invoke_result_t<F&, T&>, bool>) {
      bool changed = f(state_->value);
      if (changed) state_->bump_locked();
      return changed;
    } else {
      f(state_->value);
      state_->bump_locked();
    }
  }

  Watcher<T> watch() const {
    std::lock_guard lock(state_->mutex);
    return Watcher<T>(std::static_pointer_cast<detail::WatchState<T>>(
                          std::shared_ptr<detail::WatchCore>(life_->core)),
                      state_->version);
  }

 private:
  std::shared_ptr<detail::WatchableLife> life_;
  detail::WatchState<T>* state_;  // owned through life_
};

template <class T>
class Watcher {
 public:
  // The current value; does not count as having seen it.
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Waits until the value has a version this watcher has not seen, marks it
  // seen and returns the value. Fails with Closed once the watchable is gone
  // and its last change was seen, or with Cancelled.
  boost::asio::awaitable<Result<T>> changed() {
    auto& s = *state_;
    for (;;) {
      {
        std::lock_guard lock(s.mutex);
        if (s.version != seen_) {
          seen_ = s.version;
          co_return s.value;
        }
        if (s.closed) co_return fail(CommonError::Closed);
      }
      auto code = co_await s.watchers.wait(state_, s.mutex,
                                           [&s, seen = seen_]() -> std::optional<std::error_code> {
                                             if (s.version != seen || s.closed)
                                               return std::error_code();
                                             return std::nullopt;
                                           });
      if (code) co_return fail(Error(code));
    }
  }

  // True when the value changed since this watcher last saw it.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  // True once every Watchable copy is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // A watcher of `f(value)`: it reports a change only when the mapped value
  // differs from the last one, and closes when this value closes. `f` runs
  // under this value's lock and must not touch it.
  template <class F>
  auto map(F f) const -> Watcher<std::decay_t<std::invoke_result_t<F&, const T&>>> {
    using U = std::decay_t<std::invoke_result_t<F&, const T&>>;
    std::lock_guard lock(state_->mutex);
    Watchable<U> derived(f(state_->value));
    auto watcher = derived.watch();
    if (!state_->closed) {
      state_->listeners.push_back([source = state_.get(), derived, f]() mutable {
        derived.set_if_changed(f(source->value));
      });
    }
    return watcher;
  }

 private:
  template <class U>
  friend Watcher<std::vector<U>> join(const std::vector<Watcher<U>>& sources);
  friend class Watchable<T>;
  Watcher(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

// A watcher of all `sources`' values as one list, in order: it reports a
// change whenever one of them changes to a value unlike the listed one, and
// closes once every source has closed (keeping the last values).
template <class T>
Watcher<std::vector<T>> join(const std::vector<Watcher<T>>& sources) {
  std::vector<T> initial;
  initial.reserve(sources.size());
  for (const auto& s : sources) initial.push_back(s.get());
  Watchable<std::vector<T>> derived(std::move(initial));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto& source = *sources[i].state_;
    auto refresh = [&source, i](std::vector<T>& list) {
      if (list[i] == source.value) return false;
      list[i] = source.value;
      return true;
    };
    // Refreshing the entry and registering under the source's lock leaves no
    // gap in which a change could be missed.
    std::lock_guard lock(source.mutex);
    derived.modify(refresh);
    if (!source.closed) {
      source.listeners.push_back([derived, refresh]() mutable { derived.modify(refresh); });
    }
  }
  // Made last, so the filling-in above does not count as a change.
  return derived.watch();
}

}  // namespace support::async
