// The cold index's life, the same for both families: how writers make
// chunks stale and how an owner rebuilds them.
//
// Keeping a compressed chunk exact on every insert would cost a rebuild of
// 256 slots per write, which a random-order dump pays at almost every
// item. So writers only mark the chunks of the /16s a change covers stale
// (and drop them: a stale chunk answers nothing, the trie does), and the
// owner rebuilds the stale ones when it chooses (Settle), in steps that let
// a shared table build under its read lock and publish under a short write
// lock. Values written in place through a returned pointer reach the index
// through Changed. A chunk's format is its family's
// (prefix_trie_cold4.cpp, prefix_trie_cold6.cpp).
#include "rib/prefix_trie_cold.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "rib/entries.h"
#include "rib/prefix_trie_node.h"

namespace vizo::rib::detail {

template <int N, class V>
void PrefixTrie<N, V>::MarkStaleSlow(const Key& k, int len) {
  // A stale chunk is already null, so a load into a fresh index (all
  // stale) touches only the 8 KB stale map here.
  const unsigned t0 = unsigned{k[0]} << 8 | k[1];
  const unsigned n = len >= 16 ? 1 : 1u << (16 - len);
  auto mark = [&](unsigned t) {
    stale_n_++;
    if (cold_[t] == 0) return;  // (an untouched page stays so)
    if (!Inline(cold_[t])) retired_.push_back(const_cast<uint64_t*>(ChunkOf(cold_[t])));
    cold_[t] = 0;
  };
  if (n < 64) {
    for (unsigned t = t0; t < t0 + n; t++) {
      if (TestBit(stale_.get(), t)) continue;
      SetBit(stale_.get(), t);
      mark(t);
    }
    return;
  }
  // A short prefix (/10 and shorter) covers whole words of the map.
  for (unsigned w = t0 >> 6; w < (t0 + n) >> 6; w++) {
    for (uint64_t b = ~stale_[w]; b != 0; b &= b - 1) mark(w * 64 + std::countr_zero(b));
    stale_[w] = ~uint64_t{0};
  }
}

// An IPv6 block of a dense /16 outgrows the arena's small blocks. It gets
// pages of its own: on the C heap, the blocks of every settle would be
// scattered among the freed buffers of the settles before them.

template <int N, class V>
uint64_t* PrefixTrie<N, V>::AllocChunk(size_t words) {
  const size_t bytes = words * sizeof(uint64_t);
  if (bytes <= Arena::kMaxSmall) return static_cast<uint64_t*>(arena_->Alloc(bytes));
  return static_cast<uint64_t*>(AllocPages(bytes));
}

template <int N, class V>
void PrefixTrie<N, V>::FreeChunk(uint64_t* c, size_t words) {
  const size_t bytes = words * sizeof(uint64_t);
  if (bytes <= Arena::kMaxSmall) {
    arena_->Free(c, bytes);
  } else {
    FreePages(c, bytes);
  }
}

template <int N, class V>
void PrefixTrie<N, V>::FreeRetired() {
  for (uint64_t* c : retired_) FreeChunk(c, N == 4 ? ChunkWords(c) : Block6Words(c));
  retired_.clear();
}

template <int N, class V>
void PrefixTrie<N, V>::TakeStale(std::vector<uint64_t>* bits) {
  bits->assign(1024, 0);
  if (stale_ == nullptr) return;
  std::copy_n(stale_.get(), 1024, bits->begin());
  std::fill_n(stale_.get(), 1024, 0);
  stale_n_ = 0;
}

template <int N, class V>
const V* PrefixTrie<N, V>::CoverOf16(unsigned t, int* len) const {
  *len = dir_cover_[t] - 1;
  if (*len < 0) return nullptr;
  Key m{};
  m[0] = static_cast<uint8_t>(t >> 8);
  m[1] = static_cast<uint8_t>(t);
  MaskKey(m, *len);
  return Find(m, *len);
}

template <int N, class V>
bool PrefixTrie<N, V>::PublishChunk(unsigned t, const uint64_t* words, size_t n) {
  if (cold_ == nullptr || TestBit(stale_.get(), t)) return false;
  FreeRetired();
  uint64_t e;
  if (N == 4 && n == kChunkHead + 1 && words[0] == 1 && words[1] == 0 && words[2] == 0 &&
      words[3] == 0) {
    e = uint64_t{static_cast<uint32_t>(words[kChunkHead])} << 1 | 1;
  } else if (N == 16 && n == 2 && words[0] == 0) {
    // An empty /16 is left to the trie, which knows so from its direct
    // entry at once: most of the IPv6 index's pages are never written.
    e = words[1] == kLeaf6None ? 0 : uint64_t{static_cast<uint32_t>(words[1])} << 1 | 1;
  } else {
    uint64_t* p = AllocChunk(n);
    std::memcpy(p, words, n * sizeof(uint64_t));
    e = N == 4 ? EntryOf(p) : EntryOf6(p);
    if (e == 0) {
      // Left to the trie, and stale so that Check expects no chunk.
      FreeChunk(p, n);
      SetBit(stale_.get(), t);
      stale_n_++;
      return false;
    }
  }
  if (cold_[t] != 0 && !Inline(cold_[t])) {
    retired_.push_back(const_cast<uint64_t*>(ChunkOf(cold_[t])));
  }
  if (cold_[t] != e) cold_[t] = e;  // (an untouched page stays so)
  return true;
}

template <int N, class V>
void PrefixTrie<N, V>::Settle() {
  if (stale_n_ == 0) return;
  std::vector<uint64_t> stale;
  ChunkBuf buf;
  TakeStale(&stale);
  for (unsigned w = 0; w < 1024; w++) {
    for (uint64_t b = stale[w]; b != 0; b &= b - 1) {
      const unsigned t = w * 64 + std::countr_zero(b);
      buf.clear();
      if (BuildChunk(t, &buf)) PublishChunk(t, buf.data(), buf.size());
    }
  }
}

template <int N, class V>
size_t PrefixTrie<N, V>::ColdBytes() const {
  if (cold_ == nullptr) return 0;
  return 65536 * sizeof(uint64_t) + 1024 * sizeof(uint64_t) +
         retired_.capacity() * sizeof(uint64_t*);
}

template <int N, class V>
bool PrefixTrie<N, V>::CoverLeaf(unsigned t, unsigned code_bits, uint32_t none,
                                 uint32_t* leaf) const {
  int len;
  const V* v = CoverOf16(t, &len);
  *leaf = none;
  if (len < 0) return true;
  if (v == nullptr || *v > (UINT32_MAX >> code_bits)) return false;
  *leaf = *v << code_bits | static_cast<uint32_t>(len);
  return true;
}

#define VIZO_INSTANTIATE(N)                                                               \
  template void PrefixTrie<N, uint32_t>::MarkStaleSlow(const Key&, int);                  \
  template uint64_t* PrefixTrie<N, uint32_t>::AllocChunk(size_t);                         \
  template void PrefixTrie<N, uint32_t>::FreeChunk(uint64_t*, size_t);                    \
  template void PrefixTrie<N, uint32_t>::FreeRetired();                                   \
  template void PrefixTrie<N, uint32_t>::TakeStale(std::vector<uint64_t>*);               \
  template const uint32_t* PrefixTrie<N, uint32_t>::CoverOf16(unsigned, int*) const;      \
  template bool PrefixTrie<N, uint32_t>::PublishChunk(unsigned, const uint64_t*, size_t); \
  template void PrefixTrie<N, uint32_t>::Settle();                                        \
  template size_t PrefixTrie<N, uint32_t>::ColdBytes() const;                             \
  template bool PrefixTrie<N, uint32_t>::CoverLeaf(unsigned, unsigned, uint32_t, uint32_t*) const;
VIZO_PREFIX_TRIE_FAMILIES(VIZO_INSTANTIATE)
#undef VIZO_INSTANTIATE

}  // namespace vizo::rib::detail
