// Arena: the memory of one table's contents (its two prefix tries and its
// slot store).
//
// A full table is built from large fixed chunks of nodes, leaves and entries
// plus hundreds of thousands of small arrays (a node's children and values)
// that grow one element at a time. Taken from the C heap, every array costs
// a header and a rounding to 16 bytes, and a growing table keeps extending
// the heap into fresh memory, which the kernel maps one 4 KiB page per fault;
// on a virtual machine each fault costs microseconds, and a full table takes
// tens of thousands of them. The arena carves everything from 2 MiB regions,
// aligned so that the kernel can back each with one huge page (transparent
// huge pages in "madvise" mode): one fault per 2 MiB, and fewer TLB misses
// for every lookup afterwards. A table's first two regions keep small pages,
// so a small table stays small. Regions of arenas that go are kept, a few
// dozen at most, for the next arenas: a poller that rebuilds a table on every
// poll reuses memory already mapped instead of unmapping and faulting it in
// again. An arena may also hand its regions straight to its successor
// (HandRegionsTo, then the constructor that takes them): a table emptied and
// refilled in place keeps exactly its own memory, none of it passing
// through the pool, where it would stay resident beside the next table's.
//
// Small blocks (up to kMaxSmall bytes) come in size classes of 8 bytes, each
// with its own free list: a freed array is reused by the next one of its
// size. That suits arrays that many owners grow through the same sizes, not
// one array that only ever grows (an entry's paths, one per peer), whose old
// blocks no one asks for again; those belong on the C heap, which merges
// freed neighbours. Chunks (AllocChunk) are never freed alone. Everything goes back to the system
// when the arena is destroyed, at once: its users need not free their blocks first.
//
// Not thread-safe: the owner's lock guards it. Neither copied nor moved: its
// users hold its address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vizo::rib::detail {

class Arena {
 public:
  static constexpr size_t kRegion = size_t{2} << 20;
  static constexpr size_t kMaxSmall = 4096;
  static constexpr size_t kChunkAlign = 64;

  Arena() = default;
  // An arena that uses `regions` (another arena's, from HandRegionsTo), in
  // their order, before any from the pool or the system.
  explicit Arena(std::vector<void*> regions);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // A block of `bytes` (0 < bytes <= kMaxSmall), 8-byte aligned; its
  // contents are undefined.
  void* Alloc(size_t bytes);
  // Gives back a block from Alloc or Resize of this size.
  void Free(void* p, size_t bytes);
  // The block p of old_bytes (null when 0) resized to new_bytes (0 frees
  // it), keeping the contents that fit; p itself when both sizes share a
  // class.
  void* Resize(void* p, size_t old_bytes, size_t new_bytes);
  // A block of `bytes`, kChunkAlign-aligned, that lives as long as the arena.
  void* AllocChunk(size_t bytes);

  // Bytes taken from the system, the handed-over regions not used yet
  // included.
  size_t bytes() const { return (regions_.size() + reuse_.size() - next_reuse_) * kRegion; }

  // The destructor gives every region to *out, in order, instead of the
  // pool; out must outlive the arena.
  void HandRegionsTo(std::vector<void*>* out) {
    out->reserve(out->size() + regions_.size() + reuse_.size() - next_reuse_);
    hand_to_ = out;
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  static constexpr size_t kClasses = kMaxSmall / 8 + 1;
  static size_t ClassOf(size_t bytes) { return (bytes + 7) >> 3; }

  // Small blocks are carved upwards from the bottom of the current region,
  // chunks downwards from its top, so the arena has one region partly
  // used, not one per kind. When a chunk no longer fits, the gap left
  // between them is kept as a spare range for small blocks, which use spare
  // ranges up before the current region.
  struct Range {
    char* lo = nullptr;
    char* hi = nullptr;
    size_t left() const { return static_cast<size_t>(hi - lo); }
  };
  void NewRegion();
  // Hands what is left of a range (less than the block that did not fit) to
  // the free lists.
  void Retire(Range& r);

  Range main_;
  std::vector<Range> spare_;
  std::vector<void*> regions_;
  std::vector<void*> reuse_;  // handed over, taken from next_reuse_ on
  size_t next_reuse_ = 0;
  std::vector<void*>* hand_to_ = nullptr;
  FreeBlock* free_[kClasses] = {};
};

}  // namespace vizo::rib::detail
