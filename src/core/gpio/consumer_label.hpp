// The consumer label of a GPIO line request: a fixed 32-byte field that the
// kernel shows as the line's user (in gpioinfo, in debugfs).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace lorv {

inline constexpr std::size_t kConsumerLabelSize = 32;

// Copies at most the first 31 bytes of `label` and a terminating zero into
// the start of `field`; a longer label is cut, not refused. Bytes after the
// terminator are left as they are (the request structure arrives zeroed).
void copy_consumer_label(std::string_view label,
                         std::span<char, kConsumerLabelSize> field) noexcept;

}  // namespace lorv
