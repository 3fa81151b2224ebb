// A large buffer, not zeroed first.  From 4 MiB it comes straight from the
// system, asked to be backed by huge pages where the system allows it: the
// many megabytes of the striped deflate and the PNG writer would otherwise
// cost a page fault each 4 KiB the first time they are touched, which for a
// 4096 x 4096 image took longer than compressing it.
#ifndef EPSFILTER_WRITE_PAGEBUFFER_H
#define EPSFILTER_WRITE_PAGEBUFFER_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace epswrite {

class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer() { release(); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  PageBuffer(PageBuffer&& other) noexcept { *this = std::move(other); }
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
      release();
      std::swap(map_, other.map_);
      std::swap(heap_, other.heap_);
      std::swap(mapped_, other.mapped_);
      std::swap(data_, other.data_);
      std::swap(size_, other.size_);
    }
    return *this;
  }

  // Room for n bytes (n > 0), of unspecified content; false if the system
  // has none.  What was held before is released.  Huge pages only from
  // HUGE_FROM bytes: a small image touches little of its buffers, and a
  // huge page is cleared whole at its first touch.
  bool allocate(size_t n) {
    release();
    constexpr size_t HUGE_PAGE = size_t{2} << 20;
    constexpr size_t HUGE_FROM = size_t{4} << 20;
    if (n == 0 || n > SIZE_MAX - 2 * HUGE_PAGE) return false;
    if (n < HUGE_FROM) {
      // From the heap: a batch of small images would otherwise map and
      // unmap these buffers for every file, and each unmap in a process
      // with threads interrupts every core it ran on.  The heap keeps them
      // for the next file (the tool tells malloc to).
      void* p = std::aligned_alloc(64, (n + 63) / 64 * 64);
      if (!p) return false;
      heap_ = p;
      data_ = static_cast<uint8_t*>(p);
      size_ = n;
      return true;
    }
    // One huge page more, to start at a huge page's boundary.
    const size_t length = (n + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE + HUGE_PAGE;
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    map_ = p;
    mapped_ = length;
    const auto at = reinterpret_cast<uintptr_t>(p);
    data_ = reinterpret_cast<uint8_t*>((at + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE);
    size_ = n;
#ifdef MADV_HUGEPAGE
    madvise(data_, (n + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE, MADV_HUGEPAGE);
#endif
    return true;
  }

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void release() {
    if (map_) munmap(map_, mapped_);
    std::free(heap_);
    heap_ = nullptr;
    map_ = nullptr;
    mapped_ = 0;
    data_ = nullptr;
    size_ = 0;
  }

  void* map_ = nullptr;
  void* heap_ = nullptr;
  size_t mapped_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace epswrite

#endif
