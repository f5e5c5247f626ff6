// A callable held in place: what std::function would put on the heap once
// its captures outgrow two pointers stays in a fixed buffer of its own, so
// that describing a call to the dispatcher allocates nothing. It holds
// lambdas that capture by reference (trivially copyable and destructible);
// one that does not fit, or owns what it captures, does not compile.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace devsim {

template <class Signature, size_t Capacity = 6 * sizeof(void*)>
class InlineFn;

template <class R, class... Args, size_t Capacity>
class InlineFn<R(Args...), Capacity> {
 public:
  InlineFn() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, InlineFn> &&
             std::is_invocable_r_v<R, const std::remove_cvref_t<F>&, Args...>)
  InlineFn(F&& f) {  // NOLINT: implicit, as std::function's
    using Held = std::remove_cvref_t<F>;
    static_assert(sizeof(Held) <= Capacity && alignof(Held) <= alignof(std::max_align_t),
                  "captures too much to be held in place");
    static_assert(std::is_trivially_copyable_v<Held> && std::is_trivially_destructible_v<Held>,
                  "must capture by reference");
    ::new (static_cast<void*>(buf_)) Held(std::forward<F>(f));
    call_ = &invoke<Held>;
  }

  explicit operator bool() const { return call_ != nullptr; }
  R operator()(Args... args) const { return call_(buf_, std::forward<Args>(args)...); }

 private:
  template <class Held>
  static R invoke(const void* held, Args... args) {
    return (*static_cast<const Held*>(held))(std::forward<Args>(args)...);
  }

  alignas(std::max_align_t) unsigned char buf_[Capacity];
  R (*call_)(const void*, Args...) = nullptr;
};

}  // namespace devsim
