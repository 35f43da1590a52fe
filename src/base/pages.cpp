#include "base/pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace vizo {
namespace {

size_t PageBytes(size_t bytes) {
  constexpr size_t kPage = 4096;
  return (bytes + kPage - 1) / kPage * kPage;
}

}  // namespace

void* AllocPages(size_t bytes) {
  void* p =
      mmap(nullptr, PageBytes(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void FreePages(void* p, size_t bytes) {
  munmap(p, PageBytes(bytes));
}

void* MapAligned(size_t bytes, size_t align, int prot, int flags) {
  // Mapped with `align` to spare, then trimmed at both ends to the aligned
  // part: the kernel offers no alignment of its own.
  const size_t span = bytes + align;
  void* m = mmap(nullptr, span, prot, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(m);
  const uintptr_t aligned = (base + align - 1) & ~(uintptr_t{align} - 1);
  if (aligned > base) munmap(m, aligned - base);
  const uintptr_t end = base + span, want_end = aligned + bytes;
  if (end > want_end) munmap(reinterpret_cast<void*>(want_end), end - want_end);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace vizo
