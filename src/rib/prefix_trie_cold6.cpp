// The IPv6 cold index: per /16, one block of chunks down to bit 64.
//
// Cold index (IPv6). The same problem, deeper: an IPv6 match in the trie
// waits on five or six nodes, and the prefixes that matter end anywhere
// from /19 to /64. One flat chunk per /16 cannot hold that, so each /16
// with anything below it gets one block: chunks from bit 16 down to bit
// 64, leaf-pushed and run-compressed as above, where a slot may have a
// child for what lies below it. A child is a record of the one prefix
// there (an isolated /48 costs 8 bytes, not a chunk), or a deeper chunk
// that skips up to two bytes the region's prefixes all share (absorbing a
// prefix that ends exactly there as its fallback). On a full table the
// chunks take megabytes, past the second-level cache, so each level below
// the /16's root is a wait of its own on the last-level cache, and the
// levels, not the work within one, set a match's cost. Hence the shapes:
// - A root with many children (a busy /16) has a child word and a leaf
//   for each of its 256 slots, three kilobytes that stay in the
//   second-level cache: one read, no map and rank before it.
// - A region whose slot would need a further chunk (a /24 holding a /29
//   beside the /32 of a block, so no byte can be skipped, or a /40 of
//   several /48s) takes 16 bits in one wide chunk instead of two 8-bit
//   levels, as long as its children and runs fit in 64 sorted 16-bit
//   lanes, compared sixteen at a time. The /48s of a block then end in
//   that chunk's runs or records, and most matches read the root and one
//   chunk. Wider strides everywhere would cost memory (a region's lanes
//   grow with it, and 16-bit lanes are twice the octets); only regions
//   with something below them pay.
// - Other small chunks keep the slots of their children and runs as
//   octets in one or two words, searched with a vector compare; larger
//   ones two 256-bit maps.
// A match fetches every line of a child chunk at once (its form in the
// parent's word gives its size), and the lines after it, where a block's
// depth-first layout puts the chunk's first children: a level is one wait,
// and the next often started with it. Left to the trie: prefixes longer
// than /64 (their /64 slot sends the match there), a /16 whose block would
// need an address past 48 bits or a value too large for a leaf, an exact
// search that ends on a skip's absorbed prefix, and every stale /16. The
// index costs about 13 bytes per prefix of a full table, nearly all of it
// the records and runs of /33-/64 prefixes.
// How blocks go stale and are rebuilt is the same as for IPv4 chunks
// (prefix_trie_cold.cpp).
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rib/prefix_trie_cold.h"
#include "rib/prefix_trie_node.h"

namespace vizo::rib::detail {
namespace {

// The IPv6 cold index. Per /16, one block of 64-bit words: a header (its
// size in words, and in the high half the root chunk's form), then chunks
// from bit 16 down to bit 64, the root first, each chunk's children after
// it depth first. A chunk takes 8 bits (256 slots) or, wide, 16 bits
// (65,536 slots). It gives each slot a leaf (run-compressed, as in the
// IPv4 chunks, and pushed down from every prefix that ends within the
// chunk's bits), and some slots a child as well: the slot's region holds
// longer prefixes. A child is a record of its one prefix (its bits past
// the slot, its length and its leaf; a key that differs gets the slot's
// leaf) or a further chunk, which may lie up to two bytes deeper when the
// bytes between hold nothing but its path (a key that differs there also
// gets the slot's leaf). So a child never carries a leaf of its own for
// the slot, and an isolated /48 costs one 8-byte record, not a chunk. An
// 8-bit chunk with at most 8 children and 8 runs is sparse: the slots of
// its children and the first slots of its runs as two words of 8 octets
// each, searched with one vector compare; a root with many children is
// direct: a child word (0: none) for each slot, then a leaf for each;
// else dense: two 256-bit maps (children, run starts). A wide chunk holds
// the slots of its children, then the first slots of its runs, as 16-bit
// lanes, four a word. Then the children (8 bytes each) and the leaves (4
// bytes each, value << 7 | code). Prefixes longer than /64 are left to the
// trie: their /64 slot says so.
constexpr unsigned kSparse6Max = 8;
// A root chunk with this many children or more is direct (see BuildChunk6).
constexpr unsigned kDirect6Kids = 64;
// A wide chunk takes 16 bits in one step; its children's and runs' slots
// share one head of 16-bit lanes, at most two cache lines of them.
constexpr unsigned kWide6Lanes = 64;
// A child's high half: bit 0 set for a record (its length past the slot in
// bits 1-5, up to 24 bits of key past the slot in bits 8-31, left-aligned),
// clear for a chunk (its form in bits 1-13; in bits 14-15 the number of
// bytes it lies deeper than the slot's child would, those bytes in bits
// 16-31). A chunk's form: bit 1 set for a wide one, its numbers of
// children and runs in bits 2-7 and 8-13; else bit 2 set for a sparse one,
// those numbers in bits 3-6 and 7-10; else dense. The low half is the
// record's leaf or the chunk's offset in the block.
constexpr uint32_t kRecordBit = 1;
constexpr unsigned kRecordKeyBits = 24;
constexpr uint32_t kWideKind = 2;
constexpr uint32_t kSparseKind = 4;
constexpr uint32_t kDirectKind = 8;
constexpr uint32_t kFormMask = 0x3FFF;
constexpr unsigned kSkipShift = 14;
inline uint32_t FormOf(uint32_t kind, unsigned nk, unsigned nr) {
  if (kind == kWideKind) return kind | nk << 2 | nr << 8;
  return kind == 0 ? 0 : kind | nk << 3 | nr << 7;
}
inline uint32_t KindOf(uint32_t f) {
  return f & kWideKind ? kWideKind : f & kSparseKind ? kSparseKind : f & kDirectKind;
}
inline unsigned FormKids(uint32_t f) {
  return f & kWideKind ? (f >> 2) & 63 : (f >> 3) & 15;
}
inline unsigned FormRuns(uint32_t f) {
  return f & kWideKind ? (f >> 8) & 63 : (f >> 7) & 15;
}
// A sparse chunk whose children and runs fit in 8 octets together (most of
// the deep ones: a /32 or /40 region holds a handful of prefixes) keeps them
// in one word, the children's slots first.
inline bool Packed6(unsigned nk, unsigned nr) {
  return nk + nr <= 8;
}
// The words of a chunk before its children.
inline size_t Head6Words(uint32_t kind, unsigned nk, unsigned nr) {
  if (kind == kWideKind) return (nk + nr + 3) / 4;
  if (kind == kDirectKind) return 0;
  return kind == 0 ? 8 : Packed6(nk, nr) ? 1 : 2;
}
// The words of a chunk with nk children and nr runs.
inline size_t Chunk6Words(uint32_t kind, unsigned nk, unsigned nr) {
  if (kind == kDirectKind) return 256 + 128;
  // A wide chunk has at least the four words its first compare reads.
  const size_t n = Head6Words(kind, nk, nr) + nk + (nr + 1) / 2;
  return kind == kWideKind ? std::max<size_t>(n, 4) : n;
}
// The 24 key bits after bit `from` (a multiple of 8), as an integer.
template <size_t N>
inline uint32_t Bits24(const std::array<uint8_t, N>& k, int from) {
  const size_t b = static_cast<size_t>(from) / 8;
  auto at = [&](size_t i) -> uint32_t { return i < N ? k[i] : 0; };
  return at(b) << 16 | at(b + 1) << 8 | at(b + 2);
}
// In a sparse chunk's word of octets: the lanes below n equal to o (a
// bitmask, one bit per lane), and the number of lanes below n at most o.
inline unsigned LanesEq(uint64_t w, unsigned o, unsigned n) {
#if defined(__SSE2__)
  const __m128i a = _mm_cvtsi64_si128(static_cast<long long>(w));
  const __m128i v = _mm_set1_epi8(static_cast<char>(o));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, v))) & ((1u << n) - 1);
#else
  unsigned m = 0;
  for (unsigned i = 0; i < n; i++) m |= unsigned{((w >> (8 * i)) & 0xFF) == o} << i;
  return m;
#endif
}
inline unsigned LanesAtMost(uint64_t w, unsigned o, unsigned n) {
#if defined(__SSE2__)
  const __m128i a = _mm_cvtsi64_si128(static_cast<long long>(w));
  const __m128i v = _mm_set1_epi8(static_cast<char>(o));
  const unsigned m =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(a, v), v)));
  return static_cast<unsigned>(std::popcount(m & ((1u << n) - 1)));
#else
  unsigned c = 0;
  for (unsigned i = 0; i < n; i++) c += ((w >> (8 * i)) & 0xFF) <= o;
  return c;
#endif
}
// Sixteen 16-bit lanes from c against o: those equal in the low 16 bits of
// the result, those at most o in the high 16.
inline uint32_t Lanes16(const uint64_t* c, unsigned o) {
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi16(static_cast<short>(o)), z = _mm_setzero_si128();
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
  const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 2));
  const __m128i e = _mm_packs_epi16(_mm_cmpeq_epi16(a0, v), _mm_cmpeq_epi16(a1, v));
  const __m128i l = _mm_packs_epi16(_mm_cmpeq_epi16(_mm_subs_epu16(a0, v), z),
                                    _mm_cmpeq_epi16(_mm_subs_epu16(a1, v), z));
  return static_cast<uint32_t>(_mm_movemask_epi8(e)) | static_cast<uint32_t>(_mm_movemask_epi8(l))
                                                           << 16;
#else
  uint32_t m = 0;
  for (unsigned i = 0; i < 16; i++) {
    const unsigned s = static_cast<uint16_t>(c[i / 4] >> (16 * (i % 4)));
    m |= uint32_t{s == o} << i | uint32_t{s <= o} << (16 + i);
  }
  return m;
#endif
}
// A wide chunk's step for the 16 key bits o: its head holds nk children's
// slots, then nr runs' first slots, four 16-bit lanes a word, compared
// sixteen at a time (one, two or four times: a branch per size, not per
// sixteen lanes). The last compare may read past the head into the
// chunk's children and leaves, or its padding (see Chunk6Words); such
// lanes are masked.
inline uint32_t StepWide(const uint64_t* c, unsigned nk, unsigned nr, unsigned o, uint64_t* kid) {
  const unsigned lanes = nk + nr;
  uint64_t m0 = Lanes16(c, o), m1 = 0, m2 = 0, m3 = 0;
  if (lanes > 16) {
    m1 = Lanes16(c + 4, o);
    if (lanes > 32) {
      m2 = Lanes16(c + 8, o);
      m3 = Lanes16(c + 12, o);
    }
  }
  const uint64_t eq =
      (m0 & 0xFFFF) | (m1 & 0xFFFF) << 16 | (m2 & 0xFFFF) << 32 | (m3 & 0xFFFF) << 48;
  const uint64_t le = m0 >> 16 | (m1 >> 16) << 16 | (m2 >> 16) << 32 | (m3 >> 16) << 48;
  const uint64_t* kids = c + (lanes + 3) / 4;
  const uint64_t hit = eq & ((uint64_t{1} << nk) - 1);
  *kid = hit != 0 ? kids[std::countr_zero(hit)] : 0;
  const unsigned li = std::popcount((le >> nk) & ((uint64_t{1} << nr) - 1)) - 1;
  return reinterpret_cast<const uint32_t*>(kids + nk)[li];
}
// One step through the chunk at c of form f, whose bits start at key byte
// *b: the slot's leaf, and its child in *kid (0 when none). *b moves past
// the chunk's bits.
inline uint32_t Step6(const uint64_t* c, uint32_t f, const uint8_t* k, unsigned* b, uint64_t* kid) {
  if (f & kWideKind) {
    const unsigned o = unsigned{k[*b]} << 8 | k[*b + 1];
    *b += 2;
    return StepWide(c, FormKids(f), FormRuns(f), o, kid);
  }
  const unsigned o = k[(*b)++];
  const uint32_t* leaves;
  unsigned li, nk;
  const uint64_t* kids;
  using Map = std::array<uint64_t, 4>;
  if (f & kSparseKind) {
    nk = FormKids(f);
    const unsigned nr = FormRuns(f);
    const bool packed = Packed6(nk, nr);
    kids = c + (packed ? 1 : 2);
    const unsigned hit = LanesEq(c[0], o, nk);
    *kid = hit != 0 ? kids[std::countr_zero(hit)] : 0;
    // nk < 8 when packed, so the shift stays within the word.
    li = LanesAtMost(packed ? c[0] >> (8 * nk) : c[1], o, nr) - 1;
  } else if (f & kDirectKind) {
    *kid = c[o];
    return reinterpret_cast<const uint32_t*>(c + 256)[o];
  } else {
    const Map& km = *reinterpret_cast<const Map*>(c);
    const Map& rm = *reinterpret_cast<const Map*>(c + 4);
    kids = c + 8;
    nk = Count(km);
    *kid = TestBit(km, o) ? kids[RankBelow(km, o)] : 0;
    li = RankBelow(rm, o) + static_cast<unsigned>(TestBit(rm, o)) - 1;
  }
  leaves = reinterpret_cast<const uint32_t*>(kids + nk);
  return leaves[li];
}

// Starts fetching the lines of the chunk at c of form f (a dense one's
// first ones) and the few after it: its head, the child and the leaf
// arrive together, one wait per level instead of two or three, and a
// block puts a chunk's first children right after it, so the next level
// is often on its way already.
inline void PrefetchChunk6(const uint64_t* c, uint32_t f) {
  const uint32_t kind = KindOf(f);
  const size_t words = kind == 0 ? 24 : Chunk6Words(kind, FormKids(f), FormRuns(f));
  const auto a = reinterpret_cast<uintptr_t>(c);
  const uintptr_t end =
      std::min(a + (words + 32) * sizeof(uint64_t), (a & ~uintptr_t{63}) + 8 * 64);
  for (uintptr_t p = a & ~uintptr_t{63}; p < end; p += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(p));
  }
}

struct Item6 {
  std::array<uint8_t, 16> key;
  int len;
  uint32_t val;
};
inline uint32_t LeafOf6(const Item6& x) {
  return x.val << kCode6Bits | static_cast<uint32_t>(x.len);
}
// A slot with a child: its items it[lo, hi) and its leaf.
struct Group6 {
  uint32_t s, lo, hi;  // (a /16 holds far fewer than 2^32 prefixes)
  uint32_t fallback;
};

uint32_t BuildChunk6(const Item6* it, size_t n, int d, uint32_t fallback, ChunkBuf* buf,
                     size_t base, bool* fits);

// Whether a slot's items, which lie below depth region_depth, make one record.
inline bool Record6(const Item6* it, const Group6& g, int region_depth) {
  return g.hi - g.lo == 1 && it[g.lo].len <= 64 &&
         it[g.lo].len - region_depth <= static_cast<int>(kRecordKeyBits);
}

// Appends the child of the slot g, whose region starts at depth region_depth, and
// returns its word (see kRecordBit).
uint64_t BuildKid6(const Item6* it, const Group6& g, int region_depth, ChunkBuf* buf, size_t base,
                   bool* fits) {
  const Item6& x = it[g.lo];
  if (Record6(it, g, region_depth)) {
    const uint32_t hi = kRecordBit | static_cast<uint32_t>(x.len - region_depth) << 1 |
                        Bits24(x.key, region_depth) << 8;
    return uint64_t{hi} << 32 | LeafOf6(x);
  }
  // A byte is skipped when everything below the slot that is longer than
  // it shares its value, and what ends in it is that value's prefix
  // exactly (a /32 over the /48s of its block): that becomes the child's
  // fallback, and a key that differs in the byte is covered by nothing
  // below the slot. Such a prefix ends the skip.
  int kid_depth = region_depth;
  uint32_t skip = 0, skipped = 0, kid_fallback = g.fallback;
  size_t lo = g.lo;  // the items from here on are longer than kid_depth
  while (skip < 2 && kid_depth + 8 <= 56) {
    size_t lo2 = lo;  // walk order puts that prefix first
    if (it[lo2].len == kid_depth + 8) lo2++;
    if (lo2 == g.hi) break;
    const unsigned o = it[lo2].key[kid_depth / 8];
    bool all = lo2 == lo || it[lo].key[kid_depth / 8] == o;
    for (size_t i = lo2; i < g.hi && all; i++) {
      all = it[i].len > kid_depth + 8 && it[i].key[kid_depth / 8] == o;
    }
    if (!all) break;
    skipped |= uint32_t{o} << (8 * skip);
    skip++;
    kid_depth += 8;
    // A key that differs in a later byte would be covered by it.
    if (lo2 != lo) {
      kid_fallback = LeafOf6(it[lo]);
      lo = lo2;
      break;
    }
  }
  const size_t off = buf->size() - base;
  const uint32_t f = BuildChunk6(it + lo, g.hi - lo, kid_depth, kid_fallback, buf, base, fits);
  if (!*fits) return 0;
  return uint64_t{f | skip << kSkipShift | skipped << (kSkipShift + 2)} << 32 | off;
}

// The wide chunk at depth d for items (as in BuildChunk6): its children in
// groups, its runs in starts and leaves. False when they would take more
// than kWide6Lanes lanes.
bool PlanWide6(const Item6* it, size_t n, int d, uint32_t fallback, Group6* groups, unsigned* nk,
               uint16_t* starts, uint32_t* leaves, unsigned* nr) {
  const size_t b = static_cast<size_t>(d) / 8;
  auto slot_of = [&](const Item6& x) { return unsigned{x.key[b]} << 8 | x.key[b + 1]; };
  unsigned k = 0, r = 1;
  starts[0] = 0;
  leaves[0] = fallback;
  bool room = true;
  // A run starts at s: it replaces one that started there too (a prefix
  // nested at its container's start), and none starts where the leaf goes on.
  auto emit = [&](uint32_t s, uint32_t leaf) {
    if (starts[r - 1] == s) {
      leaves[r - 1] = leaf;
      if (r > 1 && leaves[r - 2] == leaf) r--;
    } else if (leaves[r - 1] != leaf) {
      if (r == kWide6Lanes - 1) {  // (a form counts at most 63)
        room = false;
        return;
      }
      starts[r] = static_cast<uint16_t>(s);
      leaves[r++] = leaf;
    }
  };
  // The prefixes that cover the current slot, innermost last: at most one
  // per length past d (walk order brings a container before what it holds).
  struct Open {
    uint32_t end, leaf;
  } open[16];
  unsigned sp = 0;
  auto close = [&](uint32_t upto) {
    while (sp > 0 && open[sp - 1].end <= upto) {
      sp--;
      if (open[sp].end < 65536) emit(open[sp].end, sp > 0 ? open[sp - 1].leaf : fallback);
    }
  };
  for (size_t i = 0; i < n && room; i++) {
    const Item6& x = it[i];
    const uint32_t s = slot_of(x);
    if (x.len <= d + 16) {
      close(s);
      emit(s, LeafOf6(x));
      open[sp++] = {s + (1u << (d + 16 - x.len)), LeafOf6(x)};
    } else if (k != 0 && groups[k - 1].s == s) {
      groups[k - 1].hi = static_cast<uint32_t>(i + 1);
    } else if (k + 1 == kWide6Lanes) {
      room = false;
    } else {
      groups[k++] = {s, static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1), 0};
    }
  }
  close(65536);
  if (!room || k + r > kWide6Lanes) return false;
  for (unsigned j = 0, ri = 0; j < k; j++) {
    while (ri + 1 < r && starts[ri + 1] <= groups[j].s) ri++;
    groups[j].fallback = leaves[ri];
  }
  *nk = k;
  *nr = r;
  return true;
}

// Appends the chunk at depth d (bits) for items, which lie within its
// region, are longer than d and come in walk order, and returns its form.
// fallback is the leaf of the region's slots that no item covers; child offsets
// count from buf[base]. *fits is cleared when a value is too large.
uint32_t BuildChunk6(const Item6* it, size_t n, int d, uint32_t fallback, ChunkBuf* buf,
                     size_t base, bool* fits) {
  const int b = d / 8;
  uint32_t slot[256];
  std::fill_n(slot, 256, fallback);
  uint64_t deep[4] = {};
  // On the stack: a settle builds tens of thousands of chunks, and the heap
  // would keep the high-water mark of their scratch.
  Group6 groups[256];
  unsigned nk = 0;
  bool nested = false;  // a slot needs a chunk of its own
  // Walk order puts a container before what it holds (so painting nests)
  // and the items below one slot together.
  for (size_t i = 0; i < n; i++) {
    const Item6& x = it[i];
    if (x.val > kMaxLeaf6Value) {
      *fits = false;
      return 0;
    }
    if (x.len <= d + 8) {
      std::fill_n(slot + x.key[b], 1u << (d + 8 - x.len), LeafOf6(x));
    } else if (d + 8 >= 64) {
      SetBit(deep, x.key[b]);
    } else if (nk != 0 && groups[nk - 1].s == x.key[b]) {
      groups[nk - 1].hi = static_cast<uint32_t>(i + 1);
      nested = true;
    } else {
      groups[nk++] = {x.key[b], static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1), 0};
      nested |= !Record6(it, groups[nk - 1], d + 8);
    }
  }
  // Where a slot would need a chunk below it, one wide chunk over this
  // level and the next saves a dependent read for every key under it. Not
  // at the root (a whole /16 has too many slots for its lanes), nor past
  // bit 56, where slots longer than /64 would be marked in a wide chunk.
  if (nested && d >= 24 && d + 16 <= 56) {
    Group6 wide[kWide6Lanes];
    uint16_t starts[kWide6Lanes];
    uint32_t leaves[kWide6Lanes];
    unsigned wk, wr;
    if (PlanWide6(it, n, d, fallback, wide, &wk, starts, leaves, &wr)) {
      const size_t at = buf->size(), head = Head6Words(kWideKind, wk, wr);
      buf->resize(at + Chunk6Words(kWideKind, wk, wr), 0);
      uint64_t* c = buf->data() + at;
      for (unsigned j = 0; j < wk; j++) c[j / 4] |= uint64_t{wide[j].s} << (16 * (j % 4));
      for (unsigned j = 0, l = wk; j < wr; j++, l++) {
        c[l / 4] |= uint64_t{starts[j]} << (16 * (l % 4));
      }
      std::memcpy(c + head + wk, leaves, wr * sizeof(uint32_t));
      for (unsigned j = 0; j < wk; j++) {
        const uint64_t kid = BuildKid6(it, wide[j], d + 16, buf, base, fits);
        if (!*fits) return 0;
        (*buf)[at + head + j] = kid;
      }
      return FormOf(kWideKind, wk, wr);
    }
  }
  for (unsigned w = 0; w < 4; w++) {
    for (uint64_t m = deep[w]; m != 0; m &= m - 1) slot[w * 64 + std::countr_zero(m)] = kLeaf6Trie;
  }
  uint8_t starts[256];
  uint32_t leaves[256];
  unsigned nr = 1;
  starts[0] = 0;
  leaves[0] = slot[0];
  for (unsigned i = 1; i < 256; i++) {
    if (slot[i] == slot[i - 1]) continue;
    starts[nr] = static_cast<uint8_t>(i);
    leaves[nr++] = slot[i];
  }
  // A /16's root with many children has a child word and a leaf for every
  // slot: a match reads its child at once, without a map's line before it
  // and a rank, and the root's few kilobytes stay in the second-level cache.
  const uint32_t kind = nk <= kSparse6Max && nr <= kSparse6Max ? kSparseKind
                        : d == 16 && nk >= kDirect6Kids        ? kDirectKind
                                                               : 0;
  const size_t at = buf->size(), head = Head6Words(kind, nk, nr);
  buf->resize(at + Chunk6Words(kind, nk, nr), 0);
  uint64_t* c = buf->data() + at;
  if (kind == kSparseKind) {
    const unsigned rw = head == 1 ? 0 : 1, r0 = head == 1 ? nk : 0;
    for (unsigned j = 0; j < nk; j++) c[0] |= uint64_t{groups[j].s} << (8 * j);
    for (unsigned j = 0; j < nr; j++) c[rw] |= uint64_t{starts[j]} << (8 * (r0 + j));
  } else if (kind == kDirectKind) {
    std::memcpy(c + 256, slot, sizeof slot);
  } else {
    for (unsigned j = 0; j < nk; j++) SetBit(c, groups[j].s);
    for (unsigned j = 0; j < nr; j++) SetBit(c + 4, starts[j]);
  }
  const bool direct = kind == kDirectKind;
  if (!direct) std::memcpy(c + head + nk, leaves, nr * sizeof(uint32_t));
  for (unsigned j = 0; j < nk; j++) {
    groups[j].fallback = slot[groups[j].s];
    const uint64_t kid = BuildKid6(it, groups[j], d + 8, buf, base, fits);
    if (!*fits) return 0;
    (*buf)[at + head + (direct ? groups[j].s : j)] = kid;
  }
  return FormOf(kind, nk, nr);
}

}  // namespace

using Trie6 = PrefixTrie<16, uint32_t>;

template <>
bool Trie6::Match(const Key& k, uint32_t* v, int* mlen) const {
  return MatchWith(k, v, mlen, [&](uint64_t e) {
    const uint64_t* blk = ChunkOf(e);
    const uint64_t* c = blk + 1;
    uint32_t f = static_cast<uint32_t>(e >> kRunsShift) & kFormMask;
    for (unsigned b = 2;;) {
      uint64_t kid;
      const uint32_t leaf = Step6(c, f, k.data(), &b, &kid);
      if (kid == 0) return leaf;
      const uint32_t hi = static_cast<uint32_t>(kid >> 32);
      if (hi & kRecordBit) {
        const unsigned rel = (hi >> 1) & 31;
        const bool in = ((Bits24(k, 8 * b) ^ (hi >> 8)) >> (kRecordKeyBits - rel)) == 0;
        return in ? static_cast<uint32_t>(kid) : leaf;
      }
      const unsigned skip = (hi >> kSkipShift) & 3;
      if (skip > 0 && ((hi >> (kSkipShift + 2)) & 0xFF) != k[b]) return leaf;
      if (skip > 1 && ((hi >> (kSkipShift + 10)) & 0xFF) != k[b + 1]) return leaf;
      c = blk + static_cast<uint32_t>(kid);
      f = hi & kFormMask;
      PrefetchChunk6(c, f);
      b += skip;
    }
  });
}

template <>
bool Trie6::FindValue(const Key& k, int len, uint32_t* v) const {
  // The chunk whose 8 bits hold the prefix's end knows it from the leaf
  // of its first slot; above it, a slot without a child holds nothing
  // that long, and a record holds exactly one prefix.
  if (cold_ != nullptr && len > 16 && len <= 64) {
    if (const uint64_t e = cold_[unsigned{k[0]} << 8 | k[1]]; e != 0) {
      if (Inline(e)) return false;
      const uint64_t* blk = ChunkOf(e);
      const uint64_t* c = blk + 1;
      uint32_t f = static_cast<uint32_t>(e >> kRunsShift) & kFormMask;
      for (unsigned b = 2;;) {
        uint64_t kid;
        const uint32_t leaf = Step6(c, f, k.data(), &b, &kid);
        if (len <= static_cast<int>(8 * b)) {
          const uint32_t code = leaf & kCode6Mask;
          if (code == static_cast<uint32_t>(len)) {
            *v = leaf >> kCode6Bits;
            return true;
          }
          if (code < static_cast<uint32_t>(len) || code == kLeaf6None) return false;
          break;  // a longer prefix paints the slot: ask the trie
        }
        if (kid == 0) return false;
        const uint32_t hi = static_cast<uint32_t>(kid >> 32);
        if (hi & kRecordBit) {
          const unsigned rel = (hi >> 1) & 31;
          if (static_cast<int>(8 * b + rel) != len ||
              ((Bits24(k, 8 * b) ^ (hi >> 8)) >> (kRecordKeyBits - rel)) != 0) {
            return false;
          }
          *v = static_cast<uint32_t>(kid) >> kCode6Bits;
          return true;
        }
        const unsigned skip = (hi >> kSkipShift) & 3;
        // Everything below shares the skipped bytes, and nothing ends in
        // them but, at their end, the prefix that the skip absorbed as
        // the chunk's fallback, which no slot of it names: the trie knows.
        const int skipped_end = static_cast<int>(8 * (b + skip));
        if (len < skipped_end) return false;
        if (skip > 0 && ((hi >> (kSkipShift + 2)) & 0xFF) != k[b]) return false;
        if (skip > 1 && ((hi >> (kSkipShift + 10)) & 0xFF) != k[b + 1]) return false;
        if (len == skipped_end) break;
        c = blk + static_cast<uint32_t>(kid);
        f = hi & kFormMask;
        b += skip;
      }
    }
  }
  return FindInTrie(k, len, v);
}

template <>
void Trie6::PrefetchMatch(const Key& k, int step) const {
  PrefetchMatchWith(k, step, [&](uint64_t e) {
    const uint64_t* blk = ChunkOf(e);
    const uint32_t f = static_cast<uint32_t>(e >> kRunsShift) & kFormMask;
    if (step == 1) {
      __builtin_prefetch(blk + 1);
      __builtin_prefetch(KindOf(f) == kDirectKind ? blk + 1 + k[2] : blk + 1 + 8);
      return;
    }
    // The root chunk has arrived: fetch the child on k's path.
    uint64_t kid;
    unsigned b = 2;
    Step6(blk + 1, f, k.data(), &b, &kid);
    const auto hi = static_cast<uint32_t>(kid >> 32);
    if (kid != 0 && !(hi & kRecordBit)) {
      PrefetchChunk6(blk + static_cast<uint32_t>(kid), hi & kFormMask);
    }
  });
}

template <>
bool Trie6::BuildChunk(unsigned t, ChunkBuf* buf) const {
  uint32_t fallback;
  if (cold_ == nullptr || !CoverLeaf(t, kCode6Bits, kLeaf6None, &fallback)) return false;
  if (dir_[t] == 0) {  // one answer throughout, held in the index entry
    buf->insert(buf->end(), {0, fallback});
    return true;
  }
  // Scratch on pages of its own past a few hundred items: on the heap, a
  // settle of a full table would leave the heap grown by its largest
  // block's items.
  std::vector<Item6, PageAllocator<Item6, (8 << 10)>> items;
  WalkRef(dir_[t], nullptr, 0, nullptr, 0, Visit([&](const Key& k, int len, const uint32_t& v) {
            items.push_back({k, len, v});
            return true;
          }));
  const size_t at = buf->size();
  buf->push_back(0);
  bool fits = true;
  const uint32_t f = BuildChunk6(items.data(), items.size(), 16, fallback, buf, at, &fits);
  if (!fits) {
    buf->resize(at);
    return false;
  }
  (*buf)[at] = (buf->size() - at) | uint64_t{f} << 32;
  return true;
}

}  // namespace vizo::rib::detail
