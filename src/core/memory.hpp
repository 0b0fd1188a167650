#pragma once
// Process memory policy for the few requests that briefly need tens of megabytes (a page of
// the whole library): keep such blocks out of the long-lived heaps, make touching them cheap,
// and give the memory back afterwards.
//
// Thread contract: all three may be called from any thread at any time.
#include <cstddef>

namespace core {

// useTransientLargeBlocks fixes glibc's mmap and trim thresholds (once per process). glibc
// raises both after the first large free, and from then on large blocks come from the threads'
// own arenas, whose top it never gives back: each worker thread would keep the largest page it
// ever built resident for good. With fixed thresholds, blocks of 1 MiB and more are mapped and
// unmapped on free.
void useTransientLargeBlocks();

// adviseHugePages asks the kernel to back the 2 MiB-aligned stretches of [p, p + n) with huge
// pages when they are first touched. A buffer of tens of megabytes that is written once costs
// one page fault per 4 KiB otherwise, which under virtualisation costs as much as writing the
// bytes. Blocks under 4 MiB are left alone; errors (no transparent huge pages) are ignored.
void adviseHugePages(const void* p, std::size_t n);

// releaseFreeMemory hands the free memory of every heap back to the system (malloc_trim).
void releaseFreeMemory();

}  // namespace core
