// The direct index: by the key's first two bytes, where a descent below 16
// bits starts and which short prefix covers them.
//
// Once a trie holds a few thousand prefixes, a table indexed by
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
// The cold index (prefix_trie_cold*.cpp) is built and dropped with it, as
// its entries sit beside the direct ones.
#include <algorithm>
#include <memory>

#include "rib/prefix_trie_cold.h"
#include "rib/prefix_trie_node.h"

namespace vizo::rib::detail {

template <int N, class V>
void PrefixTrie<N, V>::DirectEntry(unsigned t, uint32_t* out_ref, uint8_t* out_cover) const {
  using Ops = KeyOps<N>;
  const unsigned b0 = t >> 8, b1 = t & 0xFF;
  Key tk{};
  tk[0] = static_cast<uint8_t>(b0);
  tk[1] = static_cast<uint8_t>(b1);
  uint32_t ref = 0;
  int cover = -1;
  const Node& root = nodes_[kRoot];
  // An IPv6 node's pfx() builds its bitmap: once per node, not per length.
  const auto& rbits = root.pfx();
  for (int l = 8; l >= 0 && cover < 0; l--) {
    if (TestBit(rbits, IdxOf(l, b0))) cover = l;
  }
  if (TestBit(root.kids, b0)) {
    const uint32_t r = root.kid[RankBelow(root.kids, b0)];
    if (r & kLeafBit) {
      const Leaf& lf = leaves_[r & ~kLeafBit];
      if (lf.len > 16) {
        if (lf.key[1] == b1) ref = r;
      } else if (Ops::PrefixEq(lf.key, tk, lf.len)) {
        cover = lf.len;
      }
    } else if (const Node& c = nodes_[r]; c.depth() > 1) {
      if (c.path[1] == b1) ref = r;
    } else {
      const auto& cbits = c.pfx();
      for (int l = 8; l >= 1; l--) {
        if (TestBit(cbits, IdxOf(l, b1))) {
          cover = 8 + l;
          break;
        }
      }
      // Whatever hangs below byte 1, node or leaf, lies beyond 16 bits.
      if (TestBit(c.kids, b1)) ref = c.kid[RankBelow(c.kids, b1)];
    }
  }
  *out_ref = ref;
  *out_cover = static_cast<uint8_t>(cover + 1);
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
    DirectEntry(t0, &dir_[t0], &dir_cover_[t0]);
    return;
  }
  const uint8_t own = static_cast<uint8_t>(len + 1);
  for (unsigned t = t0; t < t0 + (1u << (16 - len)); t++) {
    if (inserted) {
      dir_cover_[t] = std::max(dir_cover_[t], own);
    } else if (dir_cover_[t] == own) {
      DirectEntry(t, &dir_[t], &dir_cover_[t]);
    }
  }
}

template <int N, class V>
void PrefixTrie<N, V>::BuildDirect() {
  dir_ = NewPageArray<uint32_t>(65536);
  dir_cover_ = NewPageArray<uint8_t>(65536);
  cold_ = NewPageArray<uint64_t>(65536);
  stale_ = std::make_unique<uint64_t[]>(1024);
  stale_n_ = 0;
  // Every chunk starts stale, so that the first rebuild makes them all;
  // except an empty IPv6 /16's, which is left to the trie (no chunk, and
  // so no page of the index is touched for it).
  for (unsigned t = 0; t < 65536; t++) {
    uint32_t ref;
    uint8_t cover;
    DirectEntry(t, &ref, &cover);
    if (ref != 0) dir_[t] = ref;  // (the pages are zero)
    if (cover != 0) dir_cover_[t] = cover;
    if (N == 4 || ref != 0 || cover != 0) {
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
  dir_cover_.reset();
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

#define VIZO_INSTANTIATE(N)                                                                \
  template void PrefixTrie<N, uint32_t>::DirectEntry(unsigned, uint32_t*, uint8_t*) const; \
  template uint32_t PrefixTrie<N, uint32_t>::DirectRef(unsigned) const;                    \
  template void PrefixTrie<N, uint32_t>::RefreshDirect(const Key&, int, bool);             \
  template void PrefixTrie<N, uint32_t>::BuildDirect();                                    \
  template void PrefixTrie<N, uint32_t>::DropDirect();                                     \
  template void PrefixTrie<N, uint32_t>::SetDirectMin(size_t);                             \
  template void PrefixTrie<N, uint32_t>::Unmap::operator()(void*) const;
VIZO_PREFIX_TRIE_FAMILIES(VIZO_INSTANTIATE)
#undef VIZO_INSTANTIATE

}  // namespace vizo::rib::detail
