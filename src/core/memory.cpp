/*
 * Tunes glibc's allocator and the kernel's paging for large buffers. Results of the calls are
 * dropped, so callers get no sign whether a request took effect.
 */
#include "core/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <mutex>

namespace core {

void useTransientLargeBlocks() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  });
}

void adviseHugePages(const void* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (p == nullptr || n < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  // Rounds inward to whole blocks: 6 MiB starting at address 3 MiB gives first 4 MiB and last 8
  // MiB.
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + n) & ~(kHuge - 1);
  if (first < last) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)p;
  (void)n;
#endif
}

void releaseFreeMemory() { (void)::malloc_trim(0); }

}  // namespace core
