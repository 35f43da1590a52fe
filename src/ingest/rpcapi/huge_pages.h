// Advice for the few big buffers of a poll (answer body, decoded text, row
// list), each ~100 MB of fresh memory per poll of a full table. The first
// touch of every 4 KiB page is a page fault (zeroing, plus an exit on a VM)
// that costs more than the work done on its bytes; asking for transparent
// huge pages where the kernel grants them on request ("madvise" mode) makes
// that one fault per 2 MiB. Elsewhere, and for small buffers, a no-op.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace vizo::rpcapi::detail {

inline void AdviseHugePages(const void* p, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < 4 * kHuge) return;
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

}  // namespace vizo::rpcapi::detail
