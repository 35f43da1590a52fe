// The cold index's entries and what the files of both families' chunks
// share (prefix_trie_cold*.cpp, prefix_trie_check.cpp); internal to them.
//
// Per 16-bit key start, the index holds one 64-bit entry: 0 (stale or
// none: the trie answers), the address of the /16's chunk (IPv4) or block
// of chunks (IPv6), or, odd, one answer throughout held inline
// (leaf << 1 | 1).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "rib/prefix_trie.h"

namespace vizo::rib::detail {

// A cold chunk, in 64-bit words: a 256-bit map of the /24 slots that start
// a run (slot 0 always does), then one 32-bit leaf per run: the value
// shifted past a 5-bit code, which is the matched length (0 to 24) or one
// of these two.
inline constexpr uint32_t kCodeBits = 5;
inline constexpr uint32_t kCodeMask = (1u << kCodeBits) - 1;
inline constexpr uint32_t kLeafNone = 25;  // no stored prefix covers the slot
inline constexpr uint32_t kLeafTrie = 26;  // a prefix longer than /24 lies in it
inline constexpr uint32_t kMaxLeafValue = UINT32_MAX >> kCodeBits;
inline constexpr size_t kChunkHead = 4;
// An index entry: 0, a chunk's address with its number of runs in the top
// 16 bits (which user-space addresses leave clear; a chunk at an address
// that doesn't is not installed), or one leaf inline (odd). The run count tells a match where its
// leaf probably lies, so the leaf's line is fetched with the chunk's map.
inline bool Inline(uint64_t e) {
  return (e & 1) != 0;
}
inline constexpr int kRunsShift = 48;
inline const uint64_t* ChunkOf(uint64_t e) {
  return reinterpret_cast<const uint64_t*>(
      static_cast<uintptr_t>(e & ((uint64_t{1} << kRunsShift) - 1)));
}

inline unsigned ChunkRuns(const uint64_t* c) {
  return std::popcount(c[0]) + std::popcount(c[1]) + std::popcount(c[2]) + std::popcount(c[3]);
}
inline size_t ChunkWords(const uint64_t* c) {
  return kChunkHead + (ChunkRuns(c) + 1) / 2;
}
// The entry of chunk c, or 0 when its address needs the top bits.
inline uint64_t EntryOf(const uint64_t* c) {
  const auto a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c));
  return (a >> kRunsShift) != 0 ? 0 : a | uint64_t{ChunkRuns(c)} << kRunsShift;
}
// The entry of the IPv6 block b: its address, and its root chunk's form
// (from the block's header) in the top bits; 0 when the address needs them.
inline uint64_t EntryOf6(const uint64_t* b) {
  const auto a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(b));
  return (a >> kRunsShift) != 0 ? 0 : a | (b[0] >> 32) << kRunsShift;
}

// An IPv6 leaf: the value shifted past a 7-bit code, the matched length (0
// to 64) or one of these two.
inline constexpr uint32_t kCode6Bits = 7;
inline constexpr uint32_t kCode6Mask = (1u << kCode6Bits) - 1;
inline constexpr uint32_t kLeaf6None = 65;
inline constexpr uint32_t kLeaf6Trie = 66;
inline constexpr uint32_t kMaxLeaf6Value = UINT32_MAX >> kCode6Bits;
// The words of the IPv6 block b, from its header.
inline size_t Block6Words(const uint64_t* b) {
  return static_cast<uint32_t>(b[0]);
}

template <int N, class V>
template <class LeafOf>
inline bool PrefixTrie<N, V>::MatchWith(const Key& k, V* v, int* mlen, LeafOf&& leaf_of) const {
  constexpr uint32_t kBitsOfCode = N == 4 ? kCodeBits : kCode6Bits;
  constexpr uint32_t kMaxLen = N == 4 ? 24 : 64, kNone = N == 4 ? kLeafNone : kLeaf6None;
  if (cold_ != nullptr) {
    if (const uint64_t e = cold_[unsigned{k[0]} << 8 | k[1]]; e != 0) {
      const uint32_t leaf = Inline(e) ? static_cast<uint32_t>(e >> 1) : leaf_of(e);
      const uint32_t code = leaf & ((1u << kBitsOfCode) - 1);
      if (code <= kMaxLen) {
        *v = leaf >> kBitsOfCode;
        *mlen = static_cast<int>(code);
        return true;
      }
      if (code == kNone) return false;
    }
  }
  const V* p = Longest(k, kBits, mlen);
  if (p == nullptr) return false;
  *v = *p;
  return true;
}

template <int N, class V>
inline bool PrefixTrie<N, V>::FindInTrie(const Key& k, int len, V* v) const {
  const V* p = Find(k, len);
  if (p == nullptr) return false;
  *v = *p;
  return true;
}

template <int N, class V>
template <class ChunkStep>
inline void PrefixTrie<N, V>::PrefetchMatchWith(const Key& k, int step,
                                                ChunkStep&& chunk_step) const {
  if (cold_ == nullptr) {
    if (step < 2) PrefetchLongest(k, step);
    return;
  }
  const unsigned t = unsigned{k[0]} << 8 | k[1];
  if (step == 0) {
    __builtin_prefetch(&cold_[t]);
    return;
  }
  const uint64_t e = cold_[t];
  if (e == 0) {
    PrefetchLongest(k, step - 1);
  } else if (!Inline(e)) {  // (inline, the answer is in hand)
    chunk_step(e);
  }
}

}  // namespace vizo::rib::detail
