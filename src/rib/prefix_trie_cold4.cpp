// The IPv4 cold index: one chunk per /16 that answers a match in two waits.
//
// On a full table, the nodes and value arrays a match
// reads are spread over tens of megabytes: a random address costs three or
// four dependent cache misses in the trie. Beside the direct index, each
// /16 can have a chunk that answers every address in it at once: for each
// of its 256 /24 slots, the longest stored prefix of at most 24 bits
// covering the slot, pushed down to it ("leaf pushing", as in poptrie and
// DIR-24-8). Neighbouring slots mostly share their answer, so a chunk keeps
// runs: a 256-bit map of the slots where a new answer starts, and one
// 32-bit leaf per run (the value and the matched length); the leaf of a
// slot is the popcount of the map up to it. A slot holding a prefix longer
// than /24 says so, and the match goes to the trie. A /16 with one answer
// throughout (nothing longer than /16 in it, or nothing at all) keeps that
// leaf in its index entry instead of a chunk. A full table needs about
// 31,000 chunks of 60 runs on average, about 8 bytes per prefix, and a
// match reads the index entry, the map and the leaf: two waits, not four.
// How chunks go stale and are rebuilt is the same for both families
// (prefix_trie_cold.cpp).
#include <algorithm>
#include <bit>
#include <cstring>

#include "rib/prefix_trie_cold.h"
#include "rib/prefix_trie_node.h"

namespace vizo::rib::detail {
namespace {

// Starts fetching the chunk of entry e and the leaves around the one of
// slot s, guessing that runs spread evenly over the slots.
inline void PrefetchChunk(uint64_t e, unsigned s) {
  const uint64_t* c = ChunkOf(e);
  __builtin_prefetch(c);
  const char* guess =
      reinterpret_cast<const char*>(c + kChunkHead) + 4 * ((e >> kRunsShift) * s >> 8);
  __builtin_prefetch(guess - 28);
  __builtin_prefetch(guess + 28);
}
// The leaf of slot s: the number of runs that start at or before s, less
// one. Masks instead of a loop that stops at s's word, as in RankBelow.
inline const char* LeafAt(const uint64_t* c, unsigned s) {
  const unsigned wi = s >> 6;
  const uint64_t part = (uint64_t{2} << (s & 63)) - 1;  // bits 0..s; all at 63
  unsigned r = 0;
  for (unsigned k = 0; k < kChunkHead; k++) {
    const uint64_t m = k < wi ? ~uint64_t{0} : k == wi ? part : 0;
    r += std::popcount(c[k] & m);
  }
  return reinterpret_cast<const char*>(c + kChunkHead) + 4 * (r - 1);
}
inline uint32_t LoadLeaf(const char* at) {
  uint32_t leaf;
  std::memcpy(&leaf, at, sizeof leaf);
  return leaf;
}
// The leaf of slot s under the non-zero index entry e.
inline uint32_t LeafOf(uint64_t e, unsigned s) {
  if (Inline(e)) return static_cast<uint32_t>(e >> 1);
  PrefetchChunk(e, s);
  return LoadLeaf(LeafAt(ChunkOf(e), s));
}

}  // namespace

using Trie4 = PrefixTrie<4, uint32_t>;

template <>
bool Trie4::Match(const Key& k, uint32_t* v, int* mlen) const {
  return MatchWith(k, v, mlen, [&](uint64_t e) {
    PrefetchChunk(e, k[2]);
    return LoadLeaf(LeafAt(ChunkOf(e), k[2]));
  });
}

template <>
bool Trie4::FindValue(const Key& k, int len, uint32_t* v) const {
  if (cold_ != nullptr && len > 16) {
    if (const uint64_t e = cold_[unsigned{k[0]} << 8 | k[1]]; e != 0) {
      const uint32_t leaf = LeafOf(e, k[2]);
      const int code = static_cast<int>(leaf & kCodeMask);
      if (len > 24 || code == static_cast<int>(kLeafNone)) {
        if (code != static_cast<int>(kLeafTrie)) return false;
      } else if (code == len) {
        *v = leaf >> kCodeBits;
        return true;
      } else if (code < len) {
        return false;
      }
      // A longer prefix at the slot, or one past /24 in it: ask the trie.
    }
  }
  return FindInTrie(k, len, v);
}

template <>
void Trie4::PrefetchMatch(const Key& k, int step) const {
  PrefetchMatchWith(k, step, [&](uint64_t e) {
    if (step == 1) {
      PrefetchChunk(e, k[2]);
    } else {
      __builtin_prefetch(LeafAt(ChunkOf(e), k[2]));
    }
  });
}

template <>
bool Trie4::BuildChunk(unsigned t, ChunkBuf* buf) const {
  // Every /24 slot gets its longest match among prefixes of at most 24
  // bits (leaf pushing): first the longest of at most 16 bits, which the
  // direct index knows, then the stored prefixes below the /16 in walk
  // order, so a nested prefix paints over its container after it.
  uint32_t base;
  if (cold_ == nullptr || !CoverLeaf(t, kCodeBits, kLeafNone, &base)) return false;
  const size_t at = buf->size();
  if (dir_[t] == 0) {  // one run
    buf->insert(buf->end(), {1, 0, 0, 0, base});
    return true;
  }
  uint32_t slot[256];
  std::fill_n(slot, 256, base);
  uint64_t deep[4] = {};
  bool fits = true;
  auto paint = [&](const Key& key, int len, const uint32_t& v) {
    if (len > 24) {
      SetBit(deep, key[2]);
    } else if (v > kMaxLeafValue) {
      fits = false;
      return false;
    } else {
      std::fill_n(slot + key[2], 1u << (24 - len), v << kCodeBits | static_cast<uint32_t>(len));
    }
    return true;
  };
  WalkRef(dir_[t], nullptr, 0, nullptr, 0, Visit(paint));
  if (!fits) return false;
  for (unsigned w = 0; w < 4; w++) {
    for (uint64_t b = deep[w]; b != 0; b &= b - 1) slot[w * 64 + std::countr_zero(b)] = kLeafTrie;
  }
  uint64_t starts[kChunkHead] = {1, 0, 0, 0};
  uint32_t leaves[256];
  unsigned runs = 1;
  leaves[0] = slot[0];
  for (unsigned i = 1; i < 256; i++) {
    if (slot[i] == slot[i - 1]) continue;
    SetBit(starts, i);
    leaves[runs++] = slot[i];
  }
  if (runs % 2 != 0) leaves[runs] = 0;
  buf->resize(at + kChunkHead + (runs + 1) / 2);
  std::memcpy(buf->data() + at, starts, sizeof starts);
  std::memcpy(buf->data() + at + kChunkHead, leaves, (runs + 1) / 2 * sizeof(uint64_t));
  return true;
}

}  // namespace vizo::rib::detail
