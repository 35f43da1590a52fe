// The node layout of PrefixTrie, shared by the files that implement it
// (prefix_trie*.cpp); internal to them.
//
// Node layout. A node at depth d stands for the first d bytes of a key (its
// path). It holds the prefixes whose length L lies in 8d < L <= 8d+8 (the
// root also holds /0) and up to 256 children, one per value of byte d, for
// longer prefixes. The prefixes of a node are the 511 positions of a complete
// binary tree numbered as in a heap: l = L - 8d bits whose value within byte
// d is b sit at index 2^l + b, so a /24 is at 256 + its third byte in a
// depth-2 node. A 512-bit bitmap marks the indices present and a 256-bit
// bitmap the children present; an element's rank is the popcount of the
// bits below its own (as in tree bitmap and poptrie designs). Child
// references (32-bit) sit in an array in rank order, and so do the values.
// Values are small (a table stores 4-byte ids of its entries, which live
// elsewhere): the arrays of a full table take a few bytes per prefix, so
// much of what a descent reads stays in cache, a match costs one array load
// where the rank is the index, and an insert shifts at most a kilobyte. A
// table's entries are tens of bytes; held here they would spread a node's
// values over several pages, and every lookup would pay for that with
// misses. A node's first cache line holds what a descent reads: the child
// bitmap, the child array, the path and depth (the depth sits in the path's
// last byte, which no node's path reaches), and a pointer to the node's
// prefix block, allocated only when it holds prefixes. Where the prefix
// bitmap goes depends on the family. IPv4 nodes are dense (nearly all hold
// prefixes): the bitmap is the node's second line, fetched with the first.
// Most IPv6 nodes hold only children: their node is the one line, and the
// bitmap heads the prefix block, before the values, so a child-only node
// carries no 64 bytes of zeros; a match that backtracks to a node fetches
// the block's bitmap and first values together, which costs no more waits
// than a bitmap inside the node. (IPv4 keeps the bitmap inline because
// arrays that grow leave freed blocks behind, and 64 more bytes in each
// would cost more than the few child-only nodes save.)
//
// Nodes and leaves live in chunked arrays whose chunks never move (growth
// copies nothing under a table's lock) and refer to each other by 32-bit
// index. Chunks and the nodes' arrays come from the table's arena (arena.h):
// 2 MiB regions on huge pages, so a growing table takes one page fault per
// 2 MiB and a lookup few TLB misses. The top bit of a child reference marks a leaf: a child subtree
// that holds a single prefix is a record of key, length and value, not a
// node. A child may also be a node more than one byte deeper (path
// compression); it carries its full path and a descent compares it. Deletes
// keep this shape: a node left with one item turns into a leaf or gives its
// place to its only child, an empty node goes. So every node but the root
// holds at least two items, and there are fewer nodes than prefixes.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "rib/prefix_trie.h"

namespace vizo::rib::detail {

inline constexpr uint32_t kLeafBit = 0x8000'0000u;
inline constexpr uint32_t kRoot = 0;
inline constexpr uint8_t kFreeLeaf = 0xFF;  // the length of a leaf on the free list

// The depth of the node that holds prefixes of length len.
inline int DepthOf(int len) {
  return len == 0 ? 0 : (len - 1) >> 3;
}
// The heap index of l bits (0..8) taken from the top of octet.
inline unsigned IdxOf(int l, unsigned octet) {
  return (1u << l) | (octet >> (8 - l));
}

// Bitmaps are arrays of 64-bit words: built-in or std::array.
using Bits512 = std::array<uint64_t, 8>;
template <class B>
inline bool TestBit(const B& w, unsigned i) {
  return (w[i >> 6] >> (i & 63)) & 1;
}
inline void SetBit(uint64_t* w, unsigned i) {
  w[i >> 6] |= uint64_t{1} << (i & 63);
}
inline void ClearBit(uint64_t* w, unsigned i) {
  w[i >> 6] &= ~(uint64_t{1} << (i & 63));
}
// The number of bits set below bit i, over all W words with masks rather
// than a loop that stops at i's word: no branch to mispredict on random keys.
template <class B>
inline unsigned RankBelow(const B& w, unsigned i) {
  static_assert(!std::is_pointer_v<B>);
  constexpr unsigned W = sizeof(B) / sizeof(uint64_t);
  const unsigned wi = i >> 6;
  const uint64_t part = (uint64_t{1} << (i & 63)) - 1;
  unsigned r = 0;
  for (unsigned k = 0; k < W; k++) {
    const uint64_t m = k < wi ? ~uint64_t{0} : k == wi ? part : 0;
    r += std::popcount(w[k] & m);
  }
  return r;
}
// RankBelow(w, i), and Count(w) in *total, in one pass.
template <class B>
inline unsigned RankCount(const B& w, unsigned i, unsigned* total) {
  static_assert(!std::is_pointer_v<B>);
  constexpr unsigned W = sizeof(B) / sizeof(uint64_t);
  const unsigned wi = i >> 6;
  unsigned r = 0, t = 0;
  for (unsigned k = 0; k < W; k++) {
    const unsigned c = std::popcount(w[k]);
    t += c;
    r += k < wi ? c : 0;
  }
  *total = t;
  return r + std::popcount(w[wi] & ((uint64_t{1} << (i & 63)) - 1));
}
template <class B>
inline unsigned Count(const B& w) {
  static_assert(!std::is_pointer_v<B>);
  unsigned r = 0;
  for (uint64_t x : w) r += std::popcount(x);
  return r;
}

// Array capacities follow from the element count, so nodes need no field
// for them. Child and value arrays grow in steps of half the power of two
// below their count (2, 4, 6, 8, 12, 16, 24, ...), which wastes about a
// sixth on average (doubling wastes a quarter to a third).
inline uint32_t ValCap(uint32_t n) {
  if (n <= 2) return n;
  const uint32_t step = std::bit_floor(n) >> 1;
  return (n + step - 1) & ~(step - 1);
}
inline uint32_t KidCap(uint32_t n) {
  return ValCap(n);
}
// A sparse IPv6 prefix block (see Node) holds this many prefixes at most,
// their heap indexes in a header of this size.
inline constexpr uint32_t kSparseMax = 4;
inline constexpr size_t kSparseHead = kSparseMax * sizeof(uint16_t);

// Inserts v at pos of an array of n elements.
template <class T>
T* ArrayInsert(Arena& arena, T*& arr, uint32_t n, uint32_t pos, const T& value,
               uint32_t (*cap)(uint32_t)) {
  const T v = value;  // may live in the array itself
  if (cap(n + 1) != cap(n)) {
    arr = static_cast<T*>(arena.Resize(arr, cap(n) * sizeof(T), cap(n + 1) * sizeof(T)));
  }
  std::memmove(static_cast<void*>(arr + pos + 1), arr + pos, (n - pos) * sizeof(T));
  arr[pos] = v;
  return arr + pos;
}
// Removes pos from an array of n elements, shrinking it with its capacity.
template <class T>
void ArrayErase(Arena& arena, T*& arr, uint32_t n, uint32_t pos, uint32_t (*cap)(uint32_t)) {
  std::memmove(static_cast<void*>(arr + pos), arr + pos + 1, (n - pos - 1) * sizeof(T));
  if (cap(n - 1) == cap(n)) return;
  arr = static_cast<T*>(arena.Resize(arr, cap(n) * sizeof(T), cap(n - 1) * sizeof(T)));
}

// Bit operations on keys as big-endian integers.
template <int N>
struct KeyOps;
template <>
struct KeyOps<4> {
  using Key = std::array<uint8_t, 4>;
  static uint32_t Load(const Key& k) {
    uint32_t x;
    std::memcpy(&x, k.data(), 4);
    return __builtin_bswap32(x);
  }
  // Whether the first `bits` bits agree.
  static bool PrefixEq(const Key& a, const Key& b, int bits) {
    return bits == 0 || ((Load(a) ^ Load(b)) >> (32 - bits)) == 0;
  }
  // The number of leading bytes that agree, at most upto.
  static int CommonBytes(const Key& a, const Key& b, int upto) {
    const uint32_t x = Load(a) ^ Load(b);
    return std::min(upto, x == 0 ? 4 : std::countl_zero(x) >> 3);
  }
  static int Compare(const Key& a, const Key& b) {
    const uint32_t x = Load(a), y = Load(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
};
template <>
struct KeyOps<16> {
  using Key = std::array<uint8_t, 16>;
  static uint64_t Hi(const Key& k) {
    uint64_t x;
    std::memcpy(&x, k.data(), 8);
    return __builtin_bswap64(x);
  }
  static uint64_t Lo(const Key& k) {
    uint64_t x;
    std::memcpy(&x, k.data() + 8, 8);
    return __builtin_bswap64(x);
  }
  static bool PrefixEq(const Key& a, const Key& b, int bits) {
    if (bits == 0) return true;
    const uint64_t h = Hi(a) ^ Hi(b);
    if (bits <= 64) return (h >> (64 - bits)) == 0;
    return h == 0 && ((Lo(a) ^ Lo(b)) >> (128 - bits)) == 0;
  }
  static int CommonBytes(const Key& a, const Key& b, int upto) {
    const uint64_t h = Hi(a) ^ Hi(b);
    if (h != 0) return std::min(upto, std::countl_zero(h) >> 3);
    const uint64_t l = Lo(a) ^ Lo(b);
    return std::min(upto, l == 0 ? 16 : 8 + (std::countl_zero(l) >> 3));
  }
  static int Compare(const Key& a, const Key& b) {
    const uint64_t ah = Hi(a), bh = Hi(b);
    if (ah != bh) return ah < bh ? -1 : 1;
    const uint64_t al = Lo(a), bl = Lo(b);
    return al < bl ? -1 : al > bl ? 1 : 0;
  }
};

// Where a node keeps its prefix bitmap: inside the node for IPv4, whose
// nodes nearly all hold prefixes (a /24's node is dense), in the prefix
// block for IPv6, whose sparse nodes mostly hold only children.
template <int N>
inline constexpr bool kInlineBits = N == 4;
struct NoBits {};

template <int N, class V>
struct alignas(64) PrefixTrie<N, V>::Node {
  using Bits = uint64_t[8];
  uint64_t kids[4];  // child present, by octet
  uint32_t* kid;     // child references, in octet order
  // The node's prefix block, null when it holds none: the values in
  // heap-index order, after a header unless the bitmap is inline. An IPv6
  // block's header is the prefix bitmap (dense) or, for at most kSparseMax
  // prefixes, their heap indexes ascending, zero-padded (sparse; the
  // pointer's low bit set): a bitmap of 512 bits for one or two prefixes,
  // which most IPv6 nodes hold, would outweigh the node.
  uint64_t* blk;
  // Bytes [0, depth) are the node's path, the rest zero, except the last
  // byte, which holds the depth (a node is at most N-1 bytes deep).
  Key path;
  // Inline prefix bitmap (present, by heap index; bit 0 unused), second line.
  [[no_unique_address]] std::conditional_t<kInlineBits<N>, Bits, NoBits> bits;

  int depth() const { return path[N - 1]; }
  bool sparse() const { return (reinterpret_cast<uintptr_t>(blk) & 1) != 0; }
  // The block's address, without the tag.
  char* base() const {
    return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(blk) & ~uintptr_t{1});
  }
  // The prefix bitmap: the inline one, or a copy made from the block.
  decltype(auto) pfx() const {
    if constexpr (kInlineBits<N>) {
      return (bits);
    } else {
      Bits512 b{};
      if (blk == nullptr) return b;
      if (sparse()) {
        const auto* ix = reinterpret_cast<const uint16_t*>(base());
        for (uint32_t i = 0; i < kSparseMax && ix[i] != 0; i++) SetBit(b.data(), ix[i]);
      } else {
        std::memcpy(b.data(), base(), sizeof b);
      }
      return b;
    }
  }
  // Whether the prefix of heap index idx (> 0) is here, the number of
  // prefixes before it, and how many there are, without building a bitmap.
  bool Has(unsigned idx) const {
    if constexpr (kInlineBits<N>) {
      return TestBit(bits, idx);
    } else {
      if (blk == nullptr) return false;
      if (!sparse()) return TestBit(*reinterpret_cast<const Bits*>(base()), idx);
      const auto* ix = reinterpret_cast<const uint16_t*>(base());
      return (ix[0] == idx) | (ix[1] == idx) | (ix[2] == idx) | (ix[3] == idx);
    }
  }
  unsigned Rank(unsigned idx) const {
    if constexpr (kInlineBits<N>) {
      return RankBelow(bits, idx);
    } else {
      if (blk == nullptr) return 0;
      if (!sparse()) return RankBelow(*reinterpret_cast<const Bits*>(base()), idx);
      // Unused entries are 0, which the unsigned wrap puts above every index.
      const auto* ix = reinterpret_cast<const uint16_t*>(base());
      unsigned r = 0;
      for (uint32_t i = 0; i < kSparseMax; i++) r += (ix[i] - 1u) < (idx - 1u);
      return r;
    }
  }
  unsigned Size() const {
    if constexpr (kInlineBits<N>) {
      return Count(bits);
    } else {
      if (blk == nullptr) return 0;
      if (!sparse()) return Count(*reinterpret_cast<const Bits*>(base()));
      const auto* ix = reinterpret_cast<const uint16_t*>(base());
      unsigned r = 0;
      for (uint32_t i = 0; i < kSparseMax; i++) r += ix[i] != 0;
      return r;
    }
  }
  V* val() const {
    if constexpr (kInlineBits<N>) {
      return reinterpret_cast<V*>(blk);
    } else {
      return reinterpret_cast<V*>(base() + (sparse() ? kSparseHead : sizeof(Bits)));
    }
  }
  // The bytes of a prefix block holding n values (none when n is 0).
  static size_t BlockBytes(uint32_t n) {
    if (n == 0) return 0;
    if constexpr (kInlineBits<N>) {
      return ValCap(n) * sizeof(V);
    } else {
      return (n <= kSparseMax ? kSparseHead : sizeof(Bits)) + ValCap(n) * sizeof(V);
    }
  }
  // The path as a key: the depth byte cleared.
  Key PathKey() const {
    Key k = path;
    k[N - 1] = 0;
    return k;
  }
};

template <int N, class V>
struct PrefixTrie<N, V>::Leaf {
  Key key;
  uint8_t len;  // kFreeLeaf on the free list
  V val;
};

// Inline, the common case: during a load the /16 of a write is stale already.
template <int N, class V>
inline void PrefixTrie<N, V>::MarkStale(const Key& k, int len) {
  if (cold_ == nullptr || (len >= 16 && TestBit(stale_.get(), unsigned{k[0]} << 8 | k[1]))) {
    return;
  }
  MarkStaleSlow(k, len);
}

// The two tries the route store keeps, one per family: each file
// instantiates the members it defines for both with this, given a macro of
// the family's key length.
#define VIZO_PREFIX_TRIE_FAMILIES(X) X(4) X(16)

}  // namespace vizo::rib::detail
