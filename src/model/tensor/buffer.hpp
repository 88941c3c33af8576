// Owned storage for tensor values. Left uninitialised unless asked, so a large tensor's pages
// are touched once, by whatever fills them; allocations of 32 MiB and more are aligned to 2 MiB
// and offered to the kernel for huge pages, which cuts page faults on model-sized matrices.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv::tensor {

// Sole owner of its storage. data_ is null exactly when size_ is 0, and otherwise comes from the
// malloc family, so free suits both ways of allocating.
template <class T>
class Buffer {
  // Values are copied with memcpy and released without running destructors, which is valid only
  // for such types.
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  Buffer() = default;
  // `n` values, uninitialised.
  explicit Buffer(std::size_t n) : data_(allocate(n)), size_(n) {}
  static Buffer zeros(std::size_t n) {
    Buffer b(n);
    if (n) std::memset(b.data_, 0, n * sizeof(T));
    return b;
  }
  explicit Buffer(const std::vector<T>& v) : Buffer(v.size()) {
    if (size_) std::memcpy(data_, v.data(), size_ * sizeof(T));
  }
  Buffer(const Buffer& o) : Buffer(o.size_) {
    if (size_) std::memcpy(data_, o.data_, size_ * sizeof(T));
  }
  // The source is left empty, so its destructor frees null and it can be assigned again.
  Buffer(Buffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  // Taking `o` by value serves copy and move alike. A copy that can't be allocated throws before
  // this object changes, and the old storage is freed with `o`.
  Buffer& operator=(Buffer o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~Buffer() { std::free(data_); }

  [[nodiscard]] T* data() { return data_; }
  [[nodiscard]] const T* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

  // The four-iterator form also compares lengths. Floats compare by value, so NaN differs from
  // itself and -0 equals +0.
  friend bool operator==(const Buffer& a, const Buffer& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }
  friend bool operator==(const Buffer& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  static constexpr std::size_t kHuge = std::size_t{2} << 20;
  static constexpr std::size_t kHugeFrom = std::size_t{32} << 20;

  static T* allocate(std::size_t n) {
    if (n == 0) return nullptr;
    // Refuses a count whose byte size would wrap to a small allocation.
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    void* p = nullptr;
    if (bytes >= kHugeFrom) {
      // aligned_alloc wants a size that is a multiple of the alignment: 33 MiB becomes 34 MiB. The
      // extra bytes aren't counted in size_.
      const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
      p = std::aligned_alloc(kHuge, rounded);
      // Only a hint, so its result is ignored; if refused, the memory works with ordinary pages.
      if (p) ::madvise(p, rounded, MADV_HUGEPAGE);
    } else {
      p = std::malloc(bytes);
    }
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qv::tensor
