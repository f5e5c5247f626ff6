// The bytes of one transfer: held in the object itself up to kInline bytes
// (the register writes and short reads that make up most I2C and serial
// traffic), on the heap beyond. A std::vector would allocate and free once
// per call even for two bytes; no library type of the toolchain keeps a
// small buffer inline (std::inplace_vector is C++26 and fixed in size), so
// this is the few lines it takes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lorv {

class ByteBuffer {
 public:
  static constexpr std::size_t kInline = 64;

  // Empty. Written out so that a value-initialised buffer (a result made
  // in place) does not zero its inline bytes first.
  ByteBuffer() noexcept {}  // NOLINT(modernize-use-equals-default)
  // A move copies only the inline bytes in use.
  ByteBuffer(ByteBuffer&& other) noexcept
      : size_(other.size_), heap_(std::move(other.heap_)), on_heap_(other.on_heap_) {
    if (!on_heap_) std::copy_n(other.inline_.begin(), size_, inline_.begin());
  }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      size_ = other.size_;
      heap_ = std::move(other.heap_);
      on_heap_ = other.on_heap_;
      if (!on_heap_) std::copy_n(other.inline_.begin(), size_, inline_.begin());
    }
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() = default;
  // `size` zero bytes.
  explicit ByteBuffer(std::size_t size) {
    if (size > kInline) {
      heap_.assign(size, 0);
      on_heap_ = true;
    } else {
      std::fill_n(inline_.begin(), size, std::uint8_t{0});
      size_ = size;
    }
  }

  // Room for `capacity` bytes without another allocation.
  void reserve(std::size_t capacity) {
    if (capacity > kInline) {
      spill();
      heap_.reserve(capacity);
    }
  }

  void push_back(std::uint8_t byte) {
    if (!on_heap_) {
      if (size_ < kInline) {
        inline_[size_++] = byte;
        return;
      }
      spill();
    }
    heap_.push_back(byte);
  }

  void assign(const std::uint8_t* first, const std::uint8_t* last) {
    const auto count = static_cast<std::size_t>(last - first);
    if (count > kInline) {
      heap_.assign(first, last);
      on_heap_ = true;
      size_ = 0;
    } else {
      heap_.clear();
      on_heap_ = false;
      std::copy(first, last, inline_.begin());
      size_ = count;
    }
  }

  // The inline bytes of an empty buffer, written in place: the first
  // `count` (at most kInline) become the buffer's with keep_inline(count).
  [[nodiscard]] std::uint8_t* inline_bytes() noexcept { return inline_.data(); }
  void keep_inline(std::size_t count) noexcept { size_ = count; }

  [[nodiscard]] std::uint8_t* data() noexcept { return on_heap_ ? heap_.data() : inline_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept {
    return on_heap_ ? heap_.data() : inline_.data();
  }
  [[nodiscard]] std::size_t size() const noexcept { return on_heap_ ? heap_.size() : size_; }

  operator std::span<std::uint8_t>() noexcept { return {data(), size()}; }  // NOLINT: implicit
  operator std::span<const std::uint8_t>() const noexcept {                 // NOLINT: implicit
    return {data(), size()};
  }

 private:
  // Moves the inline bytes to the heap, where the buffer stays.
  void spill() {
    if (on_heap_) return;
    heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
    on_heap_ = true;
    size_ = 0;
  }

  std::array<std::uint8_t, kInline> inline_;  // the first size_ bytes are the buffer's
  std::size_t size_ = 0;  // of inline_, while !on_heap_
  std::vector<std::uint8_t> heap_;
  bool on_heap_ = false;
};

}  // namespace lorv
