// Memory mapped straight from the kernel, for blocks too large for the C
// heap to hold well: a freed mapping goes back to the system at once, where
// the heap would keep it as free space nothing else of that size takes.
//
// Both calls are thread-safe (they only call the kernel). Mappings are
// private and anonymous, so their pages read as zero until written, and a
// page never written takes no memory.
#pragma once

#include <cstddef>

namespace vizo {

// `bytes` rounded up to whole 4 KiB pages, readable and writable; throws
// std::bad_alloc when the kernel refuses. Give it back with FreePages and
// the same size.
void* AllocPages(size_t bytes);
void FreePages(void* p, size_t bytes);

// A mapping of `bytes` (a multiple of 4 KiB) whose address is a multiple
// of `align` (a power of two of at least 4 KiB), with protection `prot`
// and extra mmap flags (MAP_NORESERVE, ...); null when the kernel refuses
// it. A huge page can back such a mapping only when align is 2 MiB (the
// caller asks for one with madvise). Unmapped with munmap(p, bytes).
void* MapAligned(size_t bytes, size_t align, int prot, int flags = 0);

}  // namespace vizo
