#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace tesvo {

/// A byte string on the heap that it owns; allocation failure is an error
/// value, never an exception. An empty string takes nothing from the heap.
class HeapBytes {
 public:
  HeapBytes() = default;
  HeapBytes(HeapBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  HeapBytes& operator=(HeapBytes&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  HeapBytes(const HeapBytes&) = delete;
  HeapBytes& operator=(const HeapBytes&) = delete;
  ~HeapBytes() { std::free(data_); }

  /// A copy of bytes, or OutOfMemory.
  [[nodiscard]] static Result<HeapBytes> copyOf(std::string_view bytes) {
    HeapBytes copy;
    if (!copy.append(bytes)) return fail(Error::OutOfMemory);
    return copy;
  }

  /// Appends bytes, growing as needed; false when the heap is exhausted.
  [[nodiscard]] bool append(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (size_ + bytes.size() > capacity_) {
      size_t wanted = std::max(size_ + bytes.size(), capacity_ * 2);
      void* grown = std::realloc(data_, wanted);
      if (!grown) return false;
      data_ = static_cast<char*>(grown);
      capacity_ = wanted;
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
  }

  /// Drops bytes from the end so that `size` remain.
  void truncate(size_t size) { size_ = std::min(size, size_); }

  /// Frees the bytes now rather than at the end of the scope.
  void reset() { *this = HeapBytes(); }

  /// The bytes; never a null pointer, so an empty string can go to memcpy and
  /// the like, which must not be handed a null pointer even for zero bytes.
  std::string_view view() const { return {data_ ? data_ : "", size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tesvo
