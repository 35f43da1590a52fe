// The prefix trie behind every route table.
//
// A table is asked three kinds of question about prefixes: exact ones (Get,
// Upsert, Remove), longest-prefix match (Lookup, Fanout) and ordered ranges
// (Subnets). A full Internet table holds a million IPv4 and a quarter million
// IPv6 prefixes per peer, and a lookup should cost a few cache misses, not
// one per bit. So the trie is multibit: each node consumes one byte of the
// key (stride 8), which makes IPv4 at most four nodes deep and IPv6 at most
// sixteen; path compression skips IPv6's empty levels.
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
//
// Why it is fast. A longest-prefix match walks down at most 4 (IPv4) or 16
// (IPv6, typically 5 or 6) nodes with one bitmap test, a popcount and one
// array load each, keeping the nodes on a small stack; then it looks back up
// the stack for the deepest node holding a prefix that covers the key, which
// costs at most nine bit tests per node (one per length, longest first). No
// allocation, no recursion, no per-bit nodes.
//
// Direct index. Once a trie holds a few thousand prefixes, a table indexed by
// the key's first two bytes (as in DIR-24-8 and poptrie, but 16 bits wide)
// lets a match, and an exact search for a prefix longer than 16 bits, skip
// the root and the depth-1 nodes: each of its 65,536
// entries holds the reference at which a descent below 16 bits starts (the
// depth-2 node or deeper one, or the leaf, on that path) and the length of
// the longest prefix of at most 16 bits covering the entry, found by an
// exact search only when nothing longer matches. That costs 320 KB per trie,
// hence the threshold. Inserts and erases change the trie's structure only
// along the key's own path, so they refresh the one entry of the key's
// first two bytes, plus, for a prefix shorter than 16 bits, the covering
// lengths of the entries it spans. Inserts and deletes change one
// node's bitmap and one of its arrays, plus at most one node split or
// merge.
//
// Cold index (IPv4). On a full table, the nodes and value arrays a match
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
// match reads the index entry, the map and the leaf: two waits, not four. Keeping a compressed
// chunk exact on every insert would cost a rebuild of 256 slots per write, which a random-order
// dump pays at almost every item. So writers only mark the chunks of the /16s a change covers stale
// (and drop them: a stale chunk answers nothing, the trie does), and the owner rebuilds the stale
// ones when it chooses (Settle), in steps that let a shared table build under its read lock and
// publish under a short write lock. Values written in place through a returned pointer reach the
// index through Changed.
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
//
// Batches. A writer with many prefixes in hand (UpsertBatch) walks probes
// towards the next ones, one level per step and several probes in turn, so
// their cache misses overlap instead of adding up; a probe holds node and
// leaf indexes only, which stay valid while inserts move arrays.
//
// Walks. The ordered walk (ascending address, then shorter first) visits a
// node's items in one fixed order of its 767 positions: for each value s of
// byte d, the prefixes that start at s from short to long, then child s. A
// static table gives every position its rank in that order; a walk scatters
// the node's present items into a 767-bit rank bitmap and reads it back in
// order, descending into children as it meets them. A range (Subnets) first
// checks each node's path against the range; within the node that the range
// ends in, the range is one contiguous run of ranks. A start bound (the page
// cursor) cuts that run further, so a page begins at its cursor without
// visiting the prefixes before it. The full walk is the same with neither.
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rib/entries.h"
#include "rib/prefix_trie.h"

namespace vizo::rib::detail {
namespace {

constexpr uint32_t kLeafBit = 0x8000'0000u;
constexpr uint32_t kRoot = 0;
constexpr int kPositions = 511 + 256;
constexpr uint8_t kFreeLeaf = 0xFF;  // the length of a leaf on the free list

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
constexpr uint32_t kSparseMax = 4;
constexpr size_t kSparseHead = kSparseMax * sizeof(uint16_t);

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

// The walk order of a node's positions (see the essay above).
struct Order {
  uint16_t pos_of_idx[512];
  uint16_t pos_of_kid[256];
  uint16_t slot_at[kPositions];  // a prefix index (< 512) or 512 + child octet
};
constexpr Order MakeOrder() {
  Order o{};
  int p = 0;
  for (int s = 0; s < 256; s++) {
    for (int l = 0; l <= 8; l++) {
      if (s % (1 << (8 - l)) != 0) continue;
      const int idx = (1 << l) | (s >> (8 - l));
      o.pos_of_idx[idx] = static_cast<uint16_t>(p);
      o.slot_at[p++] = static_cast<uint16_t>(idx);
    }
    o.pos_of_kid[s] = static_cast<uint16_t>(p);
    o.slot_at[p++] = static_cast<uint16_t>(512 + s);
  }
  return o;
}
constexpr Order kOrder = MakeOrder();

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

}  // namespace

// Where a node keeps its prefix bitmap: inside the node for IPv4, whose
// nodes nearly all hold prefixes (a /24's node is dense), in the prefix
// block for IPv6, whose sparse nodes mostly hold only children.
template <int N>
constexpr bool kInlineBits = N == 4;
struct NoBits {};

// The cold index: tries of 32-bit values (a table's entry ids).
template <int N, class V>
constexpr bool kCold = std::is_same_v<V, uint32_t>;

namespace {

// A cold chunk, in 64-bit words: a 256-bit map of the /24 slots that start
// a run (slot 0 always does), then one 32-bit leaf per run: the value
// shifted past a 5-bit code, which is the matched length (0 to 24) or one
// of these two.
constexpr uint32_t kCodeBits = 5;
constexpr uint32_t kCodeMask = (1u << kCodeBits) - 1;
constexpr uint32_t kLeafNone = 25;  // no stored prefix covers the slot
constexpr uint32_t kLeafTrie = 26;  // a prefix longer than /24 lies in it
constexpr uint32_t kMaxLeafValue = UINT32_MAX >> kCodeBits;
constexpr size_t kChunkHead = 4;
// An index entry: 0, a chunk's address with its number of runs in the top
// 16 bits (which user-space addresses leave clear; a chunk at an address
// that doesn't is not installed), or one leaf inline (odd). The run count tells a match where its
// leaf probably lies, so the leaf's line is fetched with the chunk's map.
inline bool Inline(uint64_t e) {
  return (e & 1) != 0;
}
constexpr int kRunsShift = 48;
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
constexpr uint32_t kCode6Bits = 7;
constexpr uint32_t kCode6Mask = (1u << kCode6Bits) - 1;
constexpr uint32_t kLeaf6None = 65;
constexpr uint32_t kLeaf6Trie = 66;
constexpr uint32_t kMaxLeaf6Value = UINT32_MAX >> kCode6Bits;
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
constexpr uint32_t kRec6 = 1;
constexpr unsigned kRec6Bits = 24;
constexpr uint32_t kForm6Wide = 2;
constexpr uint32_t kForm6Sparse = 4;
constexpr uint32_t kForm6Direct = 8;
constexpr uint32_t kForm6Mask = 0x3FFF;
constexpr unsigned kSkip6Shift = 14;
inline uint32_t Form6(uint32_t kind, unsigned nk, unsigned nr) {
  if (kind == kForm6Wide) return kind | nk << 2 | nr << 8;
  return kind == 0 ? 0 : kind | nk << 3 | nr << 7;
}
inline uint32_t Kind6(uint32_t f) {
  return f & kForm6Wide ? kForm6Wide : f & kForm6Sparse ? kForm6Sparse : f & kForm6Direct;
}
inline unsigned FormKids(uint32_t f) {
  return f & kForm6Wide ? (f >> 2) & 63 : (f >> 3) & 15;
}
inline unsigned FormRuns(uint32_t f) {
  return f & kForm6Wide ? (f >> 8) & 63 : (f >> 7) & 15;
}
// A sparse chunk whose children and runs fit in 8 octets together (most of
// the deep ones: a /32 or /40 region holds a handful of prefixes) keeps them
// in one word, the children's slots first.
inline bool Packed6(unsigned nk, unsigned nr) {
  return nk + nr <= 8;
}
// The words of a chunk before its children.
inline size_t Head6Words(uint32_t kind, unsigned nk, unsigned nr) {
  if (kind == kForm6Wide) return (nk + nr + 3) / 4;
  if (kind == kForm6Direct) return 0;
  return kind == 0 ? 8 : Packed6(nk, nr) ? 1 : 2;
}
// The words of a chunk with nk children and nr runs.
inline size_t Chunk6Words(uint32_t kind, unsigned nk, unsigned nr) {
  if (kind == kForm6Direct) return 256 + 128;
  // A wide chunk has at least the four words its first compare reads.
  const size_t n = Head6Words(kind, nk, nr) + nk + (nr + 1) / 2;
  return kind == kForm6Wide ? std::max<size_t>(n, 4) : n;
}
inline size_t Block6Words(const uint64_t* b) {
  return static_cast<uint32_t>(b[0]);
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
  if (f & kForm6Wide) {
    const unsigned o = unsigned{k[*b]} << 8 | k[*b + 1];
    *b += 2;
    return StepWide(c, FormKids(f), FormRuns(f), o, kid);
  }
  const unsigned o = k[(*b)++];
  const uint32_t* leaves;
  unsigned li, nk;
  const uint64_t* kids;
  using Map = std::array<uint64_t, 4>;
  if (f & kForm6Sparse) {
    nk = FormKids(f);
    const unsigned nr = FormRuns(f);
    const bool packed = Packed6(nk, nr);
    kids = c + (packed ? 1 : 2);
    const unsigned hit = LanesEq(c[0], o, nk);
    *kid = hit != 0 ? kids[std::countr_zero(hit)] : 0;
    // nk < 8 when packed, so the shift stays within the word.
    li = LanesAtMost(packed ? c[0] >> (8 * nk) : c[1], o, nr) - 1;
  } else if (f & kForm6Direct) {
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
  const uint32_t kind = Kind6(f);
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
  uint32_t fb;
};

uint32_t BuildChunk6(const Item6* it, size_t n, int d, uint32_t fb, ChunkBuf* buf, size_t base,
                     bool* fits);

// Whether a slot's items, which lie below depth cd0, make one record.
inline bool Record6(const Item6* it, const Group6& g, int cd0) {
  return g.hi - g.lo == 1 && it[g.lo].len <= 64 &&
         it[g.lo].len - cd0 <= static_cast<int>(kRec6Bits);
}

// Appends the child of the slot g, whose region starts at depth cd0, and
// returns its word (see kRec6).
uint64_t BuildKid6(const Item6* it, const Group6& g, int cd0, ChunkBuf* buf, size_t base,
                   bool* fits) {
  const Item6& x = it[g.lo];
  if (Record6(it, g, cd0)) {
    const uint32_t hi = kRec6 | static_cast<uint32_t>(x.len - cd0) << 1 | Bits24(x.key, cd0) << 8;
    return uint64_t{hi} << 32 | LeafOf6(x);
  }
  // A byte is skipped when everything below the slot that is longer than
  // it shares its value, and what ends in it is that value's prefix
  // exactly (a /32 over the /48s of its block): that becomes the child's
  // fallback, and a key that differs in the byte is covered by nothing
  // below the slot. Such a prefix ends the skip.
  int cd = cd0;
  uint32_t skip = 0, skipped = 0, cfb = g.fb;
  size_t lo = g.lo;  // the items from here on are longer than cd
  while (skip < 2 && cd + 8 <= 56) {
    size_t lo2 = lo;  // walk order puts that prefix first
    if (it[lo2].len == cd + 8) lo2++;
    if (lo2 == g.hi) break;
    const unsigned o = it[lo2].key[cd / 8];
    bool all = lo2 == lo || it[lo].key[cd / 8] == o;
    for (size_t i = lo2; i < g.hi && all; i++) {
      all = it[i].len > cd + 8 && it[i].key[cd / 8] == o;
    }
    if (!all) break;
    skipped |= uint32_t{o} << (8 * skip);
    skip++;
    cd += 8;
    // A key that differs in a later byte would be covered by it.
    if (lo2 != lo) {
      cfb = LeafOf6(it[lo]);
      lo = lo2;
      break;
    }
  }
  const size_t off = buf->size() - base;
  const uint32_t f = BuildChunk6(it + lo, g.hi - lo, cd, cfb, buf, base, fits);
  if (!*fits) return 0;
  return uint64_t{f | skip << kSkip6Shift | skipped << (kSkip6Shift + 2)} << 32 | off;
}

// The wide chunk at depth d for items (as in BuildChunk6): its children in
// groups, its runs in starts and leaves. False when they would take more
// than kWide6Lanes lanes.
bool PlanWide6(const Item6* it, size_t n, int d, uint32_t fb, Group6* groups, unsigned* nk,
               uint16_t* starts, uint32_t* leaves, unsigned* nr) {
  const size_t b = static_cast<size_t>(d) / 8;
  auto slot_of = [&](const Item6& x) { return unsigned{x.key[b]} << 8 | x.key[b + 1]; };
  unsigned k = 0, r = 1;
  starts[0] = 0;
  leaves[0] = fb;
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
      if (open[sp].end < 65536) emit(open[sp].end, sp > 0 ? open[sp - 1].leaf : fb);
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
    groups[j].fb = leaves[ri];
  }
  *nk = k;
  *nr = r;
  return true;
}

// Appends the chunk at depth d (bits) for items, which lie within its
// region, are longer than d and come in walk order, and returns its form.
// fb is the leaf of the region's slots that no item covers; child offsets
// count from buf[base]. *fits is cleared when a value is too large.
uint32_t BuildChunk6(const Item6* it, size_t n, int d, uint32_t fb, ChunkBuf* buf, size_t base,
                     bool* fits) {
  const int b = d / 8;
  uint32_t slot[256];
  std::fill_n(slot, 256, fb);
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
    if (PlanWide6(it, n, d, fb, wide, &wk, starts, leaves, &wr)) {
      const size_t at = buf->size(), head = Head6Words(kForm6Wide, wk, wr);
      buf->resize(at + Chunk6Words(kForm6Wide, wk, wr), 0);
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
      return Form6(kForm6Wide, wk, wr);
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
  const uint32_t kind = nk <= kSparse6Max && nr <= kSparse6Max ? kForm6Sparse
                        : d == 16 && nk >= kDirect6Kids        ? kForm6Direct
                                                               : 0;
  const size_t at = buf->size(), head = Head6Words(kind, nk, nr);
  buf->resize(at + Chunk6Words(kind, nk, nr), 0);
  uint64_t* c = buf->data() + at;
  if (kind == kForm6Sparse) {
    const unsigned rw = head == 1 ? 0 : 1, r0 = head == 1 ? nk : 0;
    for (unsigned j = 0; j < nk; j++) c[0] |= uint64_t{groups[j].s} << (8 * j);
    for (unsigned j = 0; j < nr; j++) c[rw] |= uint64_t{starts[j]} << (8 * (r0 + j));
  } else if (kind == kForm6Direct) {
    std::memcpy(c + 256, slot, sizeof slot);
  } else {
    for (unsigned j = 0; j < nk; j++) SetBit(c, groups[j].s);
    for (unsigned j = 0; j < nr; j++) SetBit(c + 4, starts[j]);
  }
  const bool direct = kind == kForm6Direct;
  if (!direct) std::memcpy(c + head + nk, leaves, nr * sizeof(uint32_t));
  for (unsigned j = 0; j < nk; j++) {
    groups[j].fb = slot[groups[j].s];
    const uint64_t kid = BuildKid6(it, groups[j], d + 8, buf, base, fits);
    if (!*fits) return 0;
    (*buf)[at + head + (direct ? groups[j].s : j)] = kid;
  }
  return Form6(kind, nk, nr);
}

}  // namespace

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

template <int N, class V>
PrefixTrie<N, V>::PrefixTrie(Arena* arena)
    : own_arena_(arena == nullptr ? std::make_unique<Arena>() : nullptr),
      arena_(arena == nullptr ? own_arena_.get() : arena) {
  static_assert(sizeof(Node) == (kInlineBits<N> ? 128 : 64));
  nodes_.push_back(Node{}, *arena_);
}

// The nodes' arrays go with the arena, all at once; only IPv6 index blocks
// too large for it have pages of their own.
template <int N, class V>
PrefixTrie<N, V>::~PrefixTrie() {
  if constexpr (N == 16) {
    auto release = [this](uint64_t* c) {
      const size_t words = Block6Words(c);
      if (words * sizeof(uint64_t) > Arena::kMaxSmall) FreeChunk(c, words);
    };
    for (unsigned t = 0; cold_ != nullptr && t < 65536; t++) {
      if (cold_[t] != 0 && !Inline(cold_[t])) release(const_cast<uint64_t*>(ChunkOf(cold_[t])));
    }
    for (uint64_t* c : retired_) release(c);
  }
}

template <int N, class V>
PrefixTrie<N, V>::PrefixTrie(PrefixTrie&& o) noexcept : PrefixTrie() {
  *this = std::move(o);
}

template <int N, class V>
PrefixTrie<N, V>& PrefixTrie<N, V>::operator=(PrefixTrie&& o) noexcept {
  // Swapping leaves `o` a valid trie (ours, to be destroyed with it).
  own_arena_.swap(o.own_arena_);
  std::swap(arena_, o.arena_);
  std::swap(nodes_, o.nodes_);
  std::swap(leaves_, o.leaves_);
  free_nodes_.swap(o.free_nodes_);
  free_leaves_.swap(o.free_leaves_);
  std::swap(count_, o.count_);
  dir_.swap(o.dir_);
  dir_fb_.swap(o.dir_fb_);
  std::swap(dir_min_, o.dir_min_);
  cold_.swap(o.cold_);
  stale_.swap(o.stale_);
  std::swap(stale_n_, o.stale_n_);
  retired_.swap(o.retired_);
  return *this;
}

template <int N, class V>
uint32_t PrefixTrie<N, V>::NewNode(const Key& k, int depth) {
  Node n{};
  std::copy(k.begin(), k.begin() + depth, n.path.begin());
  n.path[N - 1] = static_cast<uint8_t>(depth);
  if (!free_nodes_.empty()) {
    const uint32_t ni = free_nodes_.back();
    free_nodes_.pop_back();
    nodes_[ni] = n;
    return ni;
  }
  return nodes_.push_back(n, *arena_);
}

template <int N, class V>
void PrefixTrie<N, V>::FreeNode(uint32_t ni) {
  Node& n = nodes_[ni];
  arena_->Free(n.kid, KidCap(Count(n.kids)) * sizeof(uint32_t));
  arena_->Free(n.base(), Node::BlockBytes(n.Size()));
  nodes_[ni] = Node{};
  free_nodes_.push_back(ni);
}

template <int N, class V>
uint32_t PrefixTrie<N, V>::NewLeaf(const Key& k, int len, const V& v) {
  const Leaf lf{k, static_cast<uint8_t>(len), v};
  if (!free_leaves_.empty()) {
    const uint32_t li = free_leaves_.back();
    free_leaves_.pop_back();
    leaves_[li] = lf;
    return li;
  }
  return leaves_.push_back(lf, *arena_);
}

template <int N, class V>
void PrefixTrie<N, V>::FreeLeaf(uint32_t li) {
  leaves_[li].len = kFreeLeaf;
  free_leaves_.push_back(li);
}

template <int N, class V>
V* PrefixTrie<N, V>::PutValue(uint32_t ni, unsigned idx, const V& value) {
  const V v = value;
  Node& n = nodes_[ni];
  uint32_t nv, pos;
  if constexpr (kInlineBits<N>) {
    pos = RankCount(n.bits, idx, &nv);
  } else {
    nv = n.Size();
    pos = n.Rank(idx);
  }
  if constexpr (!kInlineBits<N>) {
    if (nv < kSparseMax) {
      // Stays sparse: the index joins the header in order.
      char* b = static_cast<char*>(
          nv == 0 ? arena_->Alloc(Node::BlockBytes(1))
                  : arena_->Resize(n.base(), Node::BlockBytes(nv), Node::BlockBytes(nv + 1)));
      auto* ix = reinterpret_cast<uint16_t*>(b);
      if (nv == 0) std::memset(ix, 0, kSparseHead);
      std::memmove(ix + pos + 1, ix + pos, (nv - pos) * sizeof(uint16_t));
      ix[pos] = static_cast<uint16_t>(idx);
      V* vals = reinterpret_cast<V*>(b + kSparseHead);
      std::memmove(static_cast<void*>(vals + pos + 1), vals + pos, (nv - pos) * sizeof(V));
      vals[pos] = v;
      n.blk = reinterpret_cast<uint64_t*>(b + 1);
      return vals + pos;
    }
    if (nv == kSparseMax) {
      Bits512 next = n.pfx();
      SetBit(next.data(), idx);
      return Rebuild(n, next, nv + 1, pos, &v);
    }
  }
  if (nv == 0) {
    n.blk = static_cast<uint64_t*>(arena_->Alloc(Node::BlockBytes(1)));
  } else if (ValCap(nv + 1) != ValCap(nv)) {
    n.blk = static_cast<uint64_t*>(
        arena_->Resize(n.blk, Node::BlockBytes(nv), Node::BlockBytes(nv + 1)));
  }
  V* vals = n.val();
  std::memmove(static_cast<void*>(vals + pos + 1), vals + pos, (nv - pos) * sizeof(V));
  vals[pos] = v;
  if constexpr (kInlineBits<N>) {
    SetBit(n.bits, idx);
  } else {
    SetBit(n.blk, idx);  // a dense block: its bitmap comes first
  }
  return vals + pos;
}

template <int N, class V>
V* PrefixTrie<N, V>::Rebuild(Node& n, const Bits512& next, uint32_t m, uint32_t pos, const V* ins) {
  char* b = static_cast<char*>(arena_->Alloc(Node::BlockBytes(m)));
  V* out;
  if (m <= kSparseMax) {
    auto* ix = reinterpret_cast<uint16_t*>(b);
    uint32_t k = 0;
    for (unsigned w = 0; w < 8; w++) {
      for (uint64_t x = next[w]; x != 0; x &= x - 1) {
        ix[k++] = static_cast<uint16_t>(w * 64 + std::countr_zero(x));
      }
    }
    for (; k < kSparseMax; k++) ix[k] = 0;
    out = reinterpret_cast<V*>(b + kSparseHead);
  } else {
    std::memcpy(b, next.data(), sizeof(Bits512));
    out = reinterpret_cast<V*>(b + sizeof(Bits512));
  }
  const uint32_t old = ins != nullptr ? m - 1 : m + 1;
  if (old > 0) {
    const V* in = n.val();
    std::memcpy(static_cast<void*>(out), in, pos * sizeof(V));
    if (ins != nullptr) {
      out[pos] = *ins;
      std::memcpy(static_cast<void*>(out + pos + 1), in + pos, (old - pos) * sizeof(V));
    } else {
      std::memcpy(static_cast<void*>(out + pos), in + pos + 1, (old - pos - 1) * sizeof(V));
    }
    arena_->Free(n.base(), Node::BlockBytes(old));
  } else {
    out[pos] = *ins;
  }
  n.blk = reinterpret_cast<uint64_t*>(b + (m <= kSparseMax ? 1 : 0));
  return out + pos;
}

template <int N, class V>
void PrefixTrie<N, V>::PutKid(uint32_t ni, unsigned octet, uint32_t ref) {
  Node& n = nodes_[ni];
  unsigned nk;
  const unsigned pos = RankCount(n.kids, octet, &nk);
  ArrayInsert(*arena_, n.kid, nk, pos, ref, KidCap);
  SetBit(n.kids, octet);
}

template <int N, class V>
void PrefixTrie<N, V>::DropValue(uint32_t ni, unsigned idx) {
  Node& n = nodes_[ni];
  uint32_t nv, pos;
  if constexpr (kInlineBits<N>) {
    pos = RankCount(n.bits, idx, &nv);
  } else {
    nv = n.Size();
    pos = nv <= 1 ? 0 : n.Rank(idx);
  }
  if (nv <= 1) {  // (never 0: idx is present)
    if constexpr (kInlineBits<N>) ClearBit(n.bits, idx);
    arena_->Free(n.base(), Node::BlockBytes(1));
    n.blk = nullptr;
    return;
  }
  if constexpr (!kInlineBits<N>) {
    if (n.sparse()) {
      char* b = n.base();
      auto* ix = reinterpret_cast<uint16_t*>(b);
      std::memmove(ix + pos, ix + pos + 1, (nv - pos - 1) * sizeof(uint16_t));
      ix[nv - 1] = 0;
      V* vals = reinterpret_cast<V*>(b + kSparseHead);
      std::memmove(static_cast<void*>(vals + pos), vals + pos + 1, (nv - pos - 1) * sizeof(V));
      b = static_cast<char*>(arena_->Resize(b, Node::BlockBytes(nv), Node::BlockBytes(nv - 1)));
      n.blk = reinterpret_cast<uint64_t*>(b + 1);
      return;
    }
    if (nv - 1 == kSparseMax) {
      Bits512 next = n.pfx();
      ClearBit(next.data(), idx);
      Rebuild(n, next, nv - 1, pos, nullptr);
      return;
    }
  }
  V* vals = n.val();
  std::memmove(static_cast<void*>(vals + pos), vals + pos + 1, (nv - pos - 1) * sizeof(V));
  if constexpr (kInlineBits<N>) {
    ClearBit(n.bits, idx);
  } else {
    ClearBit(n.blk, idx);
  }
  if (ValCap(nv - 1) != ValCap(nv)) {
    n.blk = static_cast<uint64_t*>(
        arena_->Resize(n.blk, Node::BlockBytes(nv), Node::BlockBytes(nv - 1)));
  }
}

template <int N, class V>
void PrefixTrie<N, V>::DropKid(uint32_t ni, unsigned octet) {
  Node& n = nodes_[ni];
  ArrayErase(*arena_, n.kid, Count(n.kids), RankBelow(n.kids, octet), KidCap);
  ClearBit(n.kids, octet);
}

// Hangs an existing child (leaf or node) under the fresh node ni, which lies
// on its path; a leaf whose length falls into ni becomes one of its values.
template <int N, class V>
void PrefixTrie<N, V>::Attach(uint32_t ni, uint32_t ref) {
  const int d = nodes_[ni].depth();
  if (ref & kLeafBit) {
    const Leaf lf = leaves_[ref & ~kLeafBit];
    if (DepthOf(lf.len) == d) {
      PutValue(ni, IdxOf(lf.len - 8 * d, lf.key[d]), lf.val);
      FreeLeaf(ref & ~kLeafBit);
    } else {
      PutKid(ni, lf.key[d], ref);
    }
    return;
  }
  PutKid(ni, nodes_[ref].path[d], ref);
}

// Puts a new prefix under node ni, on whose path it lies: as a value when its
// length falls into ni, else as a leaf child.
template <int N, class V>
V* PrefixTrie<N, V>::Place(uint32_t ni, const Key& k, int len, const V& v) {
  const int d = nodes_[ni].depth();
  if (DepthOf(len) == d) return PutValue(ni, IdxOf(len - 8 * d, k[d]), v);
  const uint32_t li = NewLeaf(k, len, v);
  PutKid(ni, k[d], li | kLeafBit);
  return &leaves_[li].val;
}

template <int N, class V>
const V* PrefixTrie<N, V>::Find(const Key& k, int len) const {
  using Ops = KeyOps<N>;
  const int target = DepthOf(len);
  uint32_t ref = kRoot;
  if (dir_ != nullptr && len > 16) {
    // A prefix longer than 16 bits lies below the direct entry of its first
    // two bytes: the root, a depth-1 node and its child array are skipped.
    ref = dir_[unsigned{k[0]} << 8 | k[1]];
    if (ref == 0) return nullptr;  // (the root is no entry's reference)
  }
  for (;;) {
    if (ref & kLeafBit) {
      const Leaf& lf = leaves_[ref & ~kLeafBit];
      return lf.len == len && lf.key == k ? &lf.val : nullptr;
    }
    const Node* n = &nodes_[ref];
    const int d = n->depth();
    if (d > target || !Ops::PrefixEq(n->path, k, 8 * d)) return nullptr;
    if (d == target) {
      const unsigned idx = IdxOf(len - 8 * d, k[d]);
      if (!n->Has(idx)) return nullptr;
      return &n->val()[n->Rank(idx)];
    }
    const unsigned o = k[d];
    if (!TestBit(n->kids, o)) return nullptr;
    ref = n->kid[RankBelow(n->kids, o)];
  }
}

template <int N, class V>
V* PrefixTrie<N, V>::Find(const Key& k, int len) {
  return const_cast<V*>(std::as_const(*this).Find(k, len));
}

// A prefix longer than 16 bits lies below the direct reference of its first
// two bytes. When that is a node on the prefix's path, a change of the
// prefix starts there: the root and the depth-1 node above are skipped, and
// since the change stays below the node, which keeps its place, the direct
// entry needs no refresh (a split would come between the node and one of
// its children). A leaf there, or a node off the path, may be split or
// replaced: the change starts at the root.
template <int N, class V>
uint32_t PrefixTrie<N, V>::DirectStart(const Key& k, int len) const {
  if (dir_ == nullptr || len <= 16) return kRoot;
  const uint32_t ref = dir_[unsigned{k[0]} << 8 | k[1]];
  if (ref == 0 || (ref & kLeafBit) != 0) return kRoot;
  const Node& c = nodes_[ref];
  const int d = c.depth();
  if (d > DepthOf(len) || !KeyOps<N>::PrefixEq(c.path, k, 8 * d)) return kRoot;
  return ref;
}

template <int N, class V>
V* PrefixTrie<N, V>::Insert(const Key& k, int len, const V& v, bool* inserted) {
  const uint32_t from = DirectStart(k, len);
  V* at = InsertAt(from, k, len, v, inserted);
  // Neither refreshing nor building the direct index moves values.
  if (*inserted && dir_ != nullptr) {
    if (from == kRoot) RefreshDirect(k, len, true);
    MarkStale(k, len);
  } else if (*inserted && count_ >= dir_min_) {
    BuildDirect();
  }
  return at;
}

template <int N, class V>
bool PrefixTrie<N, V>::Erase(const Key& k, int len, V* old) {
  const uint32_t from = DirectStart(k, len);
  bool kept;
  if (!EraseAt(from, k, len, old, &kept)) return false;
  if (dir_ != nullptr && count_ < dir_min_ / 2) {
    DropDirect();
  } else if (dir_ != nullptr) {
    if (from == kRoot || !kept) RefreshDirect(k, len, false);
    MarkStale(k, len);
  }
  return true;
}

template <int N, class V>
V* PrefixTrie<N, V>::InsertAt(uint32_t from, const Key& k, int len, const V& v, bool* inserted) {
  using Ops = KeyOps<N>;
  const int target = DepthOf(len);
  uint32_t ni = from;
  for (;;) {
    Node& n = nodes_[ni];
    const int d = n.depth();
    if (d == target) {
      const unsigned idx = IdxOf(len - 8 * d, k[d]);
      if (n.Has(idx)) {
        *inserted = false;
        return &n.val()[n.Rank(idx)];
      }
      *inserted = true;
      count_++;
      return PutValue(ni, idx, v);
    }
    const unsigned o = k[d];
    if (!TestBit(n.kids, o)) {
      const uint32_t li = NewLeaf(k, len, v);
      PutKid(ni, o, li | kLeafBit);
      *inserted = true;
      count_++;
      return &leaves_[li].val;
    }
    const uint32_t pos = RankBelow(n.kids, o);
    const uint32_t ref = n.kid[pos];
    int split;  // depth of the node that must come between n and the child
    if (ref & kLeafBit) {
      Leaf& lf = leaves_[ref & ~kLeafBit];
      if (lf.len == len && lf.key == k) {
        *inserted = false;
        return &lf.val;
      }
      split = std::min({Ops::CommonBytes(k, lf.key, N), target, DepthOf(lf.len)});
    } else {
      const Node& c = nodes_[ref];
      const int common = Ops::CommonBytes(k, c.path, c.depth());
      if (common == c.depth() && target >= c.depth()) {
        ni = ref;
        continue;
      }
      split = std::min(common, target);
    }
    // Both the child and the new prefix agree with k on the bytes before
    // `split` (and split > d), and differ at `split` or end there.
    const uint32_t mid = NewNode(k, split);
    nodes_[ni].kid[pos] = mid;
    Attach(mid, ref);
    *inserted = true;
    count_++;
    return Place(mid, k, len, v);
  }
}

template <int N, class V>
bool PrefixTrie<N, V>::EraseAt(uint32_t from, const Key& k, int len, V* old, bool* kept) {
  using Ops = KeyOps<N>;
  const int target = DepthOf(len);
  uint32_t up[N + 1];       // the ancestors of ni up to `from`, `from` first
  uint8_t up_octet[N + 1];  // the octet under which each holds the next
  int sp = 0;
  uint32_t ni = from;
  *kept = true;
  for (;;) {
    Node& n = nodes_[ni];
    const int d = n.depth();
    if (d == target) {
      const unsigned idx = IdxOf(len - 8 * d, k[d]);
      if (!n.Has(idx)) return false;
      *old = n.val()[n.Rank(idx)];
      DropValue(ni, idx);
      break;
    }
    const unsigned o = k[d];
    if (!TestBit(n.kids, o)) return false;
    const uint32_t ref = n.kid[RankBelow(n.kids, o)];
    if (ref & kLeafBit) {
      const Leaf& lf = leaves_[ref & ~kLeafBit];
      if (lf.len != len || lf.key != k) return false;
      *old = lf.val;
      DropKid(ni, o);
      FreeLeaf(ref & ~kLeafBit);
      break;
    }
    const Node& c = nodes_[ref];
    if (c.depth() > target || !Ops::PrefixEq(c.path, k, 8 * c.depth())) return false;
    up[sp] = ni;
    up_octet[sp] = static_cast<uint8_t>(o);
    sp++;
    ni = ref;
  }
  count_--;
  // Restore the shape upwards: no node but the root holds fewer than two items.
  while (ni != kRoot) {
    if (sp == 0) {
      // At `from`, whose ancestors were skipped: most often it keeps enough
      // items, else they are found from the root now.
      const Node& n = nodes_[ni];
      if (Count(n.kids) + n.Size() >= 2) break;
      *kept = false;
      for (uint32_t a = kRoot; a != ni;) {
        const unsigned o = k[nodes_[a].depth()];
        up[sp] = a;
        up_octet[sp] = static_cast<uint8_t>(o);
        sp++;
        a = nodes_[a].kid[RankBelow(nodes_[a].kids, o)];
      }
    }
    sp--;
    const uint32_t parent = up[sp];
    const unsigned o = up_octet[sp];
    const Node& n = nodes_[ni];
    const unsigned nk = Count(n.kids), nv = n.Size();
    const uint32_t pos = RankBelow(nodes_[parent].kids, o);
    if (nk + nv == 0) {
      FreeNode(ni);
      DropKid(parent, o);
      ni = parent;
      continue;
    }
    if (nv == 0 && nk == 1) {
      nodes_[parent].kid[pos] = n.kid[0];
      FreeNode(ni);
    } else if (nv == 1 && nk == 0) {
      unsigned idx = 0;
      for (unsigned w = 0; w < 8; w++) {
        if (n.pfx()[w] != 0) idx = w * 64 + std::countr_zero(n.pfx()[w]);
      }
      const int l = std::bit_width(idx) - 1;
      Key key = n.PathKey();
      key[n.depth()] = static_cast<uint8_t>((idx - (1u << l)) << (8 - l));
      const uint32_t li = NewLeaf(key, 8 * n.depth() + l, n.val()[0]);
      nodes_[parent].kid[pos] = li | kLeafBit;
      FreeNode(ni);
    }
    break;
  }
  return true;
}

template <int N, class V>
const V* PrefixTrie<N, V>::Longest(const Key& k, int maxlen, int* mlen) const {
  using Ops = KeyOps<N>;
  const Node* stack[N + 1];
  int sp = 0;
  const Node* n = &nodes_[kRoot];
  int fb = -1;  // with the direct index: the longest covering prefix of at most 16 bits
  if (dir_ != nullptr && maxlen > 16) {
    const unsigned t = unsigned{k[0]} << 8 | k[1];
    const uint32_t ref = dir_[t];
    fb = dir_fb_[t] - 1;
    n = nullptr;
    if (ref & kLeafBit) {
      const Leaf& lf = leaves_[ref & ~kLeafBit];
      if (lf.len <= maxlen && Ops::PrefixEq(lf.key, k, lf.len)) {
        *mlen = lf.len;
        return &lf.val;
      }
    } else if (ref != 0) {
      const Node* c = &nodes_[ref];
      if constexpr (kInlineBits<N>) __builtin_prefetch(c->bits);
      if (8 * c->depth() < maxlen && Ops::PrefixEq(c->path, k, 8 * c->depth())) n = c;
    }
  }
  while (n != nullptr) {
    stack[sp++] = n;
    // The prefix bitmap and values are needed only if nothing deeper
    // matches; fetch them while the descent goes on.
    if (!kInlineBits<N> && n->blk != nullptr) {
      const char* b = n->base();
      __builtin_prefetch(b);
      __builtin_prefetch(b + 64);
      __builtin_prefetch(b + 127);
    }
    const int d = n->depth();
    if (maxlen <= 8 * (d + 1)) break;  // children hold only longer prefixes
    const unsigned o = k[d];
    if (!TestBit(n->kids, o)) break;
    const uint32_t ref = n->kid[RankBelow(n->kids, o)];
    if (ref & kLeafBit) {
      const Leaf& lf = leaves_[ref & ~kLeafBit];
      if (lf.len <= maxlen && Ops::PrefixEq(lf.key, k, lf.len)) {
        *mlen = lf.len;
        return &lf.val;
      }
      break;
    }
    const Node* c = &nodes_[ref];
    if constexpr (kInlineBits<N>) __builtin_prefetch(c->bits);
    if (8 * c->depth() >= maxlen || !Ops::PrefixEq(c->path, k, 8 * c->depth())) break;
    n = c;
  }
  // The deepest node with a covering prefix holds the longest one.
  while (sp > 0) {
    n = stack[--sp];
    const int d = n->depth();
    const unsigned o = k[d];
    if (n->blk == nullptr) continue;
    for (int l = std::min(8, maxlen - 8 * d); l >= 0; l--) {
      const unsigned idx = IdxOf(l, o);
      if (n->Has(idx)) {
        *mlen = 8 * d + l;
        return &n->val()[n->Rank(idx)];
      }
    }
  }
  if (fb < 0) return nullptr;
  // Nothing longer than 16 bits covers k (rare on a full table).
  Key m = k;
  MaskKey(m, fb);
  *mlen = fb;
  return Find(m, fb);
}

template <int N, class V>
void PrefixTrie<N, V>::PrefetchLongest(const Key& k, int step) const {
  if (dir_ == nullptr) return;  // a small trie: its top levels are in cache anyway
  const unsigned t = unsigned{k[0]} << 8 | k[1];
  if (step == 0) {
    __builtin_prefetch(&dir_[t]);
    return;
  }
  const uint32_t ref = dir_[t];
  if (ref & kLeafBit) {
    __builtin_prefetch(&leaves_[ref & ~kLeafBit]);
  } else if (ref != 0) {
    __builtin_prefetch(&nodes_[ref]);
    if constexpr (kInlineBits<N>) __builtin_prefetch(nodes_[ref].bits);
  }
}

namespace {
// The states of a probe.
enum : uint8_t {
  kProbeDone = 0,
  kProbeDirect,
  kProbeRef,
  kProbeKid,
  kProbeValue
};  // 0: Probe::done
}  // namespace

template <int N, class V>
void PrefixTrie<N, V>::ProbeStart(const Key& k, int len, Probe* p) const {
  // Without the direct index the trie is small and in cache; a prefix of at
  // most 16 bits lives in the top two levels, which every insert reads.
  p->state = kProbeDone;
  if (dir_ == nullptr || len <= 16) return;
  p->top = static_cast<uint16_t>(unsigned{k[0]} << 8 | k[1]);
  __builtin_prefetch(&dir_[p->top]);
  p->state = kProbeDirect;
}

template <int N, class V>
const V* PrefixTrie<N, V>::ProbeStep(const Key& k, int len, Probe* p) const {
  using Ops = KeyOps<N>;
  if (p->state == kProbeDone) return nullptr;
  uint32_t ref = 0;
  if (p->state == kProbeDirect) {
    ref = dir_ == nullptr ? 0 : dir_[p->top];
  } else if (p->ref & kLeafBit) {
    p->state = kProbeDone;
    const Leaf& lf = leaves_[p->ref & ~kLeafBit];
    return lf.len == len && lf.key == k ? &lf.val : nullptr;
  } else {
    const Node& n = nodes_[p->ref];
    const int d = n.depth(), target = DepthOf(len);
    const uint8_t state = p->state;
    p->state = kProbeDone;
    if (d > target || !Ops::PrefixEq(n.path, k, 8 * d)) return nullptr;
    if (d == target) {
      if (!kInlineBits<N> && state == kProbeRef && n.blk != nullptr) {
        // The prefix block first: the bitmap and the values it leads to.
        __builtin_prefetch(n.base());
        __builtin_prefetch(n.base() + 63);
        p->state = kProbeKid;
        return nullptr;
      }
      const unsigned idx = IdxOf(len - 8 * d, k[d]);
      if (!n.Has(idx)) return nullptr;
      const V* v = &n.val()[n.Rank(idx)];
      if (state == kProbeValue) return v;
      __builtin_prefetch(v);
      p->state = kProbeValue;
      return nullptr;
    }
    if (!TestBit(n.kids, k[d])) return nullptr;
    const uint32_t* r = &n.kid[RankBelow(n.kids, k[d])];
    if (state == kProbeRef) {
      __builtin_prefetch(r);
      p->state = kProbeKid;
      return nullptr;
    }
    ref = *r;
  }
  // Fetch the next node or leaf.
  p->ref = ref;
  p->state = ref == 0 ? kProbeDone : kProbeRef;
  if (ref & kLeafBit) {
    __builtin_prefetch(&leaves_[ref & ~kLeafBit]);
  } else if (ref != 0) {
    __builtin_prefetch(&nodes_[ref]);
    if constexpr (kInlineBits<N>) __builtin_prefetch(nodes_[ref].bits);
  }
  return nullptr;
}

template <int N, class V>
void PrefixTrie<N, V>::DirectEntry(unsigned t, uint32_t* out_ref, uint8_t* out_fb) const {
  using Ops = KeyOps<N>;
  const unsigned b0 = t >> 8, b1 = t & 0xFF;
  Key tk{};
  tk[0] = static_cast<uint8_t>(b0);
  tk[1] = static_cast<uint8_t>(b1);
  uint32_t ref = 0;
  int fb = -1;
  const Node& root = nodes_[kRoot];
  // An IPv6 node's pfx() builds its bitmap: once per node, not per length.
  const auto& rbits = root.pfx();
  for (int l = 8; l >= 0 && fb < 0; l--) {
    if (TestBit(rbits, IdxOf(l, b0))) fb = l;
  }
  if (TestBit(root.kids, b0)) {
    const uint32_t r = root.kid[RankBelow(root.kids, b0)];
    if (r & kLeafBit) {
      const Leaf& lf = leaves_[r & ~kLeafBit];
      if (lf.len > 16) {
        if (lf.key[1] == b1) ref = r;
      } else if (Ops::PrefixEq(lf.key, tk, lf.len)) {
        fb = lf.len;
      }
    } else if (const Node& c = nodes_[r]; c.depth() > 1) {
      if (c.path[1] == b1) ref = r;
    } else {
      const auto& cbits = c.pfx();
      for (int l = 8; l >= 1; l--) {
        if (TestBit(cbits, IdxOf(l, b1))) {
          fb = 8 + l;
          break;
        }
      }
      // Whatever hangs below byte 1, node or leaf, lies beyond 16 bits.
      if (TestBit(c.kids, b1)) ref = c.kid[RankBelow(c.kids, b1)];
    }
  }
  *out_ref = ref;
  *out_fb = static_cast<uint8_t>(fb + 1);
}

template <int N, class V>
uint32_t PrefixTrie<N, V>::DirectRef(unsigned t) const {
  const unsigned b0 = t >> 8, b1 = t & 0xFF;
  const Node& root = nodes_[kRoot];
  if (!TestBit(root.kids, b0)) return 0;
  const uint32_t r = root.kid[RankBelow(root.kids, b0)];
  if (r & kLeafBit) {
    const Leaf& lf = leaves_[r & ~kLeafBit];
    return lf.len > 16 && lf.key[1] == b1 ? r : 0;
  }
  const Node& c = nodes_[r];
  if (c.depth() > 1) return c.path[1] == b1 ? r : 0;
  return TestBit(c.kids, b1) ? c.kid[RankBelow(c.kids, b1)] : 0;
}

template <int N, class V>
void PrefixTrie<N, V>::RefreshDirect(const Key& k, int len, bool inserted) {
  // Inserting or erasing (k, len) changes the structure only along k's own
  // path. Below 16 bits that path holds just the root and a depth-1 node,
  // whose changes keep every child reference, so only the covering lengths
  // of the 16-bit starts within a short prefix change: up to its own on an
  // insert, and where it was the longest on an erase.
  const unsigned t0 = unsigned{k[0]} << 8 | k[1];
  if (len > 16) {
    dir_[t0] = DirectRef(t0);  // covering lengths are of prefixes up to /16
    return;
  }
  if (len == 16) {
    DirectEntry(t0, &dir_[t0], &dir_fb_[t0]);
    return;
  }
  const uint8_t own = static_cast<uint8_t>(len + 1);
  for (unsigned t = t0; t < t0 + (1u << (16 - len)); t++) {
    if (inserted) {
      dir_fb_[t] = std::max(dir_fb_[t], own);
    } else if (dir_fb_[t] == own) {
      DirectEntry(t, &dir_[t], &dir_fb_[t]);
    }
  }
}

template <int N, class V>
void PrefixTrie<N, V>::BuildDirect() {
  dir_ = NewPageArray<uint32_t>(65536);
  dir_fb_ = NewPageArray<uint8_t>(65536);
  if constexpr (kCold<N, V>) {
    cold_ = NewPageArray<uint64_t>(65536);
    stale_ = std::make_unique<uint64_t[]>(1024);
    stale_n_ = 0;
  }
  // Every chunk starts stale, so that the first rebuild makes them all;
  // except an empty IPv6 /16's, which is left to the trie (no chunk, and
  // so no page of the index is touched for it).
  for (unsigned t = 0; t < 65536; t++) {
    uint32_t ref;
    uint8_t fb;
    DirectEntry(t, &ref, &fb);
    if (ref != 0) dir_[t] = ref;  // (the pages are zero)
    if (fb != 0) dir_fb_[t] = fb;
    if (kCold<N, V> && (N == 4 || ref != 0 || fb != 0)) {
      SetBit(stale_.get(), t);
      stale_n_++;
    }
  }
}

template <int N, class V>
void PrefixTrie<N, V>::Unmap::operator()(void* p) const {
  if (p != nullptr) FreePages(p, bytes);
}

template <int N, class V>
template <class T>
typename PrefixTrie<N, V>::template PageArray<T> PrefixTrie<N, V>::NewPageArray(size_t n) {
  const size_t bytes = n * sizeof(T);
  return PageArray<T>(static_cast<T*>(AllocPages(bytes)), Unmap{bytes});
}

template <int N, class V>
void PrefixTrie<N, V>::DropDirect() {
  dir_.reset();
  dir_fb_.reset();
  if (cold_ != nullptr) {
    for (unsigned t = 0; t < 65536; t++) {
      if (cold_[t] != 0 && !Inline(cold_[t]))
        retired_.push_back(const_cast<uint64_t*>(ChunkOf(cold_[t])));
    }
    FreeRetired();
  }
  cold_.reset();
  stale_.reset();
  stale_n_ = 0;
}

template <int N, class V>
void PrefixTrie<N, V>::SetDirectMin(size_t n) {
  dir_min_ = n;
  if (dir_ == nullptr && count_ >= n) BuildDirect();
  if (dir_ != nullptr && count_ < n / 2) DropDirect();
}

template <int N, class V>
bool PrefixTrie<N, V>::Match(const Key& k, V* v, int* mlen) const {
  if constexpr (kCold<N, V> && N == 16) {
    if (cold_ != nullptr) {
      if (const uint64_t e = cold_[unsigned{k[0]} << 8 | k[1]]; e != 0) {
        uint32_t leaf;
        if (Inline(e)) {
          leaf = static_cast<uint32_t>(e >> 1);
        } else {
          const uint64_t* blk = ChunkOf(e);
          const uint64_t* c = blk + 1;
          uint32_t f = static_cast<uint32_t>(e >> kRunsShift) & kForm6Mask;
          for (unsigned b = 2;;) {
            uint64_t kid;
            leaf = Step6(c, f, k.data(), &b, &kid);
            if (kid == 0) break;
            const uint32_t hi = static_cast<uint32_t>(kid >> 32);
            if (hi & kRec6) {
              const unsigned rel = (hi >> 1) & 31;
              if (((Bits24(k, 8 * b) ^ (hi >> 8)) >> (kRec6Bits - rel)) == 0) {
                leaf = static_cast<uint32_t>(kid);
              }
              break;
            }
            const unsigned skip = (hi >> kSkip6Shift) & 3;
            if (skip > 0 && ((hi >> (kSkip6Shift + 2)) & 0xFF) != k[b]) break;
            if (skip > 1 && ((hi >> (kSkip6Shift + 10)) & 0xFF) != k[b + 1]) break;
            c = blk + static_cast<uint32_t>(kid);
            f = hi & kForm6Mask;
            PrefetchChunk6(c, f);
            b += skip;
          }
        }
        const uint32_t code = leaf & kCode6Mask;
        if (code <= 64) {
          *v = leaf >> kCode6Bits;
          *mlen = static_cast<int>(code);
          return true;
        }
        if (code == kLeaf6None) return false;
      }
    }
  }
  if constexpr (kCold<N, V> && N == 4) {
    if (cold_ != nullptr) {
      if (const uint64_t e = cold_[unsigned{k[0]} << 8 | k[1]]; e != 0) {
        const uint32_t leaf = LeafOf(e, k[2]);
        const uint32_t code = leaf & kCodeMask;
        if (code <= 24) {
          *v = leaf >> kCodeBits;
          *mlen = static_cast<int>(code);
          return true;
        }
        if (code == kLeafNone) return false;
      }
    }
  }
  const V* p = Longest(k, kBits, mlen);
  if (p == nullptr) return false;
  *v = *p;
  return true;
}

template <int N, class V>
bool PrefixTrie<N, V>::FindValue(const Key& k, int len, V* v) const {
  if constexpr (kCold<N, V> && N == 16) {
    // The chunk whose 8 bits hold the prefix's end knows it from the leaf
    // of its first slot; above it, a slot without a child holds nothing
    // that long, and a record holds exactly one prefix.
    if (cold_ != nullptr && len > 16 && len <= 64) {
      if (const uint64_t e = cold_[unsigned{k[0]} << 8 | k[1]]; e != 0) {
        if (Inline(e)) return false;
        const uint64_t* blk = ChunkOf(e);
        const uint64_t* c = blk + 1;
        uint32_t f = static_cast<uint32_t>(e >> kRunsShift) & kForm6Mask;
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
          if (hi & kRec6) {
            const unsigned rel = (hi >> 1) & 31;
            if (static_cast<int>(8 * b + rel) != len ||
                ((Bits24(k, 8 * b) ^ (hi >> 8)) >> (kRec6Bits - rel)) != 0) {
              return false;
            }
            *v = static_cast<uint32_t>(kid) >> kCode6Bits;
            return true;
          }
          const unsigned skip = (hi >> kSkip6Shift) & 3;
          // Everything below shares the skipped bytes, and nothing ends in
          // them but, at their end, the prefix that the skip absorbed as
          // the chunk's fallback, which no slot of it names: the trie knows.
          const int skipped_end = static_cast<int>(8 * (b + skip));
          if (len < skipped_end) return false;
          if (skip > 0 && ((hi >> (kSkip6Shift + 2)) & 0xFF) != k[b]) return false;
          if (skip > 1 && ((hi >> (kSkip6Shift + 10)) & 0xFF) != k[b + 1]) return false;
          if (len == skipped_end) break;
          c = blk + static_cast<uint32_t>(kid);
          f = hi & kForm6Mask;
          b += skip;
        }
      }
    }
  }
  if constexpr (kCold<N, V> && N == 4) {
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
  }
  const V* p = Find(k, len);
  if (p == nullptr) return false;
  *v = *p;
  return true;
}

template <int N, class V>
void PrefixTrie<N, V>::PrefetchMatch(const Key& k, int step) const {
  if constexpr (kCold<N, V> && (N == 4 || N == 16)) {
    if (cold_ != nullptr) {
      const unsigned t = unsigned{k[0]} << 8 | k[1];
      if (step == 0) {
        __builtin_prefetch(&cold_[t]);
        return;
      }
      const uint64_t e = cold_[t];
      if (e == 0) {
        PrefetchLongest(k, step - 1);
      } else if (Inline(e)) {
        // The answer is in hand.
      } else if constexpr (N == 4) {
        if (step == 1) {
          PrefetchChunk(e, k[2]);
        } else {
          __builtin_prefetch(LeafAt(ChunkOf(e), k[2]));
        }
      } else if (step == 1) {
        const uint64_t* c = ChunkOf(e) + 1;
        __builtin_prefetch(c);
        __builtin_prefetch(Kind6(static_cast<uint32_t>(e >> kRunsShift)) == kForm6Direct ? c + k[2]
                                                                                         : c + 8);
      } else {
        // The root chunk has arrived: fetch the child on k's path.
        const uint64_t* blk = ChunkOf(e);
        uint64_t kid;
        unsigned b = 2;
        Step6(blk + 1, static_cast<uint32_t>(e >> kRunsShift) & kForm6Mask, k.data(), &b, &kid);
        const auto hi = static_cast<uint32_t>(kid >> 32);
        if (kid != 0 && !(hi & kRec6))
          PrefetchChunk6(blk + static_cast<uint32_t>(kid), hi & kForm6Mask);
      }
      return;
    }
  }
  if (step < 2) PrefetchLongest(k, step);
}

template <int N, class V>
void PrefixTrie<N, V>::MarkStale(const Key& k, int len) {
  if constexpr (kCold<N, V>) {
    // Inline, the common case: during a load the /16 of a write is stale already.
    if (cold_ == nullptr || (len >= 16 && TestBit(stale_.get(), unsigned{k[0]} << 8 | k[1]))) {
      return;
    }
    MarkStaleSlow(k, len);
  }
}

template <int N, class V>
void PrefixTrie<N, V>::MarkStaleSlow(const Key& k, int len) {
  if constexpr (kCold<N, V>) {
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
}

namespace {
size_t PageBytes(size_t bytes) {
  constexpr size_t kPage = 4096;
  return (bytes + kPage - 1) / kPage * kPage;
}
}  // namespace

void* AllocPages(size_t bytes) {
  void* p =
      mmap(nullptr, PageBytes(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void FreePages(void* p, size_t bytes) {
  munmap(p, PageBytes(bytes));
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
  *len = dir_fb_[t] - 1;
  if (*len < 0) return nullptr;
  Key m{};
  m[0] = static_cast<uint8_t>(t >> 8);
  m[1] = static_cast<uint8_t>(t);
  MaskKey(m, *len);
  return Find(m, *len);
}

template <int N, class V>
bool PrefixTrie<N, V>::BuildChunk(unsigned t, ChunkBuf* buf) const {
  if constexpr (!kCold<N, V>) {
    return false;
  } else if constexpr (N == 16) {
    if (cold_ == nullptr) return false;
    uint32_t fb = kLeaf6None;
    int l;
    if (const V* v = CoverOf16(t, &l); l >= 0) {
      if (v == nullptr || *v > kMaxLeaf6Value) return false;
      fb = *v << kCode6Bits | static_cast<uint32_t>(l);
    }
    if (dir_[t] == 0) {  // one answer throughout, held in the index entry
      buf->insert(buf->end(), {0, fb});
      return true;
    }
    // Scratch on pages of its own past a few hundred items: on the heap, a
    // settle of a full table would leave the heap grown by its largest
    // block's items.
    std::vector<Item6, PageAllocator<Item6, (8 << 10)>> items;
    WalkRef(dir_[t], nullptr, 0, nullptr, 0, Visit([&](const Key& k, int len, const V& v) {
              items.push_back({k, len, v});
              return true;
            }));
    const size_t at = buf->size();
    buf->push_back(0);
    bool fits = true;
    const uint32_t f = BuildChunk6(items.data(), items.size(), 16, fb, buf, at, &fits);
    if (!fits) {
      buf->resize(at);
      return false;
    }
    (*buf)[at] = (buf->size() - at) | uint64_t{f} << 32;
    return true;
  } else {
    if (cold_ == nullptr) return false;
    // Every /24 slot gets its longest match among prefixes of at most 24
    // bits (leaf pushing): first the longest of at most 16 bits, which the
    // direct index knows, then the stored prefixes below the /16 in walk
    // order, so a nested prefix paints over its container after it.
    uint32_t base = kLeafNone;
    int fb;
    if (const V* v = CoverOf16(t, &fb); fb >= 0) {
      if (v == nullptr || *v > kMaxLeafValue) return false;
      base = *v << kCodeBits | static_cast<uint32_t>(fb);
    }
    const size_t at = buf->size();
    if (dir_[t] == 0) {  // one run
      buf->insert(buf->end(), {1, 0, 0, 0, base});
      return true;
    }
    uint32_t slot[256];
    std::fill_n(slot, 256, base);
    uint64_t deep[4] = {};
    bool fits = true;
    auto paint = [&](const Key& key, int len, const V& v) {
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
bool PrefixTrie<N, V>::Walk(const Key* range, int rlen, const Key* from, int flen, Visit f) const {
  return WalkNode(kRoot, range, rlen, from, flen, f);
}

template <int N, class V>
bool PrefixTrie<N, V>::WalkRef(uint32_t ref, const Key* rk, int rl, const Key* fk, int fl,
                               const Visit& f) const {
  using Ops = KeyOps<N>;
  if (!(ref & kLeafBit)) return WalkNode(ref, rk, rl, fk, fl, f);
  const Leaf& lf = leaves_[ref & ~kLeafBit];
  if (rk != nullptr && (lf.len < rl || !Ops::PrefixEq(lf.key, *rk, rl))) return true;
  if (fk != nullptr) {
    const int c = Ops::Compare(lf.key, *fk);
    if (c < 0 || (c == 0 && lf.len < fl)) return true;
  }
  return f(lf.key, lf.len, lf.val);
}

// rk/rl: the range still to be checked (null once the subtree lies within
// it); fk/fl: the start bound still to be checked (null once the subtree lies
// after it).
template <int N, class V>
bool PrefixTrie<N, V>::WalkNode(uint32_t ni, const Key* rk, int rl, const Key* fk, int fl,
                                const Visit& f) const {
  using Ops = KeyOps<N>;
  const Node& n = nodes_[ni];
  const int d = n.depth();
  if (rk != nullptr) {
    if (rl <= 8 * d) {
      if (!Ops::PrefixEq(n.path, *rk, rl)) return true;
      rk = nullptr;
    } else if (!Ops::PrefixEq(n.path, *rk, 8 * d)) {
      return true;
    }
  }
  if (fk != nullptr) {
    // Every item here starts with the path; compare that with the bound.
    const int c = std::memcmp(n.path.data(), fk->data(), d);
    if (c < 0) return true;
    // A bound no longer than the path precedes every item (all are longer).
    if (c > 0 || fl <= 8 * d) fk = nullptr;
  }
  int lo = 0, hi = kPositions - 1;
  const Key* kid_rk = nullptr;
  if (rk != nullptr) {
    const int lr = rl - 8 * d;
    const unsigned o = (*rk)[d];
    if (lr <= 8) {
      lo = kOrder.pos_of_idx[IdxOf(lr, o)];
      hi = kOrder.pos_of_kid[o | (0xFFu >> lr)];
    } else {
      lo = hi = kOrder.pos_of_kid[o];
      kid_rk = rk;
    }
  }
  int bound_kid = -1;  // the child that holds the bound, if it lies below
  if (fk != nullptr) {
    if (DepthOf(fl) == d) {
      lo = std::max<int>(lo, kOrder.pos_of_idx[IdxOf(fl - 8 * d, (*fk)[d])]);
    } else {
      bound_kid = (*fk)[d];
      lo = std::max<int>(lo, kOrder.pos_of_kid[bound_kid]);
    }
  }
  if (lo > hi) return true;

  const auto& pfx = n.pfx();
  uint64_t ord[(kPositions + 63) / 64] = {};
  for (unsigned w = 0; w < 8; w++) {
    for (uint64_t b = pfx[w]; b != 0; b &= b - 1) {
      const unsigned p = kOrder.pos_of_idx[w * 64 + std::countr_zero(b)];
      ord[p >> 6] |= uint64_t{1} << (p & 63);
    }
  }
  for (unsigned w = 0; w < 4; w++) {
    for (uint64_t b = n.kids[w]; b != 0; b &= b - 1) {
      const unsigned p = kOrder.pos_of_kid[w * 64 + std::countr_zero(b)];
      ord[p >> 6] |= uint64_t{1} << (p & 63);
    }
  }
  const Key path = n.PathKey();
  // Bits below each bitmap word, so that an item's rank is one popcount.
  uint16_t below_pfx[8], below_kid[4];
  for (unsigned w = 0, c = 0; w < 8; c += std::popcount(pfx[w]), w++) below_pfx[w] = c;
  for (unsigned w = 0, c = 0; w < 4; c += std::popcount(n.kids[w]), w++) below_kid[w] = c;
  auto rank_of = [](const auto& bits, const uint16_t* below, unsigned i) {
    return below[i >> 6] + std::popcount(bits[i >> 6] & ((uint64_t{1} << (i & 63)) - 1));
  };
  for (int w = lo >> 6; w <= hi >> 6; w++) {
    uint64_t b = ord[w];
    if (w == lo >> 6) b &= ~uint64_t{0} << (lo & 63);
    if (w == hi >> 6 && (hi & 63) != 63) b &= (uint64_t{1} << ((hi & 63) + 1)) - 1;
    for (; b != 0; b &= b - 1) {
      const unsigned slot = kOrder.slot_at[w * 64 + std::countr_zero(b)];
      if (slot < 512) {
        const int l = std::bit_width(slot) - 1;
        Key key = path;
        key[d] = static_cast<uint8_t>((slot - (1u << l)) << (8 - l));
        if (!f(key, 8 * d + l, n.val()[rank_of(pfx, below_pfx, slot)])) return false;
      } else {
        const int o = static_cast<int>(slot) - 512;
        const uint32_t ref = n.kid[rank_of(n.kids, below_kid, o)];
        if (!WalkRef(ref, kid_rk, rl, o == bound_kid ? fk : nullptr, fl, f)) return false;
      }
    }
  }
  return true;
}

template <int N, class V>
void PrefixTrie<N, V>::ForEach(Each f) {
  nodes_.each([&](Node& n) {
    const int d = n.depth();
    const Key path = n.PathKey();
    uint32_t r = 0;
    const auto& pfx = n.pfx();
    for (unsigned w = 0; w < 8; w++) {
      for (uint64_t b = pfx[w]; b != 0; b &= b - 1) {
        const unsigned idx = w * 64 + std::countr_zero(b);
        const int l = std::bit_width(idx) - 1;
        Key key = path;
        key[d] = static_cast<uint8_t>((idx - (1u << l)) << (8 - l));
        f(key, 8 * d + l, n.val()[r++]);
      }
    }
  });
  leaves_.each([&](Leaf& lf) {
    if (lf.len != kFreeLeaf) f(lf.key, lf.len, lf.val);
  });
}

template <int N, class V>
typename PrefixTrie<N, V>::Stats PrefixTrie<N, V>::GetStats() const {
  Stats st{nodes_.size() - free_nodes_.size(), leaves_.size() - free_leaves_.size(), 0};
  // A shared arena counts whole (it holds the other users' memory too).
  st.bytes =
      arena_->bytes() + (free_nodes_.capacity() + free_leaves_.capacity()) * sizeof(uint32_t);
  if (dir_ != nullptr) st.bytes += 65536 * (sizeof(uint32_t) + sizeof(uint8_t));
  st.bytes += ColdBytes();
  return st;
}

template <int N, class V>
bool PrefixTrie<N, V>::Check(std::string* why) const {
  size_t prefixes = 0, nodes = 0, leaves = 0;
  if (nodes_.empty() || nodes_[kRoot].depth() != 0) {
    *why = "bad root";
    return false;
  }
  if (!CheckNode(kRoot, &prefixes, &nodes, &leaves, why)) return false;
  if (prefixes != count_) {
    *why = "count " + std::to_string(count_) + " but " + std::to_string(prefixes) + " prefixes";
    return false;
  }
  if (nodes + free_nodes_.size() != nodes_.size() ||
      leaves + free_leaves_.size() != leaves_.size()) {
    *why = "lost nodes or leaves";
    return false;
  }
  const bool must_have = count_ >= dir_min_, must_not = count_ < dir_min_ / 2;
  if ((must_have && dir_ == nullptr) || (must_not && dir_ != nullptr)) {
    *why = "direct index present or missing at the wrong size";
    return false;
  }
  for (unsigned t = 0; dir_ != nullptr && t < 65536; t++) {
    uint32_t ref;
    uint8_t fb;
    DirectEntry(t, &ref, &fb);
    if (ref != dir_[t] || fb != dir_fb_[t]) {
      *why = "direct entry " + std::to_string(t) + " stale";
      return false;
    }
  }
  // A fresh chunk is what a rebuild would make now; a chunk neither stale
  // nor present is one the trie must answer for (values too large).
  size_t stale = 0;
  ChunkBuf buf;
  for (unsigned t = 0; cold_ != nullptr && t < 65536; t++) {
    const std::string at = "cold chunk " + std::to_string(t);
    if (TestBit(stale_.get(), t)) {
      stale++;
      if (cold_[t] != 0) {
        *why = at + " stale but present";
        return false;
      }
      continue;
    }
    buf.clear();
    const bool built = BuildChunk(t, &buf);
    const uint64_t e = cold_[t];
    if (e == 0) {
      if (built && !(N == 16 && buf.size() == 2 && buf[0] == 0 && buf[1] == kLeaf6None)) {
        *why = at + " missing";
        return false;
      }
      continue;
    }
    const uint64_t one4[kChunkHead + 1] = {1, 0, 0, 0, e >> 1}, one6[2] = {0, e >> 1};
    const uint64_t* c = Inline(e) ? (N == 4 ? one4 : one6) : ChunkOf(e);
    const size_t words = Inline(e) ? (N == 4 ? kChunkHead + 1 : 2)
                         : N == 4  ? ChunkWords(c)
                                   : Block6Words(c);
    if (!built || buf.size() != words || !std::equal(buf.begin(), buf.end(), c)) {
      *why = at + " differs from the trie";
      return false;
    }
  }
  if (stale != stale_n_) {
    *why = "stale chunk count";
    return false;
  }
  if (cold_ == nullptr && dir_ != nullptr && kCold<N, V>) {
    *why = "cold index missing";
    return false;
  }
  return true;
}

template <int N, class V>
bool PrefixTrie<N, V>::CheckNode(uint32_t ni, size_t* prefixes, size_t* nodes, size_t* leaves,
                                 std::string* why) const {
  using Ops = KeyOps<N>;
  const Node& n = nodes_[ni];
  const int d = n.depth();
  auto fail = [&](const std::string& s) {
    *why = "node " + std::to_string(ni) + " depth " + std::to_string(d) + ": " + s;
    return false;
  };
  (*nodes)++;
  const unsigned nk = Count(n.kids), nv = Count(n.pfx());
  if (d >= N) return fail("too deep");
  for (int i = d; i < N - 1; i++) {
    if (n.path[i] != 0) return fail("path not clear past depth");
  }
  if (TestBit(n.pfx(), 0) || (ni != kRoot && TestBit(n.pfx(), 1))) return fail("bad prefix index");
  if (ni != kRoot && nk + nv < 2) return fail("fewer than two items");
  if ((nk > 0) != (n.kid != nullptr) || (nv > 0) != (n.blk != nullptr)) {
    return fail("arrays disagree with bitmaps");
  }
  if constexpr (!kInlineBits<N>) {
    if (nv > 0 && n.sparse() != (nv <= kSparseMax)) return fail("prefix block of the wrong form");
    const auto* ix = reinterpret_cast<const uint16_t*>(n.base());
    for (uint32_t i = 1; nv > 0 && n.sparse() && i < kSparseMax; i++) {
      if (ix[i] != 0 && ix[i] <= ix[i - 1]) return fail("sparse indexes out of order");
    }
  }
  *prefixes += nv;
  for (unsigned o = 0; o < 256; o++) {
    if (!TestBit(n.kids, o)) continue;
    const uint32_t ref = n.kid[RankBelow(n.kids, o)];
    if (ref & kLeafBit) {
      const uint32_t li = ref & ~kLeafBit;
      if (li >= leaves_.size()) return fail("leaf out of range");
      const Leaf& lf = leaves_[li];
      Key masked = lf.key;
      MaskKey(masked, lf.len);
      if (lf.len > 8 * N || masked != lf.key) return fail("leaf key not canonical");
      if (DepthOf(lf.len) <= d || !Ops::PrefixEq(lf.key, n.path, 8 * d) || lf.key[d] != o) {
        return fail("leaf misplaced");
      }
      (*leaves)++;
      (*prefixes)++;
      continue;
    }
    if (ref >= nodes_.size()) return fail("child out of range");
    const Node& c = nodes_[ref];
    if (c.depth() <= d || !Ops::PrefixEq(c.path, n.path, 8 * d) || c.path[d] != o) {
      return fail("child misplaced");
    }
    if (!CheckNode(ref, prefixes, nodes, leaves, why)) return false;
  }
  return true;
}

template class PrefixTrie<4, uint32_t>;
template class PrefixTrie<16, uint32_t>;

}  // namespace vizo::rib::detail
