// Probes: walks towards a key that fetch one level per step, so that a
// caller with many keys in hand overlaps their cache misses.
//
// A writer with many prefixes in hand (InsertEach) walks probes
// towards the next ones, one level per step and several probes in turn, so
// their cache misses overlap instead of adding up; a probe holds node and
// leaf indexes only, which stay valid while inserts move arrays. A reader
// matching one key in many tries (MatchEach) starts each level's misses of
// every trie before it waits for any (PrefetchLongest here; the cold
// index's own steps in its family's file).
#include "rib/prefix_trie_node.h"

namespace vizo::rib::detail {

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

#define VIZO_INSTANTIATE(N)                                                         \
  template void PrefixTrie<N, uint32_t>::PrefetchLongest(const Key&, int) const;    \
  template void PrefixTrie<N, uint32_t>::ProbeStart(const Key&, int, Probe*) const; \
  template const uint32_t* PrefixTrie<N, uint32_t>::ProbeStep(const Key&, int, Probe*) const;
VIZO_PREFIX_TRIE_FAMILIES(VIZO_INSTANTIATE)
#undef VIZO_INSTANTIATE

}  // namespace vizo::rib::detail
