#include "rib/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/pages.h"
#include "base/thread_annotations.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
// Blocks not handed out are poisoned, so that the address sanitizer reports
// a use after Free as it would for the C heap. Regions are roots for the
// leak checker: entries in them point to C-heap blocks.
#define VIZO_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define VIZO_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#define VIZO_ROOT(p, n) __lsan_register_root_region((p), (n))
#define VIZO_UNROOT(p, n) __lsan_unregister_root_region((p), (n))
#else
#define VIZO_POISON(p, n) ((void)(p), (void)(n))
#define VIZO_UNPOISON(p, n) ((void)(p), (void)(n))
#define VIZO_ROOT(p, n) ((void)(p), (void)(n))
#define VIZO_UNROOT(p, n) ((void)(p), (void)(n))
#endif

namespace vizo::rib::detail {

namespace {

// Regions of arenas that went, kept for the next ones: unmapping a region
// and mapping a fresh one costs tens of microseconds on a virtual machine
// (page-table teardown, then a fault and zeroing per page or huge page),
// and a poller builds a new table on every poll and drops the old one.
// Small-page regions (an arena's first two) and huge-page ones are kept
// apart, so that a small table never gets a huge page. Bounded: beyond the
// cap, regions go back to the system.
class RegionPool {
 public:
  static constexpr size_t kCap = 16;  // per kind: at most 64 MiB in all

  static RegionPool& Get() {
    static RegionPool* pool = new RegionPool();  // never destroyed: arenas may outlive statics
    return *pool;
  }
  void* Take(bool huge) {
    MutexLock lock(mu_);
    std::vector<void*>& v = kept_[huge];
    if (v.empty()) return nullptr;
    void* r = v.back();
    v.pop_back();
    return r;
  }
  // False when the pool is full: the caller unmaps the region.
  bool Put(void* r, bool huge) {
    MutexLock lock(mu_);
    std::vector<void*>& v = kept_[huge];
    if (v.size() >= kCap) return false;
    v.push_back(r);
    return true;
  }

 private:
  RegionPool() {
    kept_[0].reserve(kCap);
    kept_[1].reserve(kCap);
  }
  Mutex mu_;
  std::vector<void*> kept_[2] VIZO_GUARDED_BY(mu_);
};

// A small table lives in its first two regions (the rest of its first and a
// spare for the second chunk) and touches a few small pages of them, where
// huge pages would cost it 4 MiB. A table that needs a third region is
// large: huge pages from then on.
constexpr size_t kSmallRegions = 2;

}  // namespace

Arena::Arena(std::vector<void*> regions) : reuse_(std::move(regions)) {
  regions_.reserve(reuse_.size());
}

Arena::~Arena() {
  // The regions in order of use; those handed over and never used follow,
  // since none were mapped after them.
  for (size_t i = next_reuse_; i < reuse_.size(); i++) {
    VIZO_ROOT(reuse_[i], kRegion);  // as if used, for the common path below
    regions_.push_back(reuse_[i]);
  }
  for (size_t i = 0; i < regions_.size(); i++) {
    void* r = regions_[i];
    VIZO_UNROOT(r, kRegion);
    VIZO_POISON(r, kRegion);  // stale pointers into a kept region are caught
    if (hand_to_ != nullptr) {
      hand_to_->push_back(r);
    } else if (!RegionPool::Get().Put(r, i >= kSmallRegions)) {
      VIZO_UNPOISON(r, kRegion);
      munmap(r, kRegion);
    }
  }
}

void Arena::NewRegion() {
  const bool huge = regions_.size() >= kSmallRegions;
  regions_.reserve(regions_.size() + 1);  // a failure leaves nothing to undo
  // A handed-over region keeps the page size of its place, which is this one.
  char* start = next_reuse_ < reuse_.size() ? static_cast<char*>(reuse_[next_reuse_++])
                                            : static_cast<char*>(RegionPool::Get().Take(huge));
  if (start == nullptr) {
    // On a 2 MiB boundary: a region that a huge page can back.
    start = static_cast<char*>(MapAligned(kRegion, kRegion, PROT_READ | PROT_WRITE));
    if (start == nullptr) throw std::bad_alloc();
    if (huge) madvise(start, kRegion, MADV_HUGEPAGE);
  }
  regions_.push_back(start);
  VIZO_ROOT(start, kRegion);
  VIZO_POISON(start, kRegion);
  main_ = Range{start, start + kRegion};
}

void Arena::Retire(Range& r) {
  // Largest class first: what is left is smaller than the block that did
  // not fit, so it suits smaller ones.
  while (r.left() >= 8) {
    const size_t n = std::min<size_t>(r.left() & ~size_t{7}, kMaxSmall);
    auto* b = reinterpret_cast<FreeBlock*>(r.lo);
    VIZO_UNPOISON(b, sizeof(FreeBlock));
    b->next = free_[ClassOf(n)];
    free_[ClassOf(n)] = b;
    r.lo += n;
  }
  r = Range{};
}

void* Arena::Alloc(size_t bytes) {
  if (bytes > kMaxSmall) throw std::bad_alloc();
  const size_t c = ClassOf(bytes);
  if (FreeBlock* b = free_[c]) {
    VIZO_UNPOISON(b, sizeof(FreeBlock));
    free_[c] = b->next;
    VIZO_UNPOISON(b, c * 8);
    return b;
  }
  const size_t n = c * 8;
  while (!spare_.empty() && spare_.back().left() < n) {
    Retire(spare_.back());
    spare_.pop_back();
  }
  Range& r = spare_.empty() ? main_ : spare_.back();
  if (r.left() < n) {
    Retire(main_);
    NewRegion();  // r is main_
  }
  char* p = r.lo;
  r.lo += n;
  VIZO_UNPOISON(p, n);
  return p;
}

void Arena::Free(void* p, size_t bytes) {
  if (p == nullptr) return;
  const size_t c = ClassOf(bytes);
  auto* b = static_cast<FreeBlock*>(p);
  b->next = free_[c];
  free_[c] = b;
  VIZO_POISON(static_cast<char*>(p) + sizeof(FreeBlock), c * 8 - sizeof(FreeBlock));
}

void* Arena::Resize(void* p, size_t old_bytes, size_t new_bytes) {
  if (p == nullptr || old_bytes == 0) return new_bytes == 0 ? nullptr : Alloc(new_bytes);
  if (new_bytes == 0) {
    Free(p, old_bytes);
    return nullptr;
  }
  if (ClassOf(old_bytes) == ClassOf(new_bytes)) return p;
  void* q = Alloc(new_bytes);
  std::memcpy(q, p, std::min(old_bytes, new_bytes));
  Free(p, old_bytes);
  return q;
}

void* Arena::AllocChunk(size_t bytes) {
  if (bytes > kRegion) throw std::bad_alloc();
  auto fits = [&] {
    const uintptr_t hi = reinterpret_cast<uintptr_t>(main_.hi);
    return main_.hi != nullptr && main_.left() >= bytes &&
           (hi - bytes) / kChunkAlign * kChunkAlign >= reinterpret_cast<uintptr_t>(main_.lo);
  };
  if (!fits()) {
    if (main_.left() >= kMaxSmall) {
      spare_.push_back(main_);
    } else {
      Retire(main_);
    }
    NewRegion();
  }
  char* p = main_.hi - bytes;
  p -= reinterpret_cast<uintptr_t>(p) % kChunkAlign;
  main_.hi = p;
  VIZO_UNPOISON(p, bytes);
  return p;
}

}  // namespace vizo::rib::detail
