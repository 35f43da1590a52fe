#include "ingest/bmp/write/text_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/hash.h"
#include "base/pages.h"

namespace vizo::bmp {

namespace {

// An entry: its layout word, the three texts, then the set's words two to a
// 64-bit word.
constexpr size_t kHead = 1 + kTextKinds;
// Sets longer than this (a few hundred ASNs or communities) are rare and
// made each time; the bound keeps an entry far below a chunk.
constexpr uint32_t kMaxSetWords = 512;

using hash::Fold;
using hash::kK0;
using hash::kK1;
using hash::kK2;

// Which texts are present and how many words each has: two sets with equal
// words but another split between the texts render differently.
inline uint64_t Layout(const FlatTexts& f) {
  return uint64_t{f.present} | uint64_t{f.len[0]} << 8 | uint64_t{f.len[1]} << 24 |
         uint64_t{f.len[2]} << 40;
}

inline size_t EntryWords(const FlatTexts& f) {
  return kHead + (f.End() - f.at + 1) / 2;
}

}  // namespace

TextCache::TextCache(size_t max_bytes) : max_bytes_(max_bytes) {}

void TextCache::Unmap::operator()(uint64_t* p) const {
  munmap(p, kChunkBytes);
}

// A chunk aligned to, and as large as, a huge page, so that filling it
// costs one page fault instead of 512.
uint64_t* TextCache::MapChunk() {
  void* m = MapAligned(kChunkBytes, kChunkBytes, PROT_READ | PROT_WRITE);
  if (m == nullptr) throw std::bad_alloc();
  madvise(m, kChunkBytes, MADV_HUGEPAGE);  // a hint only
  return static_cast<uint64_t*>(m);
}

bool TextCache::Cacheable(const FlatTexts& f) {
  return f.present != 0 && f.End() - f.at <= kMaxSetWords;
}

uint64_t TextCache::Hash(const uint32_t* words, const FlatTexts& f) {
  const uint32_t* w = words + f.at;
  const size_t n = f.End() - f.at;
  uint64_t h = Fold(Layout(f) ^ kK0, kK1);
  size_t i = 0;
  // Four words per multiply, the state folded into one operand; the words'
  // byte order is the machine's, which is all a table in memory needs.
  for (; i + 4 <= n; i += 4) {
    uint64_t a, b;
    std::memcpy(&a, w + i, sizeof a);
    std::memcpy(&b, w + i + 2, sizeof b);
    h = Fold(a ^ kK1, b ^ h);
  }
  for (; i + 2 <= n; i += 2) h = Fold((uint64_t{w[i]} | uint64_t{w[i + 1]} << 32) ^ kK1, h ^ kK2);
  if (i < n) h = Fold(uint64_t{w[i]} ^ kK2, h ^ kK1);
  return Fold(h ^ kK0, n ^ kK2);
}

void TextCache::Prefetch(uint64_t h) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
}

uint64_t TextCache::Candidate(uint64_t h) const {
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = h & 0xffffffffu;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const uint64_t s = slots_[i];
    if (s == 0) return kNone;
    if (s >> 32 == tag) {
      const uint64_t at = (s & 0xffffffffu) - 1;
      const uint64_t* e = entry(at);
      __builtin_prefetch(e);
      __builtin_prefetch(e + 8);
      return at;
    }
  }
}

bool TextCache::same(uint64_t at, const uint32_t* words, const FlatTexts& f) const {
  const uint64_t* e = entry(at);
  if (e[0] != Layout(f)) return false;
  const size_t n = f.End() - f.at;
  return n == 0 || std::memcmp(e + kHead, words + f.at, n * sizeof(uint32_t)) == 0;
}

bool TextCache::Find(uint64_t h, uint64_t at, const uint32_t* words, const FlatTexts& f,
                     rib::IStr* out) const {
  if (at == kNone) return false;
  if (!same(at, words, f)) {
    // Another set with the same tag sits first in the probe run.
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = h & 0xffffffffu;
    at = kNone;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) return false;
      if (s >> 32 == tag && same((s & 0xffffffffu) - 1, words, f)) {
        at = (s & 0xffffffffu) - 1;
        break;
      }
    }
  }
  std::memcpy(static_cast<void*>(out), entry(at) + 1, kTextKinds * sizeof(rib::IStr));
  return true;
}

void TextCache::clear() {
  std::fill(slots_.begin(), slots_.end(), 0);
  used_chunks_ = 0;
  chunk_fill_ = 0;
  entries_ = 0;
}

void TextCache::Release() {
  std::vector<uint64_t>().swap(slots_);
  std::vector<std::unique_ptr<uint64_t[], Unmap>>().swap(chunks_);
  used_chunks_ = chunk_fill_ = entries_ = 0;
}

void TextCache::grow() {
  std::vector<uint64_t> bigger(slots_.empty() ? kMinSlots : slots_.size() * 2);
  const size_t mask = bigger.size() - 1;
  for (const uint64_t s : slots_) {
    if (s == 0) continue;
    // The tag is the hash's low half, which places the slot in any index
    // of up to 2^32 slots: growing reads no entry.
    size_t i = (s >> 32) & mask;
    while (bigger[i] != 0) i = (i + 1) & mask;
    bigger[i] = s;
  }
  slots_.swap(bigger);
}

void TextCache::Put(uint64_t h, const uint32_t* words, const FlatTexts& f, const rib::IStr* texts) {
  if (!Cacheable(f)) return;
  if (rib::IStr found[kTextKinds]; Find(h, Candidate(h), words, f, found)) return;
  const size_t chunk_bytes = kChunkBytes;
  if ((entries_ + 1) * 2 > slots_.size()) {
    if (slots_.empty() ||
        slots_.size() * 2 * sizeof(uint64_t) + chunks_.size() * chunk_bytes <= max_bytes_) {
      grow();
    } else {
      clear();
    }
  }
  const size_t need = EntryWords(f);
  if (used_chunks_ == 0 || chunk_fill_ + need > kChunkWords) {
    if (used_chunks_ == chunks_.size()) {
      if (slots_.size() * sizeof(uint64_t) + (chunks_.size() + 1) * chunk_bytes > max_bytes_) {
        clear();
      }
      if (used_chunks_ == chunks_.size()) {
        chunks_.emplace_back(MapChunk());
      }
    }
    ++used_chunks_;
    chunk_fill_ = 0;
  }
  const uint64_t at = (used_chunks_ - 1) * kChunkWords + chunk_fill_;
  uint64_t* e = chunks_[used_chunks_ - 1].get() + chunk_fill_;
  chunk_fill_ += need;
  e[0] = Layout(f);
  std::memcpy(static_cast<void*>(e + 1), texts, kTextKinds * sizeof(rib::IStr));
  if (const size_t n = f.End() - f.at; n > 0) {
    e[need - 1] = 0;  // the pad of an odd word count
    std::memcpy(e + kHead, words + f.at, n * sizeof(uint32_t));
  }

  const size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = (h & 0xffffffffu) << 32 | (at + 1);
  ++entries_;
}

size_t TextCache::Bytes() const {
  return slots_.size() * sizeof(uint64_t) + chunks_.size() * kChunkWords * sizeof(uint64_t);
}

}  // namespace vizo::bmp
