/*
 * Holds bytes in one anonymous mapping that grows by remapping and can be freed in stretches from
 * within. Append grows through Reserve, which keeps cap_ equal to the mapped length, the value
 * mremap and munmap rely on. Release turns whole pages inaccessible and sets released_, which bars
 * growth past cap_ until Clear or a move resets the object.
 */
#include "ingest/rpcapi/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "ingest/rpcapi/huge_pages.h"

namespace vizo::rpcapi::detail {
namespace {

size_t pageSize() {
  static const size_t n = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return n;
}

}  // namespace

PageBuffer::~PageBuffer() {
  Clear();
}

PageBuffer::PageBuffer(PageBuffer&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      cap_(std::exchange(o.cap_, 0)),
      released_(std::exchange(o.released_, false)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& o) noexcept {
  if (this != &o) {
    Clear();
    p_ = std::exchange(o.p_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
    released_ = std::exchange(o.released_, false);
  }
  return *this;
}

bool PageBuffer::Reserve(size_t n) {
  if (n <= cap_) return true;
  // Release splits the mapping into pieces, and mremap cannot grow a range spanning several;
  // requests within cap_ still succeed above.
  if (released_) return false;
  const size_t pg = pageSize();
  if (n > SIZE_MAX - pg) return false;
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
  const size_t want = (n + pg - 1) / pg * pg;
  void* q = p_ == nullptr ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                          : ::mremap(p_, cap_, want, MREMAP_MAYMOVE);
  // On failure the old mapping and fields stay as they were, so the bytes held remain usable.
  if (q == MAP_FAILED) return false;
  p_ = static_cast<char*>(q);
  cap_ = want;
  AdviseHugePages(p_, cap_);
  return true;
}

bool PageBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (bytes.size() > SIZE_MAX - size_) return false;
  const size_t need = size_ + bytes.size();
  if (need > cap_) {
    // Doubling costs address space, not memory: pages are touched as filled.
    const size_t grown = cap_ > SIZE_MAX / 2 ? need : cap_ * 2;
    if (!Reserve(need > grown ? need : grown)) return false;
  }
  std::memcpy(p_ + size_, bytes.data(), bytes.size());
  size_ = need;
  return true;
}

void PageBuffer::Release(std::string_view done) {
  if (p_ == nullptr || done.empty()) return;
  const auto base = reinterpret_cast<uintptr_t>(p_);
  const auto from = reinterpret_cast<uintptr_t>(done.data());
  if (from < base || from - base > cap_ || done.size() > cap_ - (from - base)) return;
  const uintptr_t pg = pageSize();
  // Rounds inward so that bytes outside `done` keep their pages: with 4096-byte pages, offset 100
  // and length 10000 give 4096 to 8192, one page.
  const uintptr_t b = (from + pg - 1) & ~(pg - 1);
  const uintptr_t e = (from + done.size()) & ~(pg - 1);
  if (e <= b) return;
  // A fresh inaccessible mapping in place of the pages frees them and keeps
  // the addresses ours: were they unmapped, another mapping could take them
  // and Clear would then unmap it.
  ::mmap(reinterpret_cast<void*>(b), e - b, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  released_ = true;
}

void PageBuffer::Clear() {
  // One call covers released stretches too, as they are still mapped.
  if (p_ != nullptr) ::munmap(p_, cap_);
  p_ = nullptr;
  size_ = cap_ = 0;
  released_ = false;
}

}  // namespace vizo::rpcapi::detail
