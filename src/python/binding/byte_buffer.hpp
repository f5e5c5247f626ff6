// The bytes of one transfer: held in the object itself up to kInline bytes
// (the register writes and short reads that make up most I2C and serial
// traffic), on the heap beyond, or borrowed from an exact bytes argument. A std::vector would allocate and free once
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

// A buffer that borrow() has pointed elsewhere holds no bytes of its own:
// it names the bytes of an immutable object that outlives it (an exact
// bytes argument, held for the whole call), never written through it.
class ByteBuffer {
 public:
  static constexpr std::size_t kInline = 64;

  // Empty. Written out so that a value-initialised buffer (a result made
  // in place) does not zero its inline bytes first.
  ByteBuffer() noexcept { data_ = inline_.data(); }  // set here: inline_ exists by now
  // A move copies only the inline bytes in use; heap bytes and borrowed
  // ones stay where they are. The moved-from buffer is left empty.
  ByteBuffer(ByteBuffer&& other) noexcept : size_(other.size_), heap_(std::move(other.heap_)) {
    take_place_of(other);
  }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      size_ = other.size_;
      heap_ = std::move(other.heap_);
      take_place_of(other);
    }
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() = default;
  // `size` zero bytes.
  explicit ByteBuffer(std::size_t size) : size_(size) {
    data_ = inline_.data();
    if (size > kInline) {
      heap_.assign(size, 0);
      data_ = heap_.data();
    } else {
      std::fill_n(inline_.begin(), size, std::uint8_t{0});
    }
  }

  // Makes this buffer name the `count` bytes at `first` instead of its own.
  void borrow(const std::uint8_t* first, std::size_t count) noexcept {
    data_ = const_cast<std::uint8_t*>(first);  // NOLINT: read only, see above
    size_ = count;
  }

  // Room for `capacity` bytes without another allocation. Not for a
  // borrowing buffer.
  void reserve(std::size_t capacity) {
    if (capacity > kInline) {
      spill();
      heap_.reserve(capacity);
      data_ = heap_.data();
    }
  }

  // Not for a borrowing buffer.
  void push_back(std::uint8_t byte) {
    if (data_ == inline_.data()) {
      if (size_ < kInline) {
        inline_[size_++] = byte;
        return;
      }
      spill();
    }
    heap_.push_back(byte);
    data_ = heap_.data();
    size_ = heap_.size();
  }

  void assign(const std::uint8_t* first, const std::uint8_t* last) {
    const auto count = static_cast<std::size_t>(last - first);
    if (count > kInline) {
      heap_.assign(first, last);
      data_ = heap_.data();
    } else {
      heap_.clear();
      std::copy(first, last, inline_.begin());
      data_ = inline_.data();
    }
    size_ = count;
  }

  // The inline bytes of an empty buffer, written in place: the first
  // `count` (at most kInline) become the buffer's with keep_inline(count).
  [[nodiscard]] std::uint8_t* inline_bytes() noexcept { return inline_.data(); }
  void keep_inline(std::size_t count) noexcept {
    data_ = inline_.data();
    size_ = count;
  }

  [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  operator std::span<std::uint8_t>() noexcept { return {data_, size_}; }  // NOLINT: implicit
  operator std::span<const std::uint8_t>() const noexcept {              // NOLINT: implicit
    return {data_, size_};
  }

 private:
  // After size_ and heap_ have been taken from `other`: where the bytes are
  // now, and `other` left empty.
  void take_place_of(ByteBuffer& other) noexcept {
    if (other.data_ == other.inline_.data()) {
      std::copy_n(other.inline_.begin(), size_, inline_.begin());
      data_ = inline_.data();
    } else {
      data_ = other.data_;  // a vector's move keeps its allocation
    }
    other.data_ = other.inline_.data();
    other.size_ = 0;
  }

  // Moves the inline bytes to the heap, where the buffer stays.
  void spill() {
    if (data_ != inline_.data()) return;
    heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
    data_ = heap_.data();
  }

  std::array<std::uint8_t, kInline> inline_;  // the first size_ bytes, when data_ is here
  std::uint8_t* data_;  // inline_, heap_'s bytes, or borrowed ones
  std::size_t size_ = 0;
  std::vector<std::uint8_t> heap_;
};

}  // namespace lorv
