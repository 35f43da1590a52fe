// The stored form of entries and paths (internal to the route store).
//
// A Path as handed out is about 104 bytes (two 20-byte addresses, four text
// handles, a timestamp, ...). A table stores each path as a 36-byte PathRec
// instead: texts as interned-text ids and the timestamp split in two 32-bit
// halves. What a peer session's paths share (the peer, the session's
// generation, the next hop, the origin and the best flag: a session sends
// few distinct combinations of them) is one head in the table's
// PathDict, and the record keeps its id. An entry is a 40-byte Slot in the
// trie's slot store, which the prefix tries refer to by id: its first path
// and, when there are more, the 32-bit handle of one heap array sized to fit
// them; a single-path prefix costs no allocation of its own, and each
// further path about its 36 bytes.
//
// Address ids and heads belong to the PathDict of one Trie (so a poller's
// trie carries its own). Addresses only grow, with the number of distinct
// next hops and peers a table has seen, which is small; a session's heads go
// when a sweep has removed its paths. Not thread-safe: the owning table's
// lock guards all of it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/ip.h"
#include "rib/prefix_trie.h"
#include "rib/text_table.h"
#include "rib/trie.h"
#include "rib/types.h"

namespace vizo::rib::detail {

struct PathRec {
  uint32_t head;     // id of a PathDict::Head
  uint32_t as_path;  // text ids; 0 is the empty text
  uint32_t communities;
  uint32_t large_communities;
  uint32_t local_pref;
  uint32_t med;
  uint32_t path_id;
  uint32_t received[2];  // Timestamp as int64 nanoseconds, INT64_MIN for the zero time
};
static_assert(sizeof(PathRec) == 36);

// One entry. Trivially copyable; the heap array goes with it. Whoever
// removes a slot from its store releases it. Read through its store.
struct Slot {
  PathRec first;
  // 0: `first` is the only path; kEmptySlot: no paths; else the handle of
  // the heap array of paths 2..n in the store.
  uint32_t more;
};
static_assert(sizeof(Slot) == 40);
inline constexpr uint32_t kEmptySlot = UINT32_MAX;

inline Slot MakeSlot(const PathRec& first) {
  return Slot{first, 0};
}

// The entries of one Trie, addressed by 32-bit id, in chunks that never
// move, taken from the trie's arena. Ids of dropped entries are reused.
// Destroying the store releases every entry's extra paths, which live on the
// C heap: an entry's array grows one path per peer, and every step leaves a
// block that only the C heap's coalescing can use again for a larger one.
class SlotStore {
 public:
  explicit SlotStore(Arena& arena) : arena_(arena) { more_.push_back(nullptr, arena_); }
  ~SlotStore();
  SlotStore(const SlotStore&) = delete;
  SlotStore& operator=(const SlotStore&) = delete;

  // Inline: every new prefix comes through here.
  uint32_t Add(const Slot& s) {
    if (free_.empty()) return slots_.push_back(s, arena_);
    const uint32_t id = free_.back();
    free_.pop_back();
    slots_[id] = s;
    return id;
  }
  // Releases the entry's paths and frees its id.
  void Drop(uint32_t id);
  // Frees the id of an entry already emptied (no paths, no array), without
  // touching it.
  void DropEmpty(uint32_t id) { free_.push_back(id); }
  Slot& operator[](uint32_t id) { return slots_[id]; }
  const Slot& operator[](uint32_t id) const { return slots_[id]; }

  // The paths of an entry of this store, and changes to them.
  uint32_t Count(const Slot& s) const {
    return s.more == 0 ? 1 : s.more == kEmptySlot ? 0 : *more_[s.more];
  }
  const PathRec& At(const Slot& s, uint32_t i) const { return i == 0 ? s.first : Extra(s)[i - 1]; }
  PathRec& At(Slot& s, uint32_t i) { return i == 0 ? s.first : Extra(s)[i - 1]; }
  void Append(Slot& s, const PathRec& r);
  // Removes path i, keeping the order of the others; the slot may end empty.
  void Erase(Slot& s, uint32_t i);
  // Removes every path whose head is marked in `drop` (indexed by head id),
  // keeping the order of the others; returns how many went.
  uint32_t RemoveHeads(Slot& s, const std::vector<bool>& drop);
  // Drops every path of s.
  void Release(Slot& s);

  size_t bytes() const { return slots_.bytes() + free_.capacity() * sizeof(uint32_t); }
  // Starts fetching slot id into the cache (a slot may straddle two lines).
  void Prefetch(uint32_t id) const {
    const char* p = reinterpret_cast<const char*>(&slots_[id]);
    __builtin_prefetch(p);
    __builtin_prefetch(p + sizeof(Slot) - 1);
  }
  // Starts fetching the extra paths of slot id, which must be cached already.
  void PrefetchMore(uint32_t id) const {
    const uint32_t h = slots_[id].more;
    if (h != 0 && h != kEmptySlot) __builtin_prefetch(more_[h]);
  }
  // Calls f(id, slot) for every slot in id order, dropped ones included
  // (they hold no paths): a pass over memory in sequence.
  template <class F>
  void EachSlot(F&& f) {
    for (uint32_t id = 0; id < slots_.size(); id++) f(id, slots_[id]);
  }
  uint32_t Capacity() const { return slots_.size(); }

 private:
  // An array of extra paths: their count (all paths of the entry), then
  // the paths.
  static PathRec* PathsOf(uint32_t* block) { return reinterpret_cast<PathRec*>(block + 1); }
  PathRec* Extra(const Slot& s) const { return PathsOf(more_[s.more]); }
  // Gives s room for k extra paths (0 releases its array) and records n
  // paths in all.
  void Resize(Slot& s, uint32_t k, uint32_t n);

  Arena& arena_;
  ChunkedArray<Slot, 12> slots_;
  std::vector<uint32_t> free_;
  // Handles of extra-path arrays: a slot keeps 4 bytes, not a pointer and a
  // count. [0] is unused.
  ChunkedArray<uint32_t*, 12> more_;
  std::vector<uint32_t> free_more_;
};

// IPAddr equality without a library call: the 16 bytes compared inline,
// zones (rare) through the full comparison.
inline bool SameAddr(const IPAddr& a, const IPAddr& b) {
  if (a.HasZone() || b.HasZone()) return a == b;
  return a.BitLen() == b.BitLen() && std::memcmp(a.As16().data(), b.As16().data(), 16) == 0;
}

class PathDict {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  PathDict();

  // The stored form of p, learning its addresses and head.
  PathRec Encode(const Path& p);
  // Encode in two parts: all of it but the text ids, which is where it may
  // throw; then the text ids, which only read the texts' records (and wait
  // for them when they are not cached).
  // Inline, with the dictionaries' cached answers, as every write runs them.
  PathRec EncodeAddrs(const Path& p) {
    PathRec r;
    if (last_peer_id_ == kNone || !SameAddr(p.Peer, last_peer_)) {
      last_peer_id_ = AddrID(p.Peer);
      last_peer_ = p.Peer;
    }
    // The origin's text is one of a handful, always in cache.
    r.head = HeadID(Head{p.Gen, last_peer_id_, AddrID(p.NextHop),
                         TextTable::ID(p.Origin) << 1 | (p.Best ? 1u : 0u)});
    r.local_pref = p.LocalPref;
    r.med = p.MED;
    r.path_id = p.PathID;
    const int64_t ns = p.Received.IsZero() ? INT64_MIN : p.Received.UnixNanos();
    std::memcpy(r.received, &ns, sizeof ns);
    return r;
  }
  static void EncodeTexts(const Path& p, PathRec* r) {
    r->as_path = TextTable::ID(p.ASPath);
    r->communities = TextTable::ID(p.Communities);
    r->large_communities = TextTable::ID(p.LargeCommunities);
  }
  // Inline: every read decodes each path it hands out.
  // Whether two stored paths of one peer and path id carry the same
  // attributes, whatever their sessions' generations and receive times.
  bool SameAttrs(const PathRec& a, const PathRec& b) const {
    if (a.as_path != b.as_path || a.communities != b.communities ||
        a.large_communities != b.large_communities || a.local_pref != b.local_pref ||
        a.med != b.med) {
      return false;
    }
    if (a.head == b.head) return true;
    const Head& x = heads_[a.head];
    const Head& y = heads_[b.head];
    return x.next_hop == y.next_hop && x.origin_best == y.origin_best;
  }
  // Whether stored path r is in the sweep set `drop` (HeadsBelow's).
  static bool Dropped(const PathRec& r, const std::vector<bool>& drop) {
    return r.head < drop.size() && drop[r.head];
  }
  void DecodeInto(const PathRec& r, Path* p) const {
    const Head& h = heads_[r.head];
    p->Peer = addrs_[h.peer];
    p->Gen = h.gen;
    p->NextHop = addrs_[h.next_hop];
    p->ASPath = TextTable::ByID(r.as_path);
    p->Communities = TextTable::ByID(r.communities);
    p->LargeCommunities = TextTable::ByID(r.large_communities);
    p->Origin = TextTable::ByID(h.origin_best >> 1);
    p->Best = (h.origin_best & 1) != 0;
    p->LocalPref = r.local_pref;
    p->MED = r.med;
    p->PathID = r.path_id;
    int64_t ns;
    std::memcpy(&ns, r.received, sizeof ns);
    p->Received = ns == INT64_MIN ? Timestamp() : Timestamp::FromUnixNanos(ns);
  }
  // The paths of s, as the copies a read hands out: sized once, each
  // decoded in place.
  void DecodeEntry(const SlotStore& st, const Slot& s, PathList* out) const {
    const uint32_t n = st.Count(s);
    const size_t at = out->size();
    out->resize(at + n);
    Path* p = out->data() + at;
    for (uint32_t i = 0; i < n; i++) DecodeInto(st.At(s, i), p + i);
  }
  // The index of the first path of s from this peer (an address id) with
  // this path id, or kNone.
  uint32_t FindPath(const SlotStore& st, const Slot& s, uint32_t peer, uint32_t path_id) const;
  // Whether s holds any path from this peer (an address id).
  bool HasPeer(const SlotStore& st, const Slot& s, uint32_t peer) const;
  // The id of an address already seen, or kNone.
  uint32_t FindAddr(const IPAddr& a) const;
  uint32_t PeerOf(const PathRec& r) const { return heads_[r.head].peer; }
  // The peer's address id of the path EncodeAddrs made last.
  uint32_t LastPeer() const { return last_peer_id_; }
  // By address id: the number of prefixes holding at least one path of that
  // peer. Sized with the addresses when one is learnt, so that a write's
  // count costs an increment and cannot fail.
  void PrefixGained(uint32_t peer) { prefixes_[peer]++; }
  void PrefixLost(uint32_t peer) { prefixes_[peer]--; }
  uint32_t PrefixesOf(uint32_t peer) const { return prefixes_[peer]; }
  // Installs counts made from the entries (by address id; missing ones 0).
  void SetPrefixCounts(std::vector<uint32_t> counts) {
    counts.resize(addrs_.size());
    prefixes_ = std::move(counts);
  }
  // Marks every head of this peer with a generation below gen; false when
  // there is none.
  bool HeadsBelow(uint32_t peer, uint64_t gen, std::vector<bool>* drop) const;
  // Frees the heads marked in `drop` for reuse; no stored path may refer
  // to them any more (a sweep has just removed their paths). A session
  // that ended takes its heads with it, so a flapping peer does not grow
  // the dictionary.
  void ForgetHeads(const std::vector<bool>& drop);
  size_t MemoryBytes() const;

 private:
  struct Head {
    uint64_t gen;
    uint32_t peer;         // address id; kNone while the head is free
    uint32_t next_hop;     // address id
    uint32_t origin_best;  // origin text id << 1 | Best
    friend bool operator==(const Head&, const Head&) = default;
  };
  struct HeadHash {
    size_t operator()(const Head& h) const noexcept {
      const uint64_t a = (uint64_t{h.peer} << 32 | h.next_hop) * 0x9E3779B97F4A7C15ull;
      const uint64_t b = (h.gen ^ uint64_t{h.origin_best} << 40) * 0xC2B2AE3D27D4EB4Full;
      return static_cast<size_t>(a ^ b ^ (a >> 29));
    }
  };
  // The slot of h in head_cache_: a session's heads differ mostly in the
  // next hop and origin.
  static size_t HeadSlot(const Head& h) {
    return ((uint64_t{h.next_hop} << 2 ^ h.origin_best ^ h.peer << 5 ^ h.gen) *
            0x9E3779B97F4A7C15ull) >>
           57;
  }
  // The slot of a in addr_cache_.
  static size_t CacheSlot(const IPAddr& a) {
    uint64_t w[2];
    std::memcpy(w, a.As16().data(), sizeof w);
    return ((w[0] ^ w[1] ^ a.BitLen()) * 0x9E3779B97F4A7C15ull) >> 58;
  }
  // Every write asks for these: the cached answer inline, the rest out of
  // line.
  uint32_t AddrID(const IPAddr& a) {
    const CachedAddr& c = addr_cache_[CacheSlot(a)];
    return SameAddr(c.addr, a) ? c.id : LearnAddr(a);
  }
  uint32_t HeadID(const Head& h) {
    const CachedHead& c = head_cache_[HeadSlot(h)];
    return c.id != kNone && c.head == h ? c.id : LearnHead(h);
  }
  uint32_t LearnAddr(const IPAddr& a);
  uint32_t LearnHead(const Head& h);

  std::vector<IPAddr> addrs_;       // [0] is the invalid address
  std::vector<uint32_t> prefixes_;  // by address id, as addrs_
  std::unordered_map<IPAddr, uint32_t> addr_ids_;
  std::vector<Head> heads_;
  std::unordered_map<Head, uint32_t, HeadHash> head_ids_;
  std::vector<uint32_t> free_heads_;
  // BMP writes arrive in runs from one peer session with few next hops, and
  // a table's next hops are few: remember the last peer, and recent
  // addresses and heads in small direct-mapped caches in front of the hash
  // maps.
  IPAddr last_peer_;
  uint32_t last_peer_id_ = kNone;
  struct CachedAddr {
    IPAddr addr;  // the invalid address with id 0 is a true mapping: no empty state
    uint32_t id = 0;
  };
  std::array<CachedAddr, 64> addr_cache_{};
  struct CachedHead {
    Head head{};
    uint32_t id = kNone;
  };
  std::array<CachedHead, 128> head_cache_{};
};

using Key4 = std::array<uint8_t, 4>;
using Key16 = std::array<uint8_t, 16>;

// Clears the bits of k past len (0..8N), a word at a time: every write
// masks its key.
template <size_t N>
void MaskKey(std::array<uint8_t, N>& k, int len) {
  static_assert(N % 4 == 0);
  for (size_t i = 0; i < N; i += 4) {
    const int keep = len - static_cast<int>(8 * i);
    if (keep >= 32) continue;
    uint32_t w;
    std::memcpy(&w, k.data() + i, 4);
    const uint32_t m = keep <= 0 ? 0 : __builtin_bswap32(~uint32_t{0} << (32 - keep));
    w &= m;
    std::memcpy(k.data() + i, &w, 4);
  }
}

// Calls f(key, len) with the canonical key of p in its family (Key4 for
// IPv4, Key16 for IPv6 including IPv4-mapped); false for an invalid prefix.
template <class F>
bool WithKey(const IPPrefix& p, F&& f) {
  if (!p.IsValid()) return false;
  const IPAddr a = p.Addr();
  const int len = p.Bits();
  if (a.Is4()) {
    Key4 k;
    std::memcpy(k.data(), a.As16().data() + 12, 4);
    MaskKey(k, len);
    f(k, len);
  } else {
    Key16 k = a.As16();
    MaskKey(k, len);
    f(k, len);
  }
  return true;
}

inline IPPrefix PrefixOf(const Key4& k, int len) {
  return IPPrefix::From(IPAddr::From4(std::array<uint8_t, 4>{k[0], k[1], k[2], k[3]}), len);
}
inline IPPrefix PrefixOf(const Key16& k, int len) {
  return IPPrefix::From(IPAddr::From16(k), len);
}

extern template class PrefixTrie<4, uint32_t>;
extern template class PrefixTrie<16, uint32_t>;

}  // namespace vizo::rib::detail

namespace vizo::rib {

struct Trie::Impl {
  // The memory of the tries and the slot store together: one table's
  // growth fills one region at a time.
  detail::Arena arena;
  // Prefix → slot id. A lookup's descent reads only these tries' compact
  // arrays (a few bytes per prefix, much of it in cache); the entry itself
  // costs one access at the end.
  detail::PrefixTrie<4, uint32_t> v4{&arena};
  detail::PrefixTrie<16, uint32_t> v6{&arena};
  detail::SlotStore slots{arena};
  detail::PathDict dict;
  // Each peer's prefix count (PathDict::PrefixesOf) is kept by the table's
  // writes as they change entries, so that reading it is not a walk; a Trie
  // built for Replace has it made by RecountPeers, one pass over the slots.
  void RecountPeers();

  Impl() = default;
  // Empty contents in the regions of contents that went (Arena's).
  explicit Impl(std::vector<void*> regions) : arena(std::move(regions)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  detail::PrefixTrie<4, uint32_t>& Of(const detail::Key4&) { return v4; }
  detail::PrefixTrie<16, uint32_t>& Of(const detail::Key16&) { return v6; }
  const detail::PrefixTrie<4, uint32_t>& Of(const detail::Key4&) const { return v4; }
  const detail::PrefixTrie<16, uint32_t>& Of(const detail::Key16&) const { return v6; }

  // The entry of exactly (k, len), or null.
  template <class K>
  detail::Slot* Find(const K& k, int len) {
    const uint32_t* id = Of(k).Find(k, len);
    return id == nullptr ? nullptr : &slots[*id];
  }
  template <class K>
  const detail::Slot* Find(const K& k, int len) const {
    const uint32_t* id = Of(k).Find(k, len);
    return id == nullptr ? nullptr : &slots[*id];
  }
  // The entry of (k, len); when absent it is created holding `first` alone
  // and *inserted is set.
  template <class K>
  detail::Slot* Insert(const K& k, int len, const detail::PathRec& first, bool* inserted) {
    uint32_t* id = Of(k).Insert(k, len, 0, inserted);
    if (*inserted) *id = slots.Add(detail::MakeSlot(first));
    return &slots[*id];
  }
  // Removes (k, len) and its entry's paths; false when absent.
  template <class K>
  bool Erase(const K& k, int len) {
    uint32_t id;
    if (!Of(k).Erase(k, len, &id)) return false;
    slots.Drop(id);
    return true;
  }
  // Removes (k, len), whose entry holds no paths any more.
  template <class K>
  void EraseEmpty(const K& k, int len) {
    uint32_t id;
    if (Of(k).Erase(k, len, &id)) slots.DropEmpty(id);
  }
};
}  // namespace vizo::rib
