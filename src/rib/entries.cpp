#include "rib/entries.h"

#include <bit>
#include <climits>
#include <cstdlib>
#include <new>
#include <utility>

#include "rib/text_table.h"

namespace vizo::rib::detail {
namespace {

// Capacity of an entry's heap array for k paths: exact up to 16 (the common
// case of a few peers wastes nothing), then steps of at most 25% so that
// very wide entries are not copied on every append.
uint32_t MoreCap(uint32_t k) {
  if (k <= 16) return k;
  // The step is a quarter of the largest power of two within k: 17 to 31 round up to multiples of
  // 4 (17 gives 20), 33 to multiples of 8 (giving 40).
  const uint32_t step = std::bit_floor(k) >> 2;
  return (k + step - 1) & ~(step - 1);
}

}  // namespace

// Sets the heap array to hold k paths beyond the first and records n, the slot's total. The total
// sits in front of the array, hence the "- 1" that gives the old k. With k == 0 the array goes
// away, and s.more alone tells an empty slot (kEmptySlot) from one with a single path (0).
void SlotStore::Resize(Slot& s, uint32_t k, uint32_t n) {
  const bool has = s.more != 0 && s.more != kEmptySlot;
  const uint32_t from = has ? *more_[s.more] - 1 : 0;
  if (k == 0) {
    if (has) {
      std::free(more_[s.more]);
      free_more_.push_back(s.more);
    }
    s.more = n == 0 ? kEmptySlot : 0;
    return;
  }
  uint32_t* block = has ? more_[s.more] : nullptr;
  // Equal capacities mean that the block already has the right size, so just the total needs
  // writing.
  if (!has || MoreCap(k) != MoreCap(from)) {
    void* p = std::realloc(block, sizeof(uint32_t) + MoreCap(k) * sizeof(PathRec));
    if (p == nullptr) {
      if (block == nullptr || k > from) throw std::bad_alloc();
      p = block;  // a failed shrink keeps the larger block
    }
    block = static_cast<uint32_t*>(p);
  }
  if (!has) {
    uint32_t h;
    if (free_more_.empty()) {
      try {
        h = more_.push_back(block, arena_);
      } catch (...) {
        // No slot refers to the new block yet, so it would leak if the handle could not be stored.
        std::free(block);
        throw;
      }
    } else {
      h = free_more_.back();
      free_more_.pop_back();
      more_[h] = block;
    }
    s.more = h;
  }
  more_[s.more] = block;
  *block = n;
}

// The slot must already hold its first path, or the index n - 1 would wrap. r must not lie in this
// slot's own array, which Resize may move.
void SlotStore::Append(Slot& s, const PathRec& r) {
  const uint32_t n = Count(s);
  Resize(s, n, n + 1);
  Extra(s)[n - 1] = r;
}

void SlotStore::Erase(Slot& s, uint32_t i) {
  const uint32_t n = Count(s);
  if (n == 1) {
    s.more = kEmptySlot;
    return;
  }
  PathRec* extra = Extra(s);
  // Removing the inline path promotes the first one of the array, and the gap to close is then at
  // its front. With three paths and i == 0, extra[0] moves inline, extra[1] moves to extra[0], and
  // one extra is left.
  if (i == 0) {
    s.first = extra[0];
    i = 1;
  }
  std::memmove(static_cast<void*>(extra + i - 1), extra + i, (n - 1 - i) * sizeof(PathRec));
  Resize(s, n - 2, n - 1);
}

// Compacts in place and keeps the order. w never passes i, so no record is overwritten before it
// is read. `drop` is indexed by head id and must cover each head in the slot. Returns the number
// removed; a slot that loses all its paths ends up as kEmptySlot, and its prefix is not erased
// here.
uint32_t SlotStore::RemoveHeads(Slot& s, const std::vector<bool>& drop) {
  const uint32_t n = Count(s);
  uint32_t w = 0;
  for (uint32_t i = 0; i < n; i++) {
    const PathRec r = At(s, i);
    if (drop[r.head]) continue;
    if (w != i) At(s, w) = r;
    w++;
  }
  if (w != n) Resize(s, w == 0 ? 0 : w - 1, w);
  return n - w;
}

void SlotStore::Release(Slot& s) {
  Resize(s, 0, 0);
}

// The arrays come from the C heap and not from the arena, so they have to be freed slot by slot.
SlotStore::~SlotStore() {
  // Dropped slots hold no array, so releasing them again is harmless.
  slots_.each([&](Slot& s) { Release(s); });
}

// An id must be dropped just once, or it would stand in the free list twice.
void SlotStore::Drop(uint32_t id) {
  Release(slots_[id]);
  free_.push_back(id);
}

PathDict::PathDict() {
  addrs_.push_back(IPAddr());
  prefixes_.push_back(0);
  addr_ids_.emplace(IPAddr(), 0);
}

uint32_t PathDict::LearnAddr(const IPAddr& a) {
  // Room for the count first: once the address is known, nothing may throw.
  if (prefixes_.size() == prefixes_.capacity()) prefixes_.reserve(2 * prefixes_.size() + 8);
  auto [it, added] = addr_ids_.try_emplace(a, static_cast<uint32_t>(addrs_.size()));
  if (added) {
    addrs_.push_back(a);
    prefixes_.push_back(0);
  }
  addr_cache_[CacheSlot(a)] = CachedAddr{a, it->second};
  return it->second;
}

uint32_t PathDict::FindAddr(const IPAddr& a) const {
  // Withdrawals come in runs from one peer, like the writes before them.
  if (const CachedAddr& c = addr_cache_[CacheSlot(a)]; SameAddr(c.addr, a)) return c.id;
  auto it = addr_ids_.find(a);
  return it == addr_ids_.end() ? kNone : it->second;
}

uint32_t PathDict::LearnHead(const Head& h) {
  const bool reuse = !free_heads_.empty();
  // Room first, so that nothing can throw once the map holds the new id.
  if (!reuse && heads_.size() == heads_.capacity()) heads_.reserve(2 * heads_.size() + 8);
  const uint32_t next = reuse ? free_heads_.back() : static_cast<uint32_t>(heads_.size());
  // The candidate id is used up only if the head is new; otherwise the free list stays as it was.
  auto [it, added] = head_ids_.try_emplace(h, next);
  if (added) {
    if (reuse) {
      heads_[next] = h;
      free_heads_.pop_back();
    } else {
      heads_.push_back(h);
    }
  }
  head_cache_[HeadSlot(h)] = CachedHead{h, it->second};
  return it->second;
}

PathRec PathDict::Encode(const Path& p) {
  PathRec r = EncodeAddrs(p);
  EncodeTexts(p, &r);
  return r;
}

// Returns the position of the first match within the slot, 0 being the inline path, or kNone.
uint32_t PathDict::FindPath(const SlotStore& st, const Slot& s, uint32_t peer,
                            uint32_t path_id) const {
  const uint32_t n = st.Count(s);
  for (uint32_t i = 0; i < n; i++) {
    const PathRec& r = st.At(s, i);
    if (r.path_id == path_id && PeerOf(r) == peer) return i;
  }
  return kNone;
}

bool PathDict::HasPeer(const SlotStore& st, const Slot& s, uint32_t peer) const {
  const uint32_t n = st.Count(s);
  for (uint32_t i = 0; i < n; i++) {
    if (PeerOf(st.At(s, i)) == peer) return true;
  }
  return false;
}

// Marks the heads of this peer from generations before `gen`; a head of `gen` itself stays. The
// vector covers every head id in use, as RemoveHeads needs.
bool PathDict::HeadsBelow(uint32_t peer, uint64_t gen, std::vector<bool>* drop) const {
  drop->assign(heads_.size(), false);
  bool any = false;
  for (size_t i = 0; i < heads_.size(); i++) {
    if (heads_[i].peer == peer && heads_[i].gen < gen) {
      (*drop)[i] = true;
      any = true;
    }
  }
  return any;
}

// No stored record may still use a marked head, because LearnHead hands the freed ids out again
// for other heads.
void PathDict::ForgetHeads(const std::vector<bool>& drop) {
  // Heads learned since the marking lie past the end of `drop` and are kept.
  const size_t n = std::min(drop.size(), heads_.size());
  size_t count = 0;
  for (size_t i = 0; i < n; i++) count += drop[i] && heads_[i].peer != kNone ? 1 : 0;
  // Keeping them is harmless, so a failed reservation keeps them all.
  try {
    free_heads_.reserve(free_heads_.size() + count);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (size_t i = 0; i < n; i++) {
    if (!drop[i] || heads_[i].peer == kNone) continue;
    // The map is keyed by the head's contents, so it must be erased before peer is overwritten.
    // The kNone written next marks the id as free and keeps it from being freed twice.
    head_ids_.erase(heads_[i]);
    heads_[i].peer = kNone;
    free_heads_.push_back(static_cast<uint32_t>(i));
  }
  // A cached head could otherwise still lead to an id that was just freed.
  head_cache_.fill(CachedHead{});
}

size_t PathDict::MemoryBytes() const {
  // Vectors plus about 48 bytes per hash node and bucket.
  return addrs_.capacity() * sizeof(IPAddr) + addr_ids_.size() * 48 +
         heads_.capacity() * sizeof(Head) + head_ids_.size() * 56 +
         free_heads_.capacity() * sizeof(uint32_t) + prefixes_.capacity() * sizeof(uint32_t);
}

}  // namespace vizo::rib::detail

namespace vizo::rib {

void Trie::Impl::RecountPeers() {
  std::vector<uint32_t> counts;
  // The last slot (id + 1) that counted each peer: a peer with several paths
  // in one entry (ADD-PATH, or a poll's paths without a peer) counts once.
  std::vector<uint32_t> counted_at;
  slots.EachSlot([&](uint32_t id, detail::Slot& s) {
    const uint32_t n = slots.Count(s);
    for (uint32_t i = 0; i < n; i++) {
      const uint32_t peer = dict.PeerOf(slots.At(s, i));
      if (peer >= counts.size()) {
        counts.resize(peer + 1);
        counted_at.resize(peer + 1);
      }
      if (counted_at[peer] == id + 1) continue;
      counted_at[peer] = id + 1;
      counts[peer]++;
    }
  });
  dict.SetPrefixCounts(std::move(counts));
}

}  // namespace vizo::rib
