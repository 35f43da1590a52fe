// PrefixTrie<N, V>: a map from prefixes of N-byte keys (4: IPv4, 16: IPv6)
// to 32-bit values (a table's entry ids), with exact get, insert, erase,
// longest-prefix match, batches of either, and the ordered subnet walk. The
// design is described at the top of the files that implement it:
// prefix_trie.cpp (map operations, and where each part lies),
// prefix_trie_node.h (node layout), prefix_trie_direct.cpp,
// prefix_trie_cold*.cpp (the two indexes beside the trie),
// prefix_trie_probe.cpp (batches), prefix_trie_walk.cpp.
//
// Values are held inline, in per-node arrays in rank order (inserts shift
// the values of one node), and copied into the cold index's leaves, which
// is why V is uint32_t: the leaves pack a value with its length.
//
// Internal to the route store: Trie and Table build on it, tests and
// benchmarks use it directly. Not thread-safe; the owning table's lock guards
// it. Keys must be canonical for their length (bits past it clear) and
// lengths lie in [0, 8N]; the callers (entries.h) make them so.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/pages.h"
#include "rib/arena.h"

namespace vizo::rib::detail {

// A non-owning reference to a callable, for visitors that must not cost an
// allocation per walk.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit, like std::function
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// A growable array in fixed chunks that never move: growth copies nothing
// (no multi-megabyte copy while a table's write lock is held). The chunks
// come from the owner's arena and go with it. Index 32-bit.
template <class T, int kShift>
class ChunkedArray {
 public:
  static constexpr uint32_t kChunk = 1u << kShift;
  ChunkedArray() = default;
  ChunkedArray(ChunkedArray&&) noexcept = default;
  ChunkedArray& operator=(ChunkedArray&&) noexcept = default;

  T& operator[](uint32_t i) { return chunks_[i >> kShift][i & (kChunk - 1)]; }
  const T& operator[](uint32_t i) const { return chunks_[i >> kShift][i & (kChunk - 1)]; }
  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint32_t push_back(const T& v, Arena& arena) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    static_assert((size_t{sizeof(T)} << kShift) <= Arena::kRegion);
    if ((size_ & (kChunk - 1)) == 0 && (size_ >> kShift) == chunks_.size()) {
      // Left as it comes: a small table touches only the pages it uses.
      chunks_.push_back(static_cast<T*>(arena.AllocChunk(kChunk * sizeof(T))));
    }
    (*this)[size_] = v;
    return size_++;
  }
  size_t bytes() const { return chunks_.size() * kChunk * sizeof(T) + chunks_.capacity() * 8; }
  template <class F>
  void each(F&& f) {
    for (uint32_t i = 0; i < size_; i++) f((*this)[i]);
  }
  template <class F>
  void each(F&& f) const {
    for (uint32_t i = 0; i < size_; i++) f((*this)[i]);
  }

 private:
  std::vector<T*> chunks_;
  uint32_t size_ = 0;
};

// An allocator whose large blocks are pages of their own, given back to the
// system when freed. The scratch buffers of a settle grow to hundreds of
// kilobytes for a dense IPv6 /16; from the C heap they would stay resident
// after it, as free space nothing else of that size takes.
template <class T, size_t kMinBytes = (64 << 10)>
struct PageAllocator {
  using value_type = T;
  static constexpr size_t kMin = kMinBytes;
  template <class U>
  struct rebind {
    using other = PageAllocator<U, kMinBytes>;
  };
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U, kMinBytes>&) {}  // NOLINT: rebinding, as allocators do
  T* allocate(size_t n) {
    if (n * sizeof(T) < kMin) return std::allocator<T>().allocate(n);
    return static_cast<T*>(AllocPages(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kMin) {
      std::allocator<T>().deallocate(p, n);
    } else {
      FreePages(p, n * sizeof(T));
    }
  }
  template <class U>
  bool operator==(const PageAllocator<U, kMinBytes>&) const {
    return true;
  }
};
// Words of the cold index under construction.
using ChunkBuf = std::vector<uint64_t, PageAllocator<uint64_t>>;

template <int N, class V>
class PrefixTrie {
  static_assert(N == 4 || N == 16);
  static_assert(std::is_same_v<V, uint32_t>);

 public:
  using Key = std::array<uint8_t, N>;
  static constexpr int kBits = 8 * N;
  // Visitor of ordered walks: (key, length, value) → false to stop. It must
  // not change the trie.
  using Visit = FunctionRef<bool(const Key&, int, const V&)>;
  // Visitor of ForEach, which may change values (not the trie).
  using Each = FunctionRef<void(const Key&, int, V&)>;

  // A trie keeps its nodes in `arena` (which must outlive it, and takes the
  // trie's memory back only when it goes), or without one in its own.
  explicit PrefixTrie(Arena* arena = nullptr);
  ~PrefixTrie();
  PrefixTrie(PrefixTrie&& o) noexcept;
  PrefixTrie& operator=(PrefixTrie&& o) noexcept;
  PrefixTrie(const PrefixTrie&) = delete;
  PrefixTrie& operator=(const PrefixTrie&) = delete;

  // The value of exactly (k, len), or null. Returned pointers stay valid until
  // the next Insert or Erase.
  V* Find(const Key& k, int len);
  const V* Find(const Key& k, int len) const;
  // The value of (k, len); when absent it is added as a copy of v and
  // *inserted is set.
  V* Insert(const Key& k, int len, const V& v, bool* inserted);
  // Removes (k, len), moving its value to *old. False when absent.
  bool Erase(const Key& k, int len, V* old);
  // The value of the longest stored prefix of length ≤ maxlen that contains
  // k (its length in *mlen), or null.
  const V* Longest(const Key& k, int maxlen, int* mlen) const;
  // Starts fetching what a full-length Longest(k) reads first: at step 0 the
  // direct entry, at step 1 (once that has arrived) the node or leaf it
  // leads to. A caller matching in several tries overlaps their misses so.
  void PrefetchLongest(const Key& k, int step) const;
  // A walk towards (k, len) that fetches one level per step, for callers
  // with many keys in hand: each step reads only what the previous one
  // fetched, so stepping several probes in turn overlaps their cache misses.
  // ProbeStart fetches the direct entry; each ProbeStep one level further
  // (a node or leaf, then its array element on k's path) and returns the
  // value of (k, len) once it is known to be stored, then nothing more.
  // A probe holds no pointers: inserts between its steps may move arrays,
  // so each step finds its place again from the node, which never moves.
  // InsertEach (below) runs a batch's probes so.
  struct Probe {
    uint32_t ref = 0;  // the node or leaf on k's path fetched last
    uint16_t top = 0;  // the direct index entry
    uint8_t state = 0;
    // Nothing more to fetch: further steps return null at once.
    bool done() const { return state == 0; }
  };
  void ProbeStart(const Key& k, int len, Probe* p) const;
  const V* ProbeStep(const Key& k, int len, Probe* p) const;
  // Find's answer as a copy of the value: from the cold index where k's
  // chunk is fresh and decides it (a prefix of /17 to /24 is stored exactly
  // when its first /24 slot's match has its length; one longer than /24
  // only where a slot is marked so), else from the trie.
  bool FindValue(const Key& k, int len, V* v) const;
  // The full-length longest-prefix match of k: the cold index's answer
  // where k's chunk is fresh, else the trie's; the same answer either way.
  // The value is copied to *v.
  bool Match(const Key& k, V* v, int* mlen) const;
  // Starts fetching what Match(k) reads next, a step at a time (0: the
  // index entry and the direct entry; 1: the chunk or the trie's node; 2:
  // the chunk's leaf), each step after the previous one's line arrived.
  void PrefetchMatch(const Key& k, int step) const;
  // Matches k in each of n tries (null ones skipped), as Match does, with
  // their cache misses overlapped: each level's fetches are started in
  // every trie before any of them is waited for. Then on_hit(i, value,
  // mlen) is called for each trie i that holds a match, in order, right
  // after its match (so the caller can start fetching what the value
  // refers to while the next trie is matched).
  template <class OnHit>
  static void MatchEach(const PrefixTrie* const* tries, size_t n, const Key& k, OnHit&& on_hit);
  // A value changed in place through a pointer from Insert or Find: the
  // cold index holds copies of values, so it must hear of it.
  void Changed(const Key& k, int len) { MarkStale(k, len); }

  // The cold index (prefix_trie_cold.cpp): per /16, a chunk (IPv4) or a block of
  // chunks (IPv6), both called chunks here. Writers only mark chunks
  // stale; a stale chunk answers nothing until it is rebuilt. Rebuilding is
  // split so that an owner shared between threads can build under a read
  // lock and publish under a short write lock:
  //   TakeStale (exclusive): hands over the stale set and clears it;
  //   BuildChunk (shared): a fresh chunk for one /16, from the trie;
  //   PublishChunk (exclusive): installs it unless the /16 went stale again
  //   since TakeStale (so a chunk built from an older trie never shows).
  // Only one rebuild may run at a time (TakeStale to the last publish).
  size_t StaleChunks() const { return stale_n_; }
  // The stale /16s as a 65,536-bit map (1024 words), which is cleared.
  void TakeStale(std::vector<uint64_t>* bits);
  // Appends the chunk of the /16 t to *buf; false when t gets none (no
  // index, or values too large for its leaves: the trie answers there).
  bool BuildChunk(unsigned t, ChunkBuf* buf) const;
  // The longest stored prefix of at most 16 bits covering the /16 t, which
  // every chunk of t falls back to: its length in *len (-1 when there is
  // none) and its value, or null when it has a length but no value.
  const V* CoverOf16(unsigned t, int* len) const;
  // Installs a chunk of n words from BuildChunk; false when it was dropped.
  bool PublishChunk(unsigned t, const uint64_t* words, size_t n);
  // Rebuilds every stale chunk at once, for an owner that is the only user.
  void Settle();
  // The cold index's own bytes (its chunks come from the arena, which
  // Stats counts too).
  size_t ColdBytes() const;

  // Visits, in ascending address and then ascending length, every stored
  // prefix that lies within (range, rlen) (null: everything) and is not
  // before (from, flen) in that order (null: no bound). False when the
  // visitor stopped the walk.
  bool Walk(const Key* range, int rlen, const Key* from, int flen, Visit f) const;
  // Visits every stored prefix in storage order (no particular order), fast.
  void ForEach(Each f);
  // The direct index (prefix_trie_direct.cpp) is built once the trie holds `n`
  // prefixes and dropped when it falls below n / 2; tests lower n to cover
  // it on small tries.
  void SetDirectMin(size_t n);
  bool HasDirect() const { return dir_ != nullptr; }

  size_t size() const { return count_; }
  struct Stats {
    size_t nodes, leaves, bytes;  // bytes: taken from the system, direct index included
  };
  Stats GetStats() const;
  // Verifies every structural invariant; for tests.
  bool Check(std::string* why) const;

 private:
  struct Node;
  struct Leaf;

  uint32_t NewNode(const Key& k, int depth);
  void FreeNode(uint32_t ni);
  uint32_t NewLeaf(const Key& k, int len, const V& v);
  void FreeLeaf(uint32_t li);
  V* PutValue(uint32_t ni, unsigned idx, const V& v);
  // Moves node n's prefixes into a fresh block for m prefixes marked in
  // `next`: its values with *ins inserted at pos, or, when ins is null,
  // the one at pos dropped. Returns where position pos lies.
  V* Rebuild(Node& n, const std::array<uint64_t, 8>& next, uint32_t m, uint32_t pos, const V* ins);
  void PutKid(uint32_t ni, unsigned octet, uint32_t ref);
  void DropValue(uint32_t ni, unsigned idx);
  void DropKid(uint32_t ni, unsigned octet);
  void Attach(uint32_t ni, uint32_t ref);
  V* Place(uint32_t ni, const Key& k, int len, const V& v);
  // The node at which a change of (k, len) may start instead of the root
  // (see Insert), or the root.
  uint32_t DirectStart(const Key& k, int len) const;
  // Insert and Erase below node `from`, which lies on k's path. EraseAt
  // sets *kept when `from` still stands where it stood.
  V* InsertAt(uint32_t from, const Key& k, int len, const V& v, bool* inserted);
  bool EraseAt(uint32_t from, const Key& k, int len, V* old, bool* kept);
  // The direct entry of the 16-bit key start t, computed from the trie.
  void DirectEntry(unsigned t, uint32_t* ref, uint8_t* cover) const;
  // Its reference alone.
  uint32_t DirectRef(unsigned t) const;
  // Brings the direct entries up to date after (k, len) was inserted or erased.
  void RefreshDirect(const Key& k, int len, bool inserted);
  void BuildDirect();
  void DropDirect();
  // The cold chunks of the /16s that (k, len) covers go stale.
  void MarkStale(const Key& k, int len);
  [[gnu::noinline]] void MarkStaleSlow(const Key& k, int len);
  // The frames of Match and PrefetchMatch that both families share
  // (prefix_trie_cold.h): leaf_of(e) reads the leaf of k under the index
  // entry e (neither 0 nor inline); chunk_step(e) starts fetching a step
  // of the chunk of e.
  template <class LeafOf>
  bool MatchWith(const Key& k, V* v, int* mlen, LeafOf&& leaf_of) const;
  template <class ChunkStep>
  void PrefetchMatchWith(const Key& k, int step, ChunkStep&& chunk_step) const;
  // Find's answer as a copy, for FindValue where the cold index does not
  // decide.
  bool FindInTrie(const Key& k, int len, V* v) const;
  // The leaf that the chunks of the /16 t fall back to (CoverOf16's
  // prefix, its value shifted past `code_bits` of length), `none` without
  // one; false when the value does not fit.
  bool CoverLeaf(unsigned t, unsigned code_bits, uint32_t none, uint32_t* leaf) const;
  void FreeRetired();
  uint64_t* AllocChunk(size_t words);
  void FreeChunk(uint64_t* c, size_t words);
  bool WalkRef(uint32_t ref, const Key* rk, int rl, const Key* fk, int fl, const Visit& f) const;
  bool WalkNode(uint32_t ni, const Key* rk, int rl, const Key* fk, int fl, const Visit& f) const;
  bool CheckNode(uint32_t ni, size_t* prefixes, size_t* nodes, size_t* leaves,
                 std::string* why) const;

  // Nodes, leaves and the nodes' arrays.
  std::unique_ptr<Arena> own_arena_;
  Arena* arena_;
  ChunkedArray<Node, 11> nodes_;  // [0] is the root
  ChunkedArray<Leaf, 12> leaves_;
  std::vector<uint32_t> free_nodes_;
  std::vector<uint32_t> free_leaves_;
  size_t count_ = 0;
  // The direct index, by the first two key bytes: the reference at which a
  // descent below depth 2 starts (0: none), and one plus the length of the
  // longest stored prefix of at most 16 bits covering them (0: none).
  // Zeroed pages from the system: the pages of the 16-bit starts no
  // stored prefix reaches (most of them, in an IPv6 table) are never
  // written, so they take no memory of their own (a lookup there reads the
  // system's shared zero page, which the resident size counts all the same).
  struct Unmap {
    size_t bytes;
    void operator()(void* p) const;
  };
  template <class T>
  using PageArray = std::unique_ptr<T[], Unmap>;
  template <class T>
  static PageArray<T> NewPageArray(size_t n);
  PageArray<uint32_t> dir_{nullptr, Unmap{0}};
  PageArray<uint8_t> dir_cover_{nullptr, Unmap{0}};
  size_t dir_min_ = kDirectMin;
  // The cold index, beside the direct one: per 16-bit key start, 0 (stale
  // or none: the trie answers), the address of its chunk (IPv4) or block
  // (IPv6), or, odd, one answer throughout held inline (leaf << 1 | 1); the stale
  // set and its size; and chunks dropped by writers, freed by the next
  // publish (a writer would have to read a chunk to learn its size).
  PageArray<uint64_t> cold_{nullptr, Unmap{0}};
  std::unique_ptr<uint64_t[]> stale_;
  size_t stale_n_ = 0;
  std::vector<uint64_t*> retired_;
  static constexpr size_t kDirectMin = 4096;
};

// Each family's cold index reads its own chunk format.
template <>
bool PrefixTrie<4, uint32_t>::Match(const Key& k, uint32_t* v, int* mlen) const;
template <>
bool PrefixTrie<16, uint32_t>::Match(const Key& k, uint32_t* v, int* mlen) const;
template <>
bool PrefixTrie<4, uint32_t>::FindValue(const Key& k, int len, uint32_t* v) const;
template <>
bool PrefixTrie<16, uint32_t>::FindValue(const Key& k, int len, uint32_t* v) const;
template <>
void PrefixTrie<4, uint32_t>::PrefetchMatch(const Key& k, int step) const;
template <>
void PrefixTrie<16, uint32_t>::PrefetchMatch(const Key& k, int step) const;
template <>
bool PrefixTrie<4, uint32_t>::BuildChunk(unsigned t, ChunkBuf* buf) const;
template <>
bool PrefixTrie<16, uint32_t>::BuildChunk(unsigned t, ChunkBuf* buf) const;

template <int N, class V>
template <class OnHit>
[[gnu::always_inline]] inline void PrefixTrie<N, V>::MatchEach(const PrefixTrie* const* tries,
                                                               size_t n, const Key& k,
                                                               OnHit&& on_hit) {
  // PrefetchMatch's three steps: the index entries, then what they lead
  // to, then the leaf or node below that.
  for (int step = 0; step < 3; step++) {
    for (size_t i = 0; i < n; i++) {
      if (tries[i] != nullptr) tries[i]->PrefetchMatch(k, step);
    }
  }
  for (size_t i = 0; i < n; i++) {
    V v;
    int mlen;
    if (tries[i] != nullptr && tries[i]->Match(k, &v, &mlen)) on_hit(i, v, mlen);
  }
}

// A canonical key of either family, for batches that mix them.
struct FamilyKey {
  std::array<uint8_t, 4> k4;
  std::array<uint8_t, 16> k16;
  int len = -1;  // -1: no key (an item to skip)
  bool v4 = false;

  // Calls f(key, len) with the key of its family, unless there is none.
  template <class F>
  void With(F&& f) const {
    if (len < 0) return;
    if (v4) {
      f(k4, len);
    } else {
      f(k16, len);
    }
  }
};

// Stores a batch of n items of either family, in order, into the pair of
// tries, each item through put(i, key), which inserts it into the trie of
// its family (Insert, or any change of that one prefix). A large trie's
// nodes lie far apart in memory, so each insert would wait for a few cache
// misses in turn. The batch is known in advance: key(j, &key) makes item
// j's key kAhead items before its turn (the caller may start fetching its
// own data for j there), and its probe then walks towards its place one
// level (node, array, value) every second item stored, so the misses of a
// dozen items overlap and each has two items' time to arrive; found(value)
// hears the value of a key already stored once its probe reaches it. A
// probe needs at most six steps to reach its value; stepping each item at
// every turn would mostly find it there already.
// (Inlined into its caller, as the loop was written there before: called
// out of line, every access of the callbacks to the caller's state would
// go through their closures.)
template <class V, class MakeKey, class Found, class Put>
[[gnu::always_inline]] inline void InsertEach(PrefixTrie<4, V>& v4, PrefixTrie<16, V>& v6, size_t n,
                                              MakeKey&& key, Found&& found, Put&& put) {
  constexpr size_t kAhead = 12, kRing = 16;
  static_assert(kAhead <= kRing);
  struct Ahead {
    FamilyKey key;
    typename PrefixTrie<4, V>::Probe p4;
    typename PrefixTrie<16, V>::Probe p6;
  };
  Ahead ring[kRing];
  auto start = [&](size_t j) {
    Ahead& a = ring[j % kRing];
    key(j, &a.key);
    if (a.key.len < 0) return;
    if (a.key.v4) {
      v4.ProbeStart(a.key.k4, a.key.len, &a.p4);
    } else {
      v6.ProbeStart(a.key.k16, a.key.len, &a.p6);
    }
  };
  auto step = [&](size_t j) {
    Ahead& a = ring[j % kRing];
    const FamilyKey& k = a.key;
    if (k.len < 0 || (k.v4 ? a.p4.done() : a.p6.done())) return;
    const V* v = k.v4 ? v4.ProbeStep(k.k4, k.len, &a.p4) : v6.ProbeStep(k.k16, k.len, &a.p6);
    if (v != nullptr) found(*v);
  };
  for (size_t j = 0; j < std::min(n, kAhead); j++) start(j);
  for (size_t i = 0; i < n; i++) {
    for (size_t j = i + 1; j < std::min(n, i + kAhead); j += 2) step(j);
    put(i, static_cast<const FamilyKey&>(ring[i % kRing].key));
    if (i + kAhead < n) start(i + kAhead);
  }
}

}  // namespace vizo::rib::detail
