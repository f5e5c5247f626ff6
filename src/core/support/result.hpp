// Errors travel as values from the device layers up to the call boundary.
#pragma once

#include <expected>
#include <utility>

namespace lorv {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
[[nodiscard]] constexpr std::unexpected<E> fail(E error) {
  return std::unexpected<E>(std::move(error));
}

// Marker for an operation that succeeds with no value.
struct Done {};

}  // namespace lorv
