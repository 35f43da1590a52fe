// The structural check of PrefixTrie: every invariant of the node layout,
// the direct index and the cold index, verified from scratch. Built into
// the tests and fuzz targets only (vizo_rib_check): it walks every node and
// rebuilds every chunk, far too slow for the daemon's own use.
#include <string>

#include "rib/entries.h"
#include "rib/prefix_trie_cold.h"
#include "rib/prefix_trie_node.h"

namespace vizo::rib::detail {

// Stops at the first mismatch and describes it in *why, which stays untouched on success.
// CheckNode walks the tree from the root, and its totals are held against the stored count and the
// pools; then the direct index is recomputed and the cold chunks are rebuilt and compared. The
// order matters: BuildChunk reads the direct index, so its result means something only once that
// index has passed.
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
  // A pool slot is either reached from the root or on a free list: with 10 slots and 3 free, the
  // walk has to meet 7.
  if (nodes + free_nodes_.size() != nodes_.size() ||
      leaves + free_leaves_.size() != leaves_.size()) {
    *why = "lost nodes or leaves";
    return false;
  }
  // With dir_min_ at 1000, the index must exist from 1000 prefixes on and be gone below 500; in
  // between, either state passes.
  const bool must_have = count_ >= dir_min_, must_not = count_ < dir_min_ / 2;
  if ((must_have && dir_ == nullptr) || (must_not && dir_ != nullptr)) {
    *why = "direct index present or missing at the wrong size";
    return false;
  }
  for (unsigned t = 0; dir_ != nullptr && t < 65536; t++) {
    uint32_t ref;
    uint8_t cover;
    DirectEntry(t, &ref, &cover);
    if (ref != dir_[t] || cover != dir_cover_[t]) {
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
      // A match looks at the entry and not at the stale map, so an entry left here would go on
      // answering with old values.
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
      // For an IPv6 /16 that nothing covers, BuildChunk succeeds but PublishChunk stores 0; an
      // IPv4 one gets an inline leaf, so there 0 is a mismatch.
      if (built && !(N == 16 && buf.size() == 2 && buf[0] == 0 && buf[1] == kLeaf6None)) {
        *why = at + " missing";
        return false;
      }
      continue;
    }
    // An inline entry is spread out to the words BuildChunk makes for a single run: IPv4 value 5
    // at length 16 is leaf 5 << 5 | 16 = 176, held as entry 353, and 353 >> 1 is 176 again.
    const uint64_t one4[kChunkHead + 1] = {1, 0, 0, 0, e >> 1}, one6[2] = {0, e >> 1};
    const uint64_t* c = Inline(e) ? (N == 4 ? one4 : one6) : ChunkOf(e);
    const size_t words = Inline(e) ? (N == 4 ? kChunkHead + 1 : 2)
                         : N == 4  ? ChunkWords(c)
                                   : Block6Words(c);
    // The sizes go first because std::equal reads buf.size() words from c.
    if (!built || buf.size() != words || !std::equal(buf.begin(), buf.end(), c)) {
      *why = at + " differs from the trie";
      return false;
    }
  }
  // Settle returns at once when stale_n_ is 0, so a count too low could leave chunks stale.
  if (stale != stale_n_) {
    *why = "stale chunk count";
    return false;
  }
  if (cold_ == nullptr && dir_ != nullptr) {
    *why = "cold index missing";
    return false;
  }
  return true;
}

// Goes depth first and adds to the caller's counters. ni must be in range, which is tested before
// each recursive call.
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
  // The root is exempt because it exists even in an empty trie.
  if (ni != kRoot && nk + nv < 2) return fail("fewer than two items");
  if ((nk > 0) != (n.kid != nullptr) || (nv > 0) != (n.blk != nullptr)) {
    return fail("arrays disagree with bitmaps");
  }
  if constexpr (!kInlineBits<N>) {
    if (nv > 0 && n.sparse() != (nv <= kSparseMax)) return fail("prefix block of the wrong form");
    const auto* ix = reinterpret_cast<const uint16_t*>(n.base());
    // Zero entries pass; a non-zero one must exceed the entry before it, so a duplicate fails too.
    for (uint32_t i = 1; nv > 0 && n.sparse() && i < kSparseMax; i++) {
      if (ix[i] != 0 && ix[i] <= ix[i - 1]) return fail("sparse indexes out of order");
    }
  }
  *prefixes += nv;
  for (unsigned o = 0; o < 256; o++) {
    if (!TestBit(n.kids, o)) continue;
    // Kids are packed in octet order: with octets 10, 20 and 200 present, the ref of 200 is
    // kid[2].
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
    // A child may skip levels but must lie strictly deeper, which also ends the recursion if links
    // form a loop.
    if (c.depth() <= d || !Ops::PrefixEq(c.path, n.path, 8 * d) || c.path[d] != o) {
      return fail("child misplaced");
    }
    if (!CheckNode(ref, prefixes, nodes, leaves, why)) return false;
  }
  return true;
}

#define VIZO_INSTANTIATE(N)                                                             \
  template bool PrefixTrie<N, uint32_t>::Check(std::string*) const;                     \
  template bool PrefixTrie<N, uint32_t>::CheckNode(uint32_t, size_t*, size_t*, size_t*, \
                                                   std::string*) const;
VIZO_PREFIX_TRIE_FAMILIES(VIZO_INSTANTIATE)
#undef VIZO_INSTANTIATE

}  // namespace vizo::rib::detail
