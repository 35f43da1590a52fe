// TextCache: a connection's memory of the attribute sets whose texts it has
// already made, from a set's numbers (as attr_text.h flattens them) to its
// three interned texts.
//
// A router's table repeats an attribute set over many UPDATEs, but not next
// to each other: the prefixes of one origin are spread over the dump, so the
// same set comes back hundreds of thousands of messages later. Finding the
// texts by the numbers costs one hash over a few dozen words and two memory
// reads, where rendering them and interning the three texts costs the
// digits, three text hashes and up to six reads.
//
// Exact: a hit compares every word and the layout (which texts are present
// and how many words each has), never just the hash.
//
// Bounded: entries take about 90 bytes for a typical set; the index and the
// entries together stay under `max_bytes` (16 MiB by default, room for some
// 150,000 sets, more than a full table's; never less than one 2 MiB chunk
// of entries and 1024 index slots). When the next set would not fit,
// the cache is emptied and fills again from there, keeping its memory.
// The cache pays during a table dump, when sets come back within seconds;
// its owner lets a large one go (Release) when the stream pauses, so that a
// connection streaming live updates holds at most kKeepBytes.
//
// Use: Hash and Prefetch first for a run of sets, then Candidate (which
// prefetches the entry), then Find; so the reads of many sets overlap.
// Not thread-safe: one user at a time, with the handover between threads
// ordered by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ingest/bmp/write/attr_text.h"
#include "rib/intern.h"

namespace vizo::bmp {

class TextCache {
 public:
  static constexpr size_t kMaxBytes = size_t{16} << 20;
  static constexpr size_t kKeepBytes = size_t{4} << 20;

  explicit TextCache(size_t max_bytes = kMaxBytes);
  TextCache(const TextCache&) = delete;
  TextCache& operator=(const TextCache&) = delete;

  // Whether the set can be kept at all (sets without texts need no cache,
  // and sets too large for an entry are made each time).
  static bool Cacheable(const FlatTexts& f);
  // The set's hash; `words` is the buffer `f` points into.
  static uint64_t Hash(const uint32_t* words, const FlatTexts& f);

  void Prefetch(uint64_t h) const;
  // The position of the entry that may hold the set (kNone: not cached),
  // its memory read started.
  static constexpr uint64_t kNone = UINT64_MAX;
  uint64_t Candidate(uint64_t h) const;
  // True, with the texts in out[0..kTextKinds), when the entry at `at` holds
  // exactly this set; a false candidate is looked up again by hash.
  bool Find(uint64_t h, uint64_t at, const uint32_t* words, const FlatTexts& f,
            rib::IStr* out) const;
  // Keeps the set's texts (once: an equal set already kept is left alone).
  void Put(uint64_t h, const uint32_t* words, const FlatTexts& f, const rib::IStr* texts);

  // Forgets every set and returns the memory.
  void Release();

  size_t Entries() const { return entries_; }
  size_t Bytes() const;  // what the cache holds now

 private:
  static constexpr size_t kChunkBytes = size_t{2} << 20;
  static constexpr size_t kChunkWords = kChunkBytes / sizeof(uint64_t);
  static uint64_t* MapChunk();
  static constexpr size_t kMinSlots = 1024;

  bool same(uint64_t at, const uint32_t* words, const FlatTexts& f) const;
  const uint64_t* entry(uint64_t at) const {
    return chunks_[at / kChunkWords].get() + at % kChunkWords;
  }
  void clear();
  void grow();

  const size_t max_bytes_;
  // Linear probing, at most half full: a slot is the hash's low 32 bits
  // << 32 | (chunk-word position of the entry + 1); 0 is empty.
  std::vector<uint64_t> slots_;
  // Chunks are mapped and unmapped whole, so that Release gives the memory
  // back to the system rather than to the allocator's free lists.
  struct Unmap {
    void operator()(uint64_t* p) const;
  };
  std::vector<std::unique_ptr<uint64_t[], Unmap>> chunks_;
  size_t used_chunks_ = 0;  // chunks_[0..used_chunks_) hold entries
  size_t chunk_fill_ = 0;   // words used in the last of them
  size_t entries_ = 0;
};

}  // namespace vizo::bmp
