// PrefixTrie's map operations: exact get, insert and erase, longest-prefix
// match, and the memory they take.
//
// A table is asked three kinds of question about prefixes: exact ones (Get,
// Upsert, Remove), longest-prefix match (Lookup, Fanout) and ordered ranges
// (Subnets). A full Internet table holds a million IPv4 and a quarter million
// IPv6 prefixes per peer, and a lookup should cost a few cache misses, not
// one per bit. So the trie is multibit: each node consumes one byte of the
// key (stride 8), which makes IPv4 at most four nodes deep and IPv6 at most
// sixteen; path compression skips IPv6's empty levels.
//
// The node layout is described in prefix_trie_node.h, and each index and
// walk in its own file: the direct index (prefix_trie_direct.cpp), the
// cold index (prefix_trie_cold.cpp and a file per family), probes for
// batches (prefix_trie_probe.cpp), walks (prefix_trie_walk.cpp) and the
// structural check (prefix_trie_check.cpp).
//
// Why it is fast. A longest-prefix match walks down at most 4 (IPv4) or 16
// (IPv6, typically 5 or 6) nodes with one bitmap test, a popcount and one
// array load each, keeping the nodes on a small stack; then it looks back up
// the stack for the deepest node holding a prefix that covers the key, which
// costs at most nine bit tests per node (one per length, longest first). No
// allocation, no recursion, no per-bit nodes.
#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "rib/entries.h"
#include "rib/prefix_trie_cold.h"
#include "rib/prefix_trie_node.h"

namespace vizo::rib::detail {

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
  dir_cover_.swap(o.dir_cover_);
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
  int cover = -1;  // with the direct index: the longest covering prefix of at most 16 bits
  if (dir_ != nullptr && maxlen > 16) {
    const unsigned t = unsigned{k[0]} << 8 | k[1];
    const uint32_t ref = dir_[t];
    cover = dir_cover_[t] - 1;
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
  if (cover < 0) return nullptr;
  // Nothing longer than 16 bits covers k (rare on a full table).
  Key m = k;
  MaskKey(m, cover);
  *mlen = cover;
  return Find(m, cover);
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

template class PrefixTrie<4, uint32_t>;
template class PrefixTrie<16, uint32_t>;

}  // namespace vizo::rib::detail
