// Walks: the ordered walk over a range from a start bound, and the fast
// unordered pass.
//
// The ordered walk (ascending address, then shorter first) visits a
// node's items in one fixed order of its 767 positions: for each value s of
// byte d, the prefixes that start at s from short to long, then child s. A
// static table gives every position its rank in that order; a walk scatters
// the node's present items into a 767-bit rank bitmap and reads it back in
// order, descending into children as it meets them. A range (Subnets) first
// checks each node's path against the range; within the node that the range
// ends in, the range is one contiguous run of ranks. A start bound (the page
// cursor) cuts that run further, so a page begins at its cursor without
// visiting the prefixes before it. The full walk is the same with neither.
#include <algorithm>
#include <bit>
#include <cstring>

#include "rib/prefix_trie_node.h"

namespace vizo::rib::detail {
namespace {

constexpr int kPositions = 511 + 256;

// The walk order of a node's positions (see the top of this file).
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

}  // namespace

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
  // Children lie anywhere in the node store, and a walk spends little time
  // in each, so waiting for each one's lines in turn would cost most of a
  // walk. Entering child k, the node of child k + kNodeAhead starts coming
  // in, and the prefix block of child k + 1, whose node was asked for
  // earlier and is read by then.
  constexpr unsigned kNodeAhead = 3;
  const unsigned kid_count = below_kid[3] + std::popcount(n.kids[3]);
  auto fetch_node = [&](uint32_t ref) {
    if (ref & kLeafBit) {
      __builtin_prefetch(&leaves_[ref & ~kLeafBit]);
      return;
    }
    const char* c = reinterpret_cast<const char*>(&nodes_[ref]);
    __builtin_prefetch(c);
    __builtin_prefetch(c + 64);
  };
  unsigned fetched_to = 0, first_kid = UINT32_MAX;
  auto fetch_block = [&](uint32_t ref) {
    if (ref & kLeafBit) return;
    const Node& c = nodes_[ref];
    if (c.blk != nullptr) __builtin_prefetch(c.base());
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
        const unsigned k = rank_of(n.kids, below_kid, o);
        if (fetched_to <= k) fetched_to = k + 1;  // the first child this walk enters here
        for (; fetched_to <= k + kNodeAhead && fetched_to < kid_count; fetched_to++) {
          fetch_node(n.kid[fetched_to]);
        }
        if (k > first_kid && k + 1 < kid_count) fetch_block(n.kid[k + 1]);
        if (first_kid == UINT32_MAX) first_kid = k;
        const uint32_t ref = n.kid[k];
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

#define VIZO_INSTANTIATE(N)                                                                   \
  template bool PrefixTrie<N, uint32_t>::Walk(const Key*, int, const Key*, int, Visit) const; \
  template bool PrefixTrie<N, uint32_t>::WalkRef(uint32_t, const Key*, int, const Key*, int,  \
                                                 const Visit&) const;                         \
  template bool PrefixTrie<N, uint32_t>::WalkNode(uint32_t, const Key*, int, const Key*, int, \
                                                  const Visit&) const;                        \
  template void PrefixTrie<N, uint32_t>::ForEach(Each);
VIZO_PREFIX_TRIE_FAMILIES(VIZO_INSTANTIATE)
#undef VIZO_INSTANTIATE

}  // namespace vizo::rib::detail
