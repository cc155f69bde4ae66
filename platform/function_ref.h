// FunctionRef: a non-owning reference to something callable, for callbacks
// that are called while the call that takes them runs and never kept. It
// costs two pointers and an indirect call, and never allocates, where a
// std::function may.
//
// Lifetime: the callable must outlive every call through the reference;
// pass a lambda straight to the function that calls it back.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace vantor::platform {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  // Implicit, as it stands for the callable. The constraint leaves copies
  // and moves of a FunctionRef to the implicit constructors (the check that
  // flags forwarding constructors does not read it).
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& f)  // NOLINT(google-explicit-constructor,bugprone-forwarding-reference-overload)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, Args... args) -> R {
          return std::invoke(*static_cast<std::add_pointer_t<F>>(obj), std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

}  // namespace vantor::platform
