#include "rib/table.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstring>

#include "base/thread_annotations.h"
#include "rib/entries.h"
#include "rib/rwlock.h"

namespace vizo::rib {

using detail::PathDict;
using detail::Slot;
using detail::WithKey;

// Writers change the flags and the time under the write lock, together with
// the contents they describe; readers load them without the lock, which
// gives the same answers as reading them under it.
struct Table::State {
  mutable RWLock mu;
  Trie t VIZO_GUARDED_BY(mu);
  std::atomic<int64_t> updated{INT64_MIN};    // written under mu; INT64_MIN is the zero time
  std::atomic<bool> stale{false};             // written under mu
  std::atomic<bool> eor{false};               // written under mu
  uint64_t contents VIZO_GUARDED_BY(mu) = 0;  // Replace and an emptying Sweep count up
  Mutex settling;                             // one Settle at a time; taken before mu
  std::shared_ptr<ChangeSink> sink;           // set before any write, then only read

  void Touch() { updated.store(Timestamp::Now().UnixNanos(), std::memory_order_relaxed); }
  // The contents for a write (a moved-from trie gets fresh ones), without a
  // call when they are there.
  Trie::Impl& Contents() VIZO_REQUIRES(mu) { return t.impl_ ? *t.impl_ : t.impl(); }
  // The contents for a read (a table's trie has contents, except while a
  // writer swaps them in).
  const Trie::Impl& Read() const VIZO_REQUIRES_SHARED(mu) { return *t.impl_; }
};

Table::Table() : s_(std::make_unique<State>()) {}
Table::~Table() = default;

namespace {

// What a write call collects for its table's sink under the lock, handed
// over after the lock is released.
struct Changes {
  std::vector<PathChange> list;
  int64_t unchanged = 0;
  void Report(ChangeSink& sink) {
    if (!list.empty()) sink.Changed(list);
    if (unchanged > 0) sink.Unchanged(unchanged);
  }
};

// Upsert's work under the write lock, for the canonical key of a valid
// prefix; `changes` null when the table has no sink.
template <class K>
void UpsertKey(Trie::Impl& im, const K& k, int len, const Path& path, Changes* changes) {
  // The text ids are read after the trie's descent, whose misses then
  // overlap those of the texts' records (which the callers have started
  // fetching) instead of following them.
  detail::PathRec r = im.dict.EncodeAddrs(path);
  const uint32_t peer = im.dict.LastPeer();
  bool inserted;
  uint32_t* id = im.Of(k).Insert(k, len, 0, &inserted);
  PathDict::EncodeTexts(path, &r);
  if (inserted) {
    *id = im.slots.Add(detail::MakeSlot(r));
    if (changes) changes->list.push_back({detail::PrefixOf(k, len), false, path});
    im.dict.PrefixGained(peer);
    return;
  }
  Slot* s = &im.slots[*id];
  const uint32_t i = im.dict.FindPath(im.slots, *s, peer, r.path_id);
  if (i == PathDict::kNone) {
    // Another path id of a peer already here (ADD-PATH) adds no prefix.
    const bool had = im.dict.HasPeer(im.slots, *s, peer);
    im.slots.Append(*s, r);
    if (!had) im.dict.PrefixGained(peer);
  } else {
    detail::PathRec& old = im.slots.At(*s, i);
    if (changes && im.dict.SameAttrs(old, r)) {
      changes->unchanged++;
      changes = nullptr;
    }
    old = r;
  }
  if (changes) changes->list.push_back({detail::PrefixOf(k, len), false, path});
}

// A prefix's canonical key, made before a lock is taken.
void SetKey(const IPPrefix& p, detail::FamilyKey* key) {
  key->len = -1;
  WithKey(p, [key](const auto& k, int l) {
    key->len = l;
    key->v4 = sizeof(k) == 4;
    if constexpr (sizeof(k) == 4) {
      key->k4 = k;
    } else {
      key->k16 = k;
    }
  });
}
detail::FamilyKey KeyOf(const IPPrefix& p) {
  detail::FamilyKey key;
  SetKey(p, &key);
  return key;
}

}  // namespace

void Table::Upsert(const IPPrefix& prefix, const Path& path) {
  // Neither the key nor the texts' records (the caller's, immutable) need
  // the lock: the key is made and the records fetched first, so that their
  // misses overlap the lock's acquisition instead of following it.
  __builtin_prefetch(path.ASPath.raw());
  __builtin_prefetch(path.Communities.raw());
  __builtin_prefetch(path.LargeCommunities.raw());
  const detail::FamilyKey key = KeyOf(prefix);
  Changes changes;
  Changes* c = s_->sink ? &changes : nullptr;
  {
    WriterLock lock(s_->mu);
    Trie::Impl& im = s_->Contents();
    key.With([&](const auto& k, int len) { UpsertKey(im, k, len, path, c); });
    s_->Touch();
  }
  if (c) changes.Report(*s_->sink);
}

void Table::UpsertBatch(std::span<const PathUpsert> batch) {
  if (batch.empty()) return;
  Changes changes;
  Changes* c = s_->sink ? &changes : nullptr;
  if (c) changes.list.reserve(batch.size());
  {
    WriterLock lock(s_->mu);
    Trie::Impl& im = s_->Contents();
    // The items' interned texts are fetched when their probes start, and
    // their entries when the probes reach them.
    detail::InsertEach(
        im.v4, im.v6, batch.size(),
        [&](size_t j, detail::FamilyKey* key) {
          const Path& p = batch[j].P;
          __builtin_prefetch(p.ASPath.raw());
          __builtin_prefetch(p.Communities.raw());
          __builtin_prefetch(p.LargeCommunities.raw());
          SetKey(batch[j].Prefix, key);
        },
        [&](uint32_t id) { im.slots.Prefetch(id); },
        [&](size_t i, const detail::FamilyKey& key) {
          key.With([&](const auto& k, int len) { UpsertKey(im, k, len, batch[i].P, c); });
        });
    s_->Touch();
  }
  if (c) changes.Report(*s_->sink);
}

bool Table::Remove(const IPPrefix& prefix, const IPAddr& peer, uint32_t path_id) {
  const bool removed = removeLocked(prefix, peer, path_id);
  if (removed && s_->sink) {
    PathChange gone{prefix, true, {}};
    gone.P.Peer = peer;
    gone.P.PathID = path_id;
    s_->sink->Changed({&gone, 1});
  }
  return removed;
}

bool Table::removeLocked(const IPPrefix& prefix, const IPAddr& peer, uint32_t path_id) {
  bool removed = false;
  const detail::FamilyKey key = KeyOf(prefix);
  WriterLock lock(s_->mu);
  Trie::Impl& im = s_->Contents();
  const uint32_t peer_id = im.dict.FindAddr(peer);
  if (peer_id == PathDict::kNone) return false;
  key.With([&](const auto& k, int len) {
    Slot* s = im.Find(k, len);
    if (s == nullptr) return;
    const uint32_t i = im.dict.FindPath(im.slots, *s, peer_id, path_id);
    if (i == PathDict::kNone) return;
    im.slots.Erase(*s, i);
    if (im.slots.Count(*s) == 0) {
      im.EraseEmpty(k, len);
      im.dict.PrefixLost(peer_id);
    } else if (!im.dict.HasPeer(im.slots, *s, peer_id)) {
      im.dict.PrefixLost(peer_id);
    }
    removed = true;
  });
  if (removed) s_->Touch();
  return removed;
}

void Table::Replace(Trie&& contents) {
  Trie incoming(std::move(contents));
  // A moved-from trie installs as an empty one. The builder's writes keep
  // no counts; they are made here, before the lock.
  incoming.impl().RecountPeers();
  {
    WriterLock lock(s_->mu);
    std::swap(s_->t, incoming);
    s_->contents++;
    s_->Touch();
    s_->stale.store(false, std::memory_order_relaxed);
    s_->eor.store(true, std::memory_order_relaxed);
  }
  // `incoming` now holds the old contents; they are freed here, after the
  // lock is released, so readers do not wait for a large table to be torn down.
  if (s_->sink) reportReplaced(incoming, *s_->sink);
}

namespace {

// The matched prefix of a host key at mlen bits.
template <class K>
IPPrefix MatchedOf(K k, int mlen) {
  detail::MaskKey(k, mlen);
  return detail::PrefixOf(k, mlen);
}

}  // namespace

std::optional<PathList> Table::Get(const IPPrefix& prefix) const {
  std::optional<PathList> out;
  ReaderLock lock(s_->mu);
  const Trie::Impl& im = *s_->t.impl_;
  WithKey(prefix, [&](const auto& k, int len) {
    uint32_t id;
    if (im.Of(k).FindValue(k, len, &id)) {
      im.slots.Prefetch(id);
      im.dict.DecodeEntry(im.slots, im.slots[id], &out.emplace());
    }
  });
  return out;
}

std::optional<LookupResult> Table::Lookup(const IPAddr& addr) const {
  std::optional<LookupResult> out;
  // The host prefix of the address (zone dropped) needs no masking: take
  // the key straight from its bytes.
  auto match = [&](const Trie::Impl& im, const auto& trie, const auto& k) {
    int mlen = 0;
    uint32_t id;
    if (!trie.Match(k, &id, &mlen)) return;
    im.slots.Prefetch(id);
    LookupResult& r = out.emplace();
    im.dict.DecodeEntry(im.slots, im.slots[id], &r.Paths);
    r.Matched = MatchedOf(k, mlen);
  };
  if (addr.Is4()) {
    detail::Key4 k;
    std::memcpy(k.data(), addr.As16().data() + 12, 4);
    ReaderLock lock(s_->mu);
    match(s_->Read(), s_->Read().v4, k);
  } else if (addr.Is6()) {
    const detail::Key16 k = addr.As16();
    ReaderLock lock(s_->mu);
    match(s_->Read(), s_->Read().v6, k);
  }
  return out;
}

void Table::LookupEach(const Table* const* tables, size_t n, const IPAddr& addr,
                       Answer* const* out) {
  constexpr size_t kBatch = 16;
  // The read locks of one batch, held together and released on every exit.
  struct Locks {
    const Table* held[kBatch];
    size_t n = 0;
    ~Locks() VIZO_NO_THREAD_SAFETY_ANALYSIS {
      while (n > 0) held[--n]->s_->mu.unlock_shared();
    }
  };
  // The tries' misses overlap within MatchEach, and each matched entry's
  // with the matches after it. The analysis cannot follow a set of locks
  // taken in a loop: every table's is held (by `locks`) from the loop on.
  auto batch = [&](const auto& k, auto trie_of, const Table* const* tb, size_t m,
                   Answer* const* res) VIZO_NO_THREAD_SAFETY_ANALYSIS {
    using TrieT = std::remove_cvref_t<decltype(trie_of(*tb[0]->s_->t.impl_))>;
    const Trie::Impl* ims[kBatch];
    const TrieT* tries[kBatch];
    // Address order, distinct. The callers' lists are mostly in one order
    // or the other already (tables are made in registration order), which
    // a pass finds; any other is sorted.
    const Table* order[kBatch];
    size_t cnt = 0;
    bool up = true, down = true;
    for (size_t i = 0; i < m; i++) {
      const Table* t = tb[i];
      if (t == nullptr) continue;
      if (cnt > 0) {
        up = up && order[cnt - 1] <= t;
        down = down && order[cnt - 1] >= t;
      }
      order[cnt++] = t;
    }
    if (!up) {
      if (down) {
        std::reverse(order, order + cnt);
      } else {
        std::sort(order, order + cnt);
      }
    }
    const size_t distinct = static_cast<size_t>(std::unique(order, order + cnt) - order);
    Locks locks;
    while (locks.n < distinct) {
      order[locks.n]->s_->mu.lock_shared();
      locks.held[locks.n] = order[locks.n];
      locks.n++;
    }
    for (size_t i = 0; i < m; i++) {
      ims[i] = tb[i] == nullptr ? nullptr : tb[i]->s_->t.impl_.get();
      tries[i] = ims[i] == nullptr ? nullptr : &trie_of(*ims[i]);
    }
    uint32_t ids[kBatch];
    int mlen[kBatch];
    bool hit[kBatch] = {};
    TrieT::MatchEach(tries, m, k, [&](size_t i, uint32_t id, int len) {
      hit[i] = true;
      ids[i] = id;
      mlen[i] = len;
      ims[i]->slots.Prefetch(id);
    });
    // Every table matches the same key, so the matched prefix depends on
    // the length alone: tables that agree share its making.
    int last_len = -1;
    IPPrefix last;
    for (size_t i = 0; i < m; i++) {
      if (!hit[i]) continue;
      Answer& r = *res[i];
      ims[i]->dict.DecodeEntry(ims[i]->slots, ims[i]->slots[ids[i]], &r.Paths);
      if (mlen[i] != last_len) {
        last_len = mlen[i];
        last = MatchedOf(k, last_len);
      }
      r.Matched = last;
      r.Found = true;
    }
  };
  for (size_t base = 0; base < n; base += kBatch) {
    const size_t m = std::min(kBatch, n - base);
    if (addr.Is4()) {
      detail::Key4 k;
      std::memcpy(k.data(), addr.As16().data() + 12, 4);
      batch(
          k, [](const Trie::Impl& im) -> const auto& { return im.v4; }, tables + base, m,
          out + base);
    } else if (addr.Is6()) {
      batch(
          addr.As16(), [](const Trie::Impl& im) -> const auto& { return im.v6; }, tables + base, m,
          out + base);
    }
  }
}

SubnetsPage Table::Subnets(const IPPrefix& range, const IPPrefix& cursor, int limit) const {
  SubnetsPage page;
  if (!range.IsValid()) return page;
  const IPPrefix r = range.Masked();
  ReaderLock lock(s_->mu);
  const Trie::Impl& im = *s_->t.impl_;
  WithKey(r, [&](const auto& rk, int rl) {
    using K = std::decay_t<decltype(rk)>;
    const auto& trie = im.Of(rk);
    K fk{};
    int fl = 0;
    const K* from = nullptr;
    if (cursor.IsValid()) {
      // A page opens at its cursor, which must be a stored prefix of the
      // range; any other cursor (gone, outside, not canonical) ends the
      // listing with an empty page.
      if (!r.Covers(cursor) || !(cursor.Masked() == cursor)) return;
      bool stored = false;
      WithKey(cursor, [&](const auto& ck, int cl) {
        if constexpr (std::is_same_v<std::decay_t<decltype(ck)>, K>) {
          stored = trie.Find(ck, cl) != nullptr;
          fk = ck;
          fl = cl;
        }
      });
      if (!stored) return;
      from = &fk;
    }
    if (limit > 0) page.Rows.reserve(std::min(limit, 4096));
    // The walk reads only the trie; the entries of neighbouring prefixes lie
    // anywhere in the slot store. So the page's ids are gathered first and
    // the entries decoded after, each fetched well ahead of its use, which
    // overlaps their cache misses instead of paying them one by one.
    std::vector<uint32_t> ids;
    if (limit > 0) ids.reserve(std::min(limit, 4096));
    trie.Walk(&rk, rl, from, fl, [&](const K& key, int len, uint32_t id) {
      if (limit >= 0 && page.Rows.size() == static_cast<size_t>(limit)) {
        page.Next = detail::PrefixOf(key, len);
        page.More = true;
        return false;
      }
      page.Rows.emplace_back().Prefix = detail::PrefixOf(key, len);
      ids.push_back(id);
      return true;
    });
    constexpr size_t kAhead = 12;  // slots in flight; extra paths half as far ahead
    const size_t n = ids.size();
    for (size_t i = 0; i < std::min(n, kAhead); i++) im.slots.Prefetch(ids[i]);
    for (size_t i = 0; i < n; i++) {
      if (i + kAhead < n) im.slots.Prefetch(ids[i + kAhead]);
      if (i + kAhead / 2 < n) im.slots.PrefetchMore(ids[i + kAhead / 2]);
      im.dict.DecodeEntry(im.slots, im.slots[ids[i]], &page.Rows[i].Paths);
    }
  });
  return page;
}

int64_t Table::Sweep(const IPAddr& peer, uint64_t gen) {
  std::vector<PathChange> gone;
  const int64_t removed = sweepLocked(peer, gen, s_->sink ? &gone : nullptr);
  if (!gone.empty()) s_->sink->Changed(gone);
  return removed;
}

int64_t Table::sweepLocked(const IPAddr& peer, uint64_t gen, std::vector<PathChange>* gone) {
  int64_t removed = 0;
  WriterLock lock(s_->mu);
  Trie::Impl& im = s_->Contents();
  const uint32_t peer_id = im.dict.FindAddr(peer);
  std::vector<bool> drop;
  if (peer_id == PathDict::kNone || !im.dict.HeadsBelow(peer_id, gen, &drop)) return 0;
  // With a sink, the paths that go are listed first: only the tries know
  // their prefixes.
  if (gone) {
    auto list = [&](auto& trie) {
      using K = typename std::decay_t<decltype(trie)>::Key;
      trie.ForEach([&](const K& key, int len, uint32_t& id) {
        const Slot& s = im.slots[id];
        const uint32_t n = im.slots.Count(s);
        for (uint32_t i = 0; i < n; i++) {
          const detail::PathRec& r = im.slots.At(s, i);
          if (!PathDict::Dropped(r, drop)) continue;
          PathChange& c = gone->emplace_back();
          c.Prefix = detail::PrefixOf(key, len);
          c.Withdrawn = true;
          c.P.Peer = peer;
          c.P.PathID = r.path_id;
        }
      });
    };
    list(im.v4);
    list(im.v6);
  }
  // Entries in id order, which reads the slot store in sequence (the order
  // of removal is not observable). Dropped slots hold no paths and are
  // left alone.
  std::vector<bool> emptied(im.slots.Capacity());
  bool any_emptied = false;
  im.slots.EachSlot([&](uint32_t id, Slot& s) {
    if (im.slots.Count(s) == 0) return;
    const uint32_t gone = im.slots.RemoveHeads(s, drop);
    if (gone == 0) return;
    removed += gone;
    if (im.slots.Count(s) == 0) {
      emptied[id] = any_emptied = true;
      im.dict.PrefixLost(peer_id);
    } else if (!im.dict.HasPeer(im.slots, s, peer_id)) {
      // Paths of the peer's current session may share the entry.
      im.dict.PrefixLost(peer_id);
    }
  });
  im.dict.ForgetHeads(drop);
  // The prefixes of the emptied entries, found by a pass over the tries in
  // storage order; the tries must not change under that pass, so they are
  // erased afterwards.
  auto erase = [&](auto& trie) {
    using K = typename std::decay_t<decltype(trie)>::Key;
    std::vector<std::pair<K, uint8_t>> keys;
    trie.ForEach([&](const K& key, int len, uint32_t& id) {
      if (emptied[id]) keys.emplace_back(key, static_cast<uint8_t>(len));
    });
    for (const auto& [key, len] : keys) im.EraseEmpty(key, len);
  };
  if (any_emptied) {
    erase(im.v4);
    erase(im.v6);
  }
  if (removed > 0) s_->Touch();
  if (any_emptied && im.v4.size() == 0 && im.v6.size() == 0) {
    // A router's whole table goes at the end of its connection and comes
    // back with its next dump. Refilled as they are, the contents would keep
    // all the old dump grew (the path dictionary's hash tables and vectors,
    // the arena's free lists of the old dump's sizes) beside what the new
    // one needs. Fresh contents lay the dump out anew, in the regions the
    // old ones held: nothing new is mapped and nothing waits resident in the
    // region pool. Torn down under the lock, which an empty table's contents
    // make short: their arrays all go with the arena.
    std::vector<void*> regions;
    s_->t.impl_->arena.HandRegionsTo(&regions);
    s_->t.impl_.reset();
    s_->t.impl_ = std::make_unique<Trie::Impl>(std::move(regions));
    s_->contents++;
  }
  return removed;
}

void Table::Settle() {
  MutexLock one(s_->settling);
  {
    ReaderLock lock(s_->mu);
    const Trie::Impl& im = *s_->t.impl_;
    if (im.v4.StaleChunks() == 0 && im.v6.StaleChunks() == 0) return;
  }
  std::vector<uint64_t> stale4, stale6;
  uint64_t contents;
  {
    WriterLock lock(s_->mu);
    s_->t.impl().v4.TakeStale(&stale4);
    s_->t.impl().v6.TakeStale(&stale6);
    contents = s_->contents;
  }
  // Chunks are built under the read lock, which lets readers in but holds
  // writers back, and installed under the write lock: a step of this many
  // keeps either under about 50 microseconds. A chunk whose /16 changed in
  // between is dropped at installation (it is stale again, for the next
  // Settle); a Replace in between ends this one (its contents are new).
  auto settle = [&](const std::vector<uint64_t>& stale, auto trie_of, size_t step) {
    std::vector<uint16_t> todo;
    for (unsigned w = 0; w < stale.size(); w++) {
      for (uint64_t b = stale[w]; b != 0; b &= b - 1) {
        todo.push_back(static_cast<uint16_t>(w * 64 + std::countr_zero(b)));
      }
    }
    detail::ChunkBuf buf;
    // On pages from the start, as the trie's own scratch: on the heap, the
    // largest step would stay as the heap's high-water mark.
    buf.reserve(detail::PageAllocator<uint64_t>::kMin / sizeof(uint64_t));
    std::vector<std::pair<uint16_t, size_t>> built;  // (/16, offset in buf)
    for (size_t i = 0; i < todo.size();) {
      buf.clear();
      built.clear();
      {
        ReaderLock lock(s_->mu);
        if (s_->contents != contents) return false;
        const auto& trie = trie_of(*s_->t.impl_);
        for (; i < todo.size() && built.size() < step; i++) {
          const size_t at = buf.size();
          if (trie.BuildChunk(todo[i], &buf)) built.emplace_back(todo[i], at);
        }
      }
      WriterLock lock(s_->mu);
      if (s_->contents != contents) return false;
      auto& trie =
          const_cast<std::remove_cvref_t<decltype(trie_of(*s_->t.impl_))>&>(trie_of(s_->t.impl()));
      for (size_t j = 0; j < built.size(); j++) {
        const size_t end = j + 1 < built.size() ? built[j + 1].second : buf.size();
        trie.PublishChunk(built[j].first, buf.data() + built[j].second, end - built[j].second);
      }
    }
    return true;
  };
  // An IPv6 /16 holds a block of chunks for all its prefixes, a few
  // thousand on a full table, so its steps are shorter.
  if (!settle(
          stale4, [](const Trie::Impl& im) -> const auto& { return im.v4; }, 32))
    return;
  settle(
      stale6, [](const Trie::Impl& im) -> const auto& { return im.v6; }, 1);
}

size_t Table::RegionBytes() const {
  ReaderLock lock(s_->mu);
  return s_->Read().arena.bytes();
}

void Table::SetChangeSink(std::shared_ptr<ChangeSink> sink) {
  s_->sink = std::move(sink);
}

void Table::PeerPrefixes(std::span<const IPAddr> peers, int64_t* out) const {
  ReaderLock lock(s_->mu);
  const Trie::Impl& im = s_->Read();
  for (size_t i = 0; i < peers.size(); i++) {
    const uint32_t id = im.dict.FindAddr(peers[i]);
    out[i] = id == PathDict::kNone ? 0 : im.dict.PrefixesOf(id);
  }
}

int64_t Table::Size() const {
  ReaderLock lock(s_->mu);
  return static_cast<int64_t>(s_->t.Count4() + s_->t.Count6());
}

Timestamp Table::Updated() const {
  const int64_t ns = s_->updated.load(std::memory_order_relaxed);
  return ns == INT64_MIN ? Timestamp() : Timestamp::FromUnixNanos(ns);
}

bool Table::Stale() const {
  return s_->stale.load(std::memory_order_relaxed);
}

void Table::SetStale(bool v) {
  WriterLock lock(s_->mu);
  s_->stale.store(v, std::memory_order_relaxed);
}

bool Table::EOR() const {
  return s_->eor.load(std::memory_order_relaxed);
}

void Table::SetEOR(bool v) {
  WriterLock lock(s_->mu);
  s_->eor.store(v, std::memory_order_relaxed);
}

std::shared_ptr<Table> NewTable() {
  return std::make_shared<Table>();
}

}  // namespace vizo::rib

namespace vizo::rib {

uint32_t ScanEntry::Count() const {
  return im_.slots.Count(slot_);
}

ScanEntry::Fields ScanEntry::At(uint32_t i) const {
  const detail::PathRec& r = im_.slots.At(slot_, i);
  return Fields{detail::TextTable::ByID(r.as_path),
                detail::TextTable::ByID(r.communities),
                detail::TextTable::ByID(r.large_communities),
                r.as_path,
                r.communities,
                r.large_communities};
}

void ScanEntry::Decode(uint32_t i, Path* out) const {
  im_.dict.DecodeInto(im_.slots.At(slot_, i), out);
}

void ScanEntry::DecodeAll(PathList* out) const {
  im_.dict.DecodeEntry(im_.slots, slot_, out);
}

IPPrefix Table::Scan(const IPPrefix& range, const IPPrefix& from, size_t budget,
                     const std::function<bool(const IPPrefix&, const ScanEntry&)>& visit,
                     std::span<const uint8_t> only) const {
  IPPrefix resume;
  if (!range.IsValid() || budget == 0) return range.IsValid() ? from : resume;
  const IPPrefix r = range.Masked();
  ReaderLock lock(s_->mu);
  const Trie::Impl& im = *s_->t.impl_;
  WithKey(r, [&](const auto& rk, int rl) {
    using K = std::decay_t<decltype(rk)>;
    const auto& trie = im.Of(rk);
    K fk{};
    int fl = 0;
    const K* fp = nullptr;
    if (from.IsValid()) {
      bool same = false;
      WithKey(from, [&](const auto& ck, int cl) {
        if constexpr (std::is_same_v<std::decay_t<decltype(ck)>, K>) {
          fk = ck;
          fl = cl;
          same = true;
        }
      });
      if (!same) return;  // a bound of the other family: nothing of this range follows it
      fp = &fk;
    }
    // As in Subnets: the step's ids first, then the entries, each fetched
    // ahead of its use.
    struct Item {
      K key;
      int len;
      uint32_t id;
    };
    std::vector<Item> items;
    items.reserve(std::min<size_t>(budget, 4096));
    size_t walked = 0;
    trie.Walk(&rk, rl, fp, fl, [&](const K& key, int len, uint32_t id) {
      if (walked == budget) {
        resume = detail::PrefixOf(key, len);
        return false;
      }
      walked++;
      if (id >= only.size() || only[id] != 0) {
        // The entries lie in arrival order, not walk order: asking for each
        // as the walk finds it overlaps their misses with the walk's own.
        im.slots.Prefetch(id);
        items.push_back({key, len, id});
      }
      return true;
    });
    constexpr size_t kAhead = 12;
    const size_t n = items.size();
    for (size_t i = 0; i < std::min(n, kAhead); i++) im.slots.Prefetch(items[i].id);
    for (size_t i = 0; i < n; i++) {
      if (i + kAhead < n) im.slots.Prefetch(items[i + kAhead].id);
      if (i + kAhead / 2 < n) im.slots.PrefetchMore(items[i + kAhead / 2].id);
      const IPPrefix p = detail::PrefixOf(items[i].key, items[i].len);
      if (!visit(p, ScanEntry(im, im.slots[items[i].id], items[i].id))) {
        resume = p;
        return;
      }
    }
  });
  return resume;
}

std::optional<uint32_t> Table::ScanStorage(
    uint32_t from, size_t budget, const std::function<bool(const ScanEntry&)>& visit) const {
  ReaderLock lock(s_->mu);
  const Trie::Impl& im = *s_->t.impl_;
  const uint32_t cap = im.slots.Capacity();
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(cap, uint64_t{from} + budget));
  for (uint32_t id = from; id < end; id++) {
    const Slot& s = im.slots[id];
    if (im.slots.Count(s) != 0 && !visit(ScanEntry(im, s, id))) return id;  // free places: empty
  }
  if (end >= cap) return std::nullopt;
  return end;
}

}  // namespace vizo::rib
