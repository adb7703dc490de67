// Memory for the bulk bytes of one client call (a tunnel send's input and frames, a receive's
// frames and output). A tunnel command is a fresh process, so every page of its buffers is
// touched for the first time, and a first touch costs a page fault each 4 KiB; this buffer lives
// in memory of whole huge pages (platform::map_huge), so where the kernel has them the whole
// first 2 MiB comes in one fault. Its bytes are
// never cleared: what a caller did not write is unspecified.

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "qor/platform/huge_pages.hpp"

namespace qor::cli {

class BulkBuffer {
 public:
  // Memory is taken, and grows, in whole huge pages.
  static constexpr std::size_t HUGE_PAGE = platform::HUGE_PAGE;

  BulkBuffer() = default;
  explicit BulkBuffer(std::size_t capacity) { reserve(capacity); }
  BulkBuffer(const BulkBuffer&) = delete;
  BulkBuffer& operator=(const BulkBuffer&) = delete;
  BulkBuffer(BulkBuffer&& o) noexcept { swap(o); }
  BulkBuffer& operator=(BulkBuffer&& o) noexcept {
    BulkBuffer(std::move(o)).swap(*this);
    return *this;
  }
  ~BulkBuffer() { release(); }

  char* data() { return base_; }
  const char* data() const { return base_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {base_, size_}; }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(base_), size_};
  }

  // At least `n` bytes of room, the first size() kept; throws std::bad_alloc when the memory
  // cannot be mapped. Growing at least doubles the room.
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    std::size_t want = capacity_ * 2 > n ? capacity_ * 2 : n;
    want = (want + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    auto* base = static_cast<char*>(platform::map_huge(want));
    if (base == nullptr) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(base, base_, size_);
    const std::size_t size = size_;
    release();
    base_ = base;
    capacity_ = want;
    size_ = size;
  }
  // size() becomes `n`, growing as reserve() does; bytes past the old size are unspecified.
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  void clear() { size_ = 0; }

  void swap(BulkBuffer& o) noexcept {
    std::swap(base_, o.base_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
  }

 private:
  void release() {
    platform::unmap_huge(base_, capacity_);
    base_ = nullptr;
    size_ = capacity_ = 0;
  }

  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace qor::cli
