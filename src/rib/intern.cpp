#include "rib/intern.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/hash.h"
#include "base/pages.h"
#include "base/thread_annotations.h"
#include "rib/text_table.h"

// Layout.
//
// The set is split into kShards shards by the top bits of a 64-bit hash.
// Each shard is an open-addressing table (linear probing) of 8-byte slots;
// a slot packs the stored record's address with 19 further bits of the hash
// as a tag, so a probe rejects a different text without reading it, and one
// atomic word publishes a slot whole. Slots are only ever filled, never
// cleared or changed, which is what lets readers probe without a lock: a
// reader sees a slot either empty or complete (acquire pairs with the
// writer's release, after which the record's header and bytes are visible).
//
// A reader that finds no match takes the shard's mutex and probes again
// before storing, so two tasks interning one new text agree on one copy.
// When a shard's table grows, the bigger table is filled and then published;
// a reader still probing the old one either finds its text there or falls
// through to the locked path, which sees the new one. A retired table may
// still be read by such a reader at any moment, so it is kept, never freed:
// the tables retired by doubling add up to less than the live one.
//
// Slot tables come from 2 MiB arenas, and records from one reserved region
// (whose offsets are the texts' ids, see text_table.h) committed 2 MiB at a
// time; both ask the kernel for huge pages: a lookup touches a random slot
// and a random record of a set that grows to tens of megabytes, and with
// 4 KiB pages each of those is a TLB miss besides the cache miss.

namespace vizo::rib {
namespace {

using detail::TextRec;
using detail::TextTable;

// ---- hashing: 64-bit multiply-fold over 8-byte words ----------------------

using hash::Fold;
using hash::kK0;
using hash::kK1;
using hash::kK2;

inline uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t Load4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t HashText(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = kK0 ^ Fold(n ^ kK1, kK2);
  while (n > 16) {
    h = Fold(Load8(p) ^ kK1, Load8(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = Load8(p);
    b = Load8(p + n - 8);
  } else if (n >= 4) {
    a = Load4(p);
    b = Load4(p + n - 4);
  } else if (n > 0) {
    a = uint64_t{static_cast<unsigned char>(p[0])} << 16 |
        uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 | static_cast<unsigned char>(p[n - 1]);
  }
  return Fold(Fold(a ^ kK1, b ^ h) ^ kK2, s.size() ^ kK0);
}

// ---- memory ---------------------------------------------------------------

constexpr size_t kHuge = size_t{2} << 20;

std::atomic<size_t> g_bytes{0};
std::atomic<size_t> g_count{0};

// Zeroed memory of `bytes` (a multiple of 4 KiB), 2 MiB-aligned and backed by
// huge pages where the kernel allows it. Never returned.
void* MapZeroed(size_t bytes) {
  void* p = MapAligned(bytes, kHuge, PROT_READ | PROT_WRITE);
  if (p == nullptr) std::abort();
  madvise(p, bytes, MADV_HUGEPAGE);  // only a hint; 4 KiB pages work too
  return p;
}

// The memory of the shards' hash tables: a bump allocator over huge-page
// blocks, shared by all shards; its own mutex is taken inside a shard's and
// nothing is taken inside it.
class ShardTableArena {
 public:
  void* Alloc(size_t bytes, size_t align) {
    MutexLock lock(mu_);
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (block_ == nullptr || at + bytes > kHuge) {
      if (bytes > kHuge / 4) {
        // Rare (a huge text or a big slot table): a mapping of its own keeps
        // the current block's tail in use.
        g_bytes.fetch_add(RoundPage(bytes), std::memory_order_relaxed);
        return MapZeroed(RoundPage(bytes));
      }
      block_ = static_cast<char*>(MapZeroed(kHuge));
      used_ = 0;
      at = 0;
    }
    used_ = at + bytes;
    g_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return block_ + at;
  }

 private:
  static size_t RoundPage(size_t n) { return (n + 4095) & ~size_t{4095}; }
  Mutex mu_;
  char* block_ VIZO_GUARDED_BY(mu_) = nullptr;
  size_t used_ VIZO_GUARDED_BY(mu_) = 0;
};

ShardTableArena& TheArena() {
  static auto* a = new ShardTableArena();  // never destroyed: slots outlive statics
  return *a;
}

// The records' region: address space reserved without access (it takes no
// memory and no commit charge, though it counts in the process's virtual
// size), opened for writing as records fill it.
class RecordRegion {
 public:
  RecordRegion() {
    // Less where the address space is limited (ulimit -v); 1 GiB of texts
    // is still several full tables' worth.
    for (size_t size = kMaxBytes; size >= kMinBytes; size /= 2) {
      if (void* p = MapAligned(size, kHuge, PROT_NONE, MAP_NORESERVE)) {
        base_ = static_cast<char*>(p);
        size_ = size;
        return;
      }
    }
    std::abort();
  }

  uintptr_t base() const { return reinterpret_cast<uintptr_t>(base_); }

  // A record of `bytes` (header included), 8-aligned; aborts when the
  // region is full, as any allocation that fails does.
  TextRec* Alloc(size_t bytes) {
    MutexLock lock(mu_);
    const size_t at = (used_ + 7) & ~size_t{7};
    if (bytes > size_ - at) std::abort();
    if (at + bytes > open_) {
      const size_t want = (at + bytes + kHuge - 1) & ~(kHuge - 1);
      if (mprotect(base_ + open_, want - open_, PROT_READ | PROT_WRITE) != 0) std::abort();
      madvise(base_ + open_, want - open_, MADV_HUGEPAGE);  // only a hint
      open_ = want;
    }
    used_ = at + bytes;
    g_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return reinterpret_cast<TextRec*>(base_ + at);
  }

 private:
  // Ids are offsets in 8-byte units below 2^31.
  static constexpr size_t kMaxBytes = size_t{16} << 30;
  static constexpr size_t kMinBytes = size_t{1} << 30;

  char* base_ = nullptr;
  size_t size_ = 0;
  Mutex mu_;
  size_t used_ VIZO_GUARDED_BY(mu_) = 8;  // offset 0 is id 0, the empty text
  size_t open_ VIZO_GUARDED_BY(mu_) = 0;  // bytes writable from base_
};

// ---- the sharded table ----------------------------------------------------

constexpr int kShardBits = 4;
constexpr size_t kShards = size_t{1} << kShardBits;
constexpr size_t kInitialSlots = 1024;
// Records are 8-aligned and user addresses stay below 2^48, so the address
// shifted right by 3 takes 45 bits; the tag takes the other 19.
constexpr int kAddrBits = 45;
constexpr uint64_t kAddrMask = (uint64_t{1} << kAddrBits) - 1;
constexpr uint64_t kTagMask = (uint64_t{1} << (64 - kAddrBits)) - 1;

inline uint64_t TagOf(uint64_t h) {
  // Bits the shard (top) and the slot index (bottom) do not use.
  return (h >> 32) & kTagMask;
}
inline uint64_t Pack(const TextRec* r, uint64_t tag) {
  return tag << kAddrBits | reinterpret_cast<uintptr_t>(r) >> 3;
}
inline const TextRec* Unpack(uint64_t slot) {
  return reinterpret_cast<const TextRec*>((slot & kAddrMask) << 3);
}

struct Slots {
  size_t mask;                  // capacity − 1, capacity a power of two
  std::atomic<uint64_t>* slot;  // 0 = empty
};

struct alignas(64) Shard {
  std::atomic<const Slots*> table{nullptr};
  Mutex mu;
  size_t count VIZO_GUARDED_BY(mu) = 0;
};

Slots* NewSlots(size_t cap) {
  auto* s = static_cast<Slots*>(TheArena().Alloc(sizeof(Slots), alignof(Slots)));
  // Arena memory is zeroed, and all-zero is an empty atomic slot.
  s->slot = static_cast<std::atomic<uint64_t>*>(
      TheArena().Alloc(cap * sizeof(std::atomic<uint64_t>), 64));
  s->mask = cap - 1;
  return s;
}

Shard* Shards() {
  static Shard* shards = [] {
    auto* s = new Shard[kShards];  // never destroyed: handles outlive statics
    for (size_t i = 0; i < kShards; ++i) s[i].table.store(NewSlots(kInitialSlots));
    return s;
  }();
  return shards;
}

inline bool Same(const TextRec* r, std::string_view text) {
  return r->len == text.size() && std::memcmp(r->bytes(), text.data(), text.size()) == 0;
}

// Probes `t` for `text`; with `empty` set, also reports where the probe ended.
const TextRec* Find(const Slots* t, uint64_t h, uint64_t tag, std::string_view text, size_t* empty,
                    std::memory_order order) {
  for (size_t i = h & t->mask;; i = (i + 1) & t->mask) {
    const uint64_t s = t->slot[i].load(order);
    if (s == 0) {
      if (empty) *empty = i;
      return nullptr;
    }
    if ((s >> kAddrBits) == tag) {
      const TextRec* r = Unpack(s);
      if (Same(r, text)) return r;
    }
  }
}

// Doubles the shard's table.
const Slots* Grow(Shard& sh, const Slots* old) VIZO_REQUIRES(sh.mu) {
  Slots* t = NewSlots((old->mask + 1) * 2);
  for (size_t i = 0; i <= old->mask; ++i) {
    const uint64_t s = old->slot[i].load(std::memory_order_relaxed);
    if (s == 0) continue;
    const TextRec* r = Unpack(s);
    size_t j = HashText(std::string_view(r->bytes(), r->len)) & t->mask;
    while (t->slot[j].load(std::memory_order_relaxed) != 0) j = (j + 1) & t->mask;
    t->slot[j].store(s, std::memory_order_relaxed);
  }
  sh.table.store(t, std::memory_order_release);
  return t;
}

}  // namespace

// Intern of a non-empty text whose hash the caller has taken.
struct detail::InternSet {
  static IStr Hashed(std::string_view text, uint64_t h);
  static RecordRegion& Records() {
    static auto* r = [] {
      auto* region = new RecordRegion();  // never destroyed: records outlive statics
      TextTable::SetBase(region->base());
      return region;
    }();
    return *r;
  }
};

IStr detail::InternSet::Hashed(std::string_view text, uint64_t h) {
  const uint64_t tag = TagOf(h);
  Shard& sh = Shards()[h >> (64 - kShardBits)];
  if (const TextRec* r = Find(sh.table.load(std::memory_order_acquire), h, tag, text, nullptr,
                              std::memory_order_acquire)) {
    return TextTable::Make(r);
  }

  MutexLock lock(sh.mu);
  const Slots* t = sh.table.load(std::memory_order_relaxed);
  size_t at = 0;
  // Another task may have stored the text since the unlocked probe.
  if (const TextRec* r = Find(t, h, tag, text, &at, std::memory_order_relaxed)) {
    return TextTable::Make(r);
  }
  // At most 3/4 full: linear probes stay short.
  if ((sh.count + 1) * 4 > (t->mask + 1) * 3) {
    t = Grow(sh, t);
    Find(t, h, tag, text, &at, std::memory_order_relaxed);
  }
  // 8-aligned, so that a slot can drop the address's low three bits.
  TextRec* rec = Records().Alloc(sizeof(TextRec) + text.size());
  if (reinterpret_cast<uintptr_t>(rec) >> (kAddrBits + 3) != 0) std::abort();
  rec->len = text.size();
  std::memcpy(reinterpret_cast<char*>(rec + 1), text.data(), text.size());
  t->slot[at].store(Pack(rec, tag), std::memory_order_release);
  ++sh.count;
  g_count.fetch_add(1, std::memory_order_relaxed);
  return TextTable::Make(rec);
}

IStr Intern(std::string_view text) {
  if (text.empty()) return IStr();
  return detail::InternSet::Hashed(text, HashText(text));
}

void InternAll(const std::string_view* texts, IStr* out, size_t n) {
  constexpr size_t kBatch = 16;
  for (size_t base = 0; base < n; base += kBatch) {
    const size_t m = std::min(kBatch, n - base);
    uint64_t hash[kBatch];
    const Slots* table[kBatch];
    const TextRec* cand[kBatch];
    // Start every slot read before waiting on any of them, then every
    // record read; a miss or a false candidate takes Intern's full path.
    for (size_t k = 0; k < m; ++k) {
      const std::string_view t = texts[base + k];
      hash[k] = t.empty() ? 0 : HashText(t);
      table[k] = Shards()[hash[k] >> (64 - kShardBits)].table.load(std::memory_order_acquire);
      __builtin_prefetch(&table[k]->slot[hash[k] & table[k]->mask]);
    }
    for (size_t k = 0; k < m; ++k) {
      cand[k] = nullptr;
      if (texts[base + k].empty()) continue;
      const Slots* t = table[k];
      const uint64_t tag = TagOf(hash[k]);
      for (size_t i = hash[k] & t->mask;; i = (i + 1) & t->mask) {
        const uint64_t s = t->slot[i].load(std::memory_order_acquire);
        if (s == 0) break;
        if ((s >> kAddrBits) == tag) {
          cand[k] = Unpack(s);
          __builtin_prefetch(cand[k]);
          break;
        }
      }
    }
    for (size_t k = 0; k < m; ++k) {
      const std::string_view t = texts[base + k];
      if (t.empty()) {
        out[base + k] = IStr();
      } else if (cand[k] != nullptr && Same(cand[k], t)) {
        out[base + k] = TextTable::Make(cand[k]);
      } else {
        out[base + k] = detail::InternSet::Hashed(t, hash[k]);
      }
    }
  }
}

size_t InternedCount() {
  return g_count.load(std::memory_order_relaxed);
}
size_t InternedBytes() {
  return g_bytes.load(std::memory_order_relaxed);
}

}  // namespace vizo::rib
