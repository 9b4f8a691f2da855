// `FnRef`: a callable borrowed for the length of one call.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace vesk_internal {

// A callable borrowed for the length of one call: an edit passes its
// lambda without the copy, and for most captures the allocation, a
// `std::function` would make on every keystroke. It must not outlive the
// callable it was made from.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
  FnRef(F&& f)  // NOLINT: converts from any callable, as std::function does
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, A... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(obj), std::forward<A>(args)...);
        }) {}

  R operator()(A... args) const { return call_(obj_, std::forward<A>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

}  // namespace vesk_internal
