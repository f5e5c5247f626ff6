/*
 * Fits a text label into a fixed-size, zero-terminated character field.
 */
#include "gpio/consumer_label.hpp"

#include <algorithm>

namespace lorv {

void copy_consumer_label(std::string_view label,
                         std::span<char, kConsumerLabelSize> field) noexcept {
  // A 40-byte label keeps 31, leaving index 31 for the zero.
  const std::size_t kept = std::min(label.size(), kConsumerLabelSize - 1);
  std::copy_n(label.data(), kept, field.data());
  field[kept] = '\0';
}

}  // namespace lorv
