#include "history/journal.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstring>
#include <deque>
#include <memory>
#include <queue>
#include <unordered_map>

#include "rib/text_table.h"

namespace vizo::history {

std::string_view KindName(Kind k) {
  return k == Kind::kWithdraw ? "withdraw" : "announce";
}

namespace {

using rib::detail::TextTable;

constexpr uint32_t kFlag = 0x8000'0000u;  // text ids stay below 2^31
constexpr uint32_t kMaxAddrs = 1u << 24;
constexpr uint32_t kMaxOrigins = 255;
constexpr int64_t kMaxRing = UINT32_MAX;

// One event in the ring. Its sequence number is its place in the ring.
struct Stored {
  int64_t time;
  uint32_t chain;        // index into chains
  uint32_t back;         // sequence distance to the chain's previous event; 0 none
  uint32_t peer_origin;  // address id in the low 24 bits, origin id in the high 8
  uint32_t path_id;
  uint32_t next_hop;     // address id
  uint32_t as_path;      // text id; kFlag: a withdraw
  uint32_t communities;  // text id; kFlag: best
  uint32_t large_communities;
  uint32_t local_pref;
  uint32_t med;
};
static_assert(sizeof(Stored) == 48);

// The events, oldest first, in blocks of kBlock: appending costs an
// allocation once per block instead of once every few events, and the block
// the oldest events leave is kept for the next one, so that a full ring
// turning over allocates nothing.
class Ring {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Stored& front() const { return blocks_.front()[head_]; }
  const Stored& operator[](size_t i) const {
    const size_t at = head_ + i;
    return blocks_[at / kBlock][at % kBlock];
  }
  Stored& emplace_back() {
    const size_t at = head_ + size_;
    if (at == blocks_.size() * kBlock) {
      blocks_.push_back(spare_ ? std::move(spare_)
                               : std::make_unique_for_overwrite<Stored[]>(kBlock));
    }
    size_++;
    return blocks_[at / kBlock][at % kBlock];
  }
  void pop_front() {
    size_--;
    if (++head_ == kBlock) {
      spare_ = std::move(blocks_.front());
      blocks_.pop_front();
      head_ = 0;
    }
  }
  size_t bytes() const { return (blocks_.size() + (spare_ ? 1 : 0)) * kBlock * sizeof(Stored); }

 private:
  static constexpr size_t kBlock = 4096;
  std::deque<std::unique_ptr<Stored[]>> blocks_;
  std::unique_ptr<Stored[]> spare_;
  size_t head_ = 0;  // of the oldest event in the first block
  size_t size_ = 0;
};

// What a chain is looked up by.
struct ChainKey {
  uint32_t table;
  IPPrefix prefix;
};
// Cheap on purpose: every event looks its chain up, and the flat set
// mixes the bits again.
size_t HashOf(uint32_t table, const IPPrefix& p) {
  uint64_t w[2];
  const IPAddr a = p.Addr();
  std::memcpy(w, a.As16().data(), sizeof w);
  return (w[0] * 0x9E3779B97F4A7C15ull) ^ (w[1] * 0xC2B2AE3D27D4EB4Full) ^
         (uint64_t{static_cast<uint32_t>(p.Bits())} << 32 | table);
}

struct Chain {
  IPPrefix prefix;
  uint64_t newest = 0;  // seq of its newest event
  uint32_t table = 0;
  uint32_t count = 0;  // its events still held
  uint32_t slot = 0;   // its place in its bucket, or kUnfiled | its place in unfiled
};
constexpr uint32_t kUnfiled = 0x8000'0000u;

// The index holds chain ids only and finds them by (table, prefix) through
// the chains' own records: 4 bytes a chain instead of a copy of the key,
// small enough to stay in cache while a table dump makes a chain per path.
struct ChainIDHash {
  using is_transparent = void;
  const std::vector<Chain>* chains;
  size_t operator()(uint32_t id) const noexcept {
    const Chain& c = (*chains)[id];
    return HashOf(c.table, c.prefix);
  }
  size_t operator()(const ChainKey& k) const noexcept { return HashOf(k.table, k.prefix); }
};
struct ChainIDEq {
  using is_transparent = void;
  const std::vector<Chain>* chains;
  bool operator()(uint32_t a, uint32_t b) const noexcept {
    const Chain& x = (*chains)[a];
    const Chain& y = (*chains)[b];
    return x.table == y.table && x.prefix == y.prefix;
  }
  bool operator()(const ChainKey& k, uint32_t id) const noexcept {
    const Chain& c = (*chains)[id];
    return c.table == k.table && c.prefix == k.prefix;
  }
  bool operator()(uint32_t id, const ChainKey& k) const noexcept { return (*this)(k, id); }
};

// Chains are also filed by table and the high bits of their address (the
// /16 of an IPv4 prefix, the /32 of an IPv6 one; a shorter prefix under its
// first one), so that a prefix's more-specifics are found by looking at the
// few buckets its range spans. A bucket's key: table << 33 | IPv6 << 32 | bits.
constexpr int kBucketBits4 = 16, kBucketBits6 = 32;
uint64_t BucketKey(uint32_t table, bool v6, uint32_t high) {
  return uint64_t{table} << 33 | uint64_t{v6} << 32 | high;
}
// The high bits of a prefix's address, as its bucket files them.
uint32_t HighBits(const IPPrefix& p) {
  const IPAddr a = p.Addr();
  const auto& b = a.As16();
  if (a.Is4()) return uint32_t{b[12]} << 8 | b[13];
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}
uint64_t BucketOf(uint32_t table, const IPPrefix& p) {
  return BucketKey(table, !p.Addr().Is4(), HighBits(p));
}

}  // namespace

struct Journal::State {
  mutable Mutex mu;
  Ring ring VIZO_GUARDED_BY(mu);
  uint64_t first_seq VIZO_GUARDED_BY(mu) = 1;
  int64_t last_time VIZO_GUARDED_BY(mu) = INT64_MIN;
  std::vector<Chain> chains VIZO_GUARDED_BY(mu);
  std::vector<uint32_t> free_chains VIZO_GUARDED_BY(mu);
  boost::unordered_flat_set<uint32_t, ChainIDHash, ChainIDEq> index VIZO_GUARDED_BY(mu){
      0, ChainIDHash{&chains}, ChainIDEq{&chains}};
  std::vector<rib::Key> tables VIZO_GUARDED_BY(mu);
  std::unordered_map<rib::Key, uint32_t, rib::KeyHash> table_ids VIZO_GUARDED_BY(mu);
  std::vector<IPAddr> addrs VIZO_GUARDED_BY(mu){IPAddr()};  // 0: no address
  boost::unordered_flat_map<IPAddr, uint32_t, std::hash<IPAddr>> addr_ids VIZO_GUARDED_BY(mu);
  std::vector<rib::IStr> origins VIZO_GUARDED_BY(mu){rib::IStr()};  // 0: empty
  int64_t recorded VIZO_GUARDED_BY(mu) = 0;
  int64_t unchanged VIZO_GUARDED_BY(mu) = 0;
  // Chain ids by BucketOf; a bucket goes with its last chain. Only a
  // longer question reads them, so new chains wait in `unfiled` and the
  // next such question files them: the writer's path stays one push.
  boost::unordered_flat_map<uint64_t, std::vector<uint32_t>> buckets VIZO_GUARDED_BY(mu);
  std::vector<uint32_t> unfiled VIZO_GUARDED_BY(mu);

  // The event of sequence `seq`, which the ring still holds.
  const Stored& At(uint64_t seq) const VIZO_REQUIRES(mu) { return ring[seq - first_seq]; }
  // The previous event of `seq`'s chain, or 0 when the ring no longer holds it.
  uint64_t Step(uint64_t seq) const VIZO_REQUIRES(mu) {
    const uint32_t back = At(seq).back;
    if (back == 0 || seq - back < first_seq) return 0;
    return seq - back;
  }

  // Runs of events come from one peer with few next hops: the last two
  // answers are kept in front of the map.
  IPAddr last_addr[2] VIZO_GUARDED_BY(mu);
  uint32_t last_id[2] VIZO_GUARDED_BY(mu) = {0, 0};
  uint32_t AddrID(const IPAddr& a, int which) VIZO_REQUIRES(mu) {
    if (last_id[which] != 0 && last_addr[which] == a) return last_id[which];
    const uint32_t id = LearnAddr(a);
    last_addr[which] = a;
    last_id[which] = id;
    return id;
  }
  uint32_t LearnAddr(const IPAddr& a) VIZO_REQUIRES(mu) {
    if (!a.IsValid()) return 0;
    auto it = addr_ids.find(a);
    if (it != addr_ids.end()) return it->second;
    if (addrs.size() >= kMaxAddrs) return 0;
    const auto id = static_cast<uint32_t>(addrs.size());
    addrs.push_back(a);
    addr_ids.emplace(a, id);
    return id;
  }
  uint32_t OriginID(rib::IStr o) VIZO_REQUIRES(mu) {
    for (size_t i = 0; i < origins.size(); i++) {
      if (origins[i] == o) return static_cast<uint32_t>(i);
    }
    if (origins.size() > kMaxOrigins - 1) return 0;
    origins.push_back(o);
    return static_cast<uint32_t>(origins.size() - 1);
  }
  // The chain of (table, p), made when missing. The next free record is
  // filled in first and offered to the index, so that one probe both finds
  // an existing chain and files a new one.
  uint32_t ChainOf(uint32_t table, const IPPrefix& p) VIZO_REQUIRES(mu) {
    // Trying a record that would make the vector grow would grow it for
    // good, also for a chain that exists.
    if (free_chains.empty() && chains.size() == chains.capacity()) {
      if (auto it = index.find(ChainKey{table, p}); it != index.end()) return *it;
    }
    uint32_t id;
    if (!free_chains.empty()) {
      id = free_chains.back();
    } else {
      id = static_cast<uint32_t>(chains.size());
      chains.emplace_back();
    }
    Chain& c = chains[id];
    c.prefix = p;
    c.table = table;
    auto [it, inserted] = index.insert(id);
    if (!inserted) {
      if (id + 1 == chains.size() && free_chains.empty()) chains.pop_back();
      return *it;
    }
    if (!free_chains.empty()) free_chains.pop_back();
    c.newest = 0;
    c.count = 0;
    c.slot = kUnfiled | static_cast<uint32_t>(unfiled.size());
    unfiled.push_back(id);
    return id;
  }
  // Puts the chains made since the last call into their buckets.
  void FileChains() VIZO_REQUIRES(mu) {
    for (uint32_t id : unfiled) {
      std::vector<uint32_t>& bucket = buckets[BucketOf(chains[id].table, chains[id].prefix)];
      chains[id].slot = static_cast<uint32_t>(bucket.size());
      bucket.push_back(id);
    }
    // A load can leave millions waiting; their room is not kept for the next.
    unfiled.clear();
    unfiled.shrink_to_fit();
  }
  void PopOldest() VIZO_REQUIRES(mu) {
    Chain& c = chains[ring.front().chain];
    if (--c.count == 0) {
      index.erase(index.find(ChainKey{c.table, c.prefix}));
      if (c.slot & kUnfiled) {
        const uint32_t at = c.slot & ~kUnfiled;
        chains[unfiled.back()].slot = c.slot;
        unfiled[at] = unfiled.back();
        unfiled.pop_back();
      } else {
        auto b = buckets.find(BucketOf(c.table, c.prefix));
        std::vector<uint32_t>& bucket = b->second;
        chains[bucket.back()].slot = c.slot;
        bucket[c.slot] = bucket.back();
        bucket.pop_back();
        if (bucket.empty()) buckets.erase(b);
      }
      free_chains.push_back(ring.front().chain);
    }
    ring.pop_front();
    first_seq++;
  }
  void ExpireBefore(int64_t cutoff) VIZO_REQUIRES(mu) {
    while (!ring.empty() && ring.front().time < cutoff) PopOldest();
  }
  Event Decode(uint64_t seq, const Stored& s) const VIZO_REQUIRES(mu) {
    Event e;
    e.seq = seq;
    e.time = Timestamp::FromUnixNanos(s.time);
    const Chain& c = chains[s.chain];
    e.table = tables[c.table];
    e.prefix = c.prefix;
    e.path.Peer = addrs[s.peer_origin & (kMaxAddrs - 1)];
    e.path.PathID = s.path_id;
    if (s.as_path & kFlag) {
      e.kind = Kind::kWithdraw;
      return e;
    }
    e.path.NextHop = addrs[s.next_hop];
    e.path.ASPath = TextTable::ByID(s.as_path);
    e.path.Communities = TextTable::ByID(s.communities & ~kFlag);
    e.path.LargeCommunities = TextTable::ByID(s.large_communities);
    e.path.LocalPref = s.local_pref;
    e.path.MED = s.med;
    e.path.Origin = origins[s.peer_origin >> 24];
    e.path.Best = (s.communities & kFlag) != 0;
    e.path.Received = e.time;
    return e;
  }
};

Journal::Journal(Options opts)
    : max_events_(std::clamp<int64_t>(opts.max_events, 0, kMaxRing)),
      max_age_(opts.max_age),
      s_(std::make_unique<State>()) {}

Journal::~Journal() = default;

uint32_t Journal::TableID(const rib::Key& key) {
  MutexLock lock(s_->mu);
  auto [it, inserted] = s_->table_ids.try_emplace(key, static_cast<uint32_t>(s_->tables.size()));
  if (inserted) s_->tables.push_back(key);
  return it->second;
}

template <class C, class F>
void Journal::record(std::span<const C> changes, Timestamp now, F&& split) {
  if (!Enabled() || changes.empty()) return;
  State& s = *s_;
  MutexLock lock(s.mu);
  // Times never go back along the ring, so that a time bound cuts a chain
  // in one place even when writers' clocks were read in another order.
  s.last_time = std::max(s.last_time, now.UnixNanos());
  for (const C& c : changes) {
    const auto [table, prefix, withdraw, path] = split(c);
    if (table >= s.tables.size()) continue;
    const uint32_t chain = s.ChainOf(table, prefix);
    const uint64_t seq = s.first_seq + s.ring.size();
    Chain& ch = s.chains[chain];
    Stored& e = s.ring.emplace_back();
    e.time = s.last_time;
    e.chain = chain;
    e.back = ch.count == 0 ? 0 : static_cast<uint32_t>(seq - ch.newest);
    e.path_id = path->PathID;
    const rib::Path& p = *path;
    if (withdraw) {
      e.peer_origin = s.AddrID(p.Peer, 0);
      e.as_path = kFlag;
    } else {
      e.peer_origin = s.AddrID(p.Peer, 0) | s.OriginID(p.Origin) << 24;
      e.next_hop = s.AddrID(p.NextHop, 1);
      e.as_path = TextTable::ID(p.ASPath);
      e.communities = TextTable::ID(p.Communities) | (p.Best ? kFlag : 0);
      e.large_communities = TextTable::ID(p.LargeCommunities);
      e.local_pref = p.LocalPref;
      e.med = p.MED;
    }
    ch.newest = seq;
    ch.count++;
    s.recorded++;
    if (static_cast<int64_t>(s.ring.size()) > max_events_) s.PopOldest();
  }
  if (max_age_.ns > 0) s.ExpireBefore(now.UnixNanos() - max_age_.ns);
  lock.Unlock();
  wakeListeners();
}

void Journal::wakeListeners() const {
  const size_t n = listener_count_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; i++) listeners_[i]();
}

bool Journal::AddListener(std::function<void()> wake) {
  MutexLock lock(s_->mu);
  const size_t n = listener_count_.load(std::memory_order_relaxed);
  if (n == kMaxListeners) return false;
  listeners_[n] = std::move(wake);
  listener_count_.store(n + 1, std::memory_order_release);
  return true;
}

EventRun Journal::Since(uint64_t from, size_t limit) const {
  EventRun run;
  const State& s = *s_;
  MutexLock lock(s.mu);
  run.first_seq = s.first_seq;
  run.next_seq = s.first_seq + s.ring.size();
  uint64_t seq = std::max(from, s.first_seq);
  const size_t n = seq >= run.next_seq ? 0 : std::min<uint64_t>(limit, run.next_seq - seq);
  run.events.reserve(n);
  for (size_t i = 0; i < n; i++, seq++) run.events.push_back(s.Decode(seq, s.At(seq)));
  return run;
}

namespace {
struct Split {
  uint32_t table;
  IPPrefix prefix;
  bool withdraw;
  const rib::Path* path;
};
}  // namespace

void Journal::Record(std::span<const Change> changes, Timestamp now) {
  record(changes, now, [](const Change& c) {
    return Split{c.table, c.prefix, c.kind == Kind::kWithdraw, &c.path};
  });
}

void Journal::Record(uint32_t table, std::span<const rib::PathChange> changes, Timestamp now) {
  record(changes, now, [table](const rib::PathChange& c) {
    return Split{table, c.Prefix, c.Withdrawn, &c.P};
  });
}

void Journal::CountUnchanged(int64_t n) {
  MutexLock lock(s_->mu);
  s_->unchanged += n;
}

void Journal::Expire(Timestamp now) {
  if (max_age_.ns <= 0) return;
  MutexLock lock(s_->mu);
  s_->ExpireBefore(now.UnixNanos() - max_age_.ns);
}

Page Journal::History(const Query& q) const {
  Page page;
  State& s = *s_;
  MutexLock lock(s.mu);
  if (!s.ring.empty()) page.oldest = Timestamp::FromUnixNanos(s.ring.front().time);
  const int64_t since = q.since.IsZero() ? INT64_MIN : q.since.UnixNanos();
  const int64_t until = q.until.IsZero() ? INT64_MAX : q.until.UnixNanos();
  const IPPrefix want = q.prefix.Masked();
  if (!want.IsValid()) return page;

  // The newest wanted event of each chain read; sequences are distinct
  // across chains, so the page is a merge of them by sequence.
  std::priority_queue<uint64_t> heads;
  auto start = [&](uint32_t chain) VIZO_REQUIRES(s.mu) {
    uint64_t seq = s.chains[chain].newest;
    while (seq != 0 && (seq >= q.before || s.At(seq).time > until)) seq = s.Step(seq);
    if (seq != 0 && s.At(seq).time >= since) heads.push(seq);
  };
  if (q.match == Match::kExact) {
    for (uint32_t t : q.tables) {
      auto it = s.index.find(ChainKey{t, want});
      if (it != s.index.end()) start(*it);
    }
  } else {
    // The buckets the range spans, in each table; when they outnumber the
    // buckets there are, every bucket is looked at instead.
    s.FileChains();
    const bool v6 = !want.Addr().Is4();
    const int bucket_bits = v6 ? kBucketBits6 : kBucketBits4;
    const uint32_t high = HighBits(want);
    const int spread = std::max(0, bucket_bits - want.Bits());
    const uint64_t span = uint64_t{1} << spread;  // buckets per table
    std::vector<uint32_t> found;
    auto take = [&](const std::vector<uint32_t>& bucket) VIZO_REQUIRES(s.mu) {
      for (uint32_t id : bucket) {
        if (!want.Covers(s.chains[id].prefix)) continue;
        if (found.size() == kMaxLongerPrefixes) return false;
        found.push_back(id);
      }
      return true;
    };
    bool fits = true;
    if (span * q.tables.size() <= s.buckets.size()) {
      for (uint32_t t : q.tables) {
        for (uint64_t k = 0; k < span && fits; k++) {
          auto b = s.buckets.find(BucketKey(t, v6, static_cast<uint32_t>(high + k)));
          if (b != s.buckets.end()) fits = take(b->second);
        }
      }
    } else {
      std::vector<bool> asked(s.tables.size(), false);
      for (uint32_t t : q.tables) {
        if (t < asked.size()) asked[t] = true;
      }
      for (const auto& [key, bucket] : s.buckets) {
        const uint32_t t = static_cast<uint32_t>(key >> 33);
        const bool family6 = (key >> 32 & 1) != 0;
        const uint32_t h = static_cast<uint32_t>(key);
        if (!asked[t] || family6 != v6 || h - high >= span) continue;
        if (!(fits = take(bucket))) break;
      }
    }
    if (!fits) {
      page.too_wide = true;
      return page;
    }
    for (uint32_t chain : found) start(chain);
  }
  while (!heads.empty()) {
    if (page.events.size() == q.limit) {
      page.more = true;
      page.next_before = page.events.back().seq;
      break;
    }
    const uint64_t seq = heads.top();
    heads.pop();
    page.events.push_back(s.Decode(seq, s.At(seq)));
    const uint64_t prev = s.Step(seq);
    if (prev != 0 && s.At(prev).time >= since) heads.push(prev);
  }
  return page;
}

std::vector<uint32_t> Journal::FindTables(const std::function<bool(const rib::Key&)>& want) const {
  std::vector<uint32_t> out;
  MutexLock lock(s_->mu);
  for (size_t i = 0; i < s_->tables.size(); i++) {
    if (want(s_->tables[i])) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

Stats Journal::Snapshot() const {
  Stats st;
  const State& s = *s_;
  MutexLock lock(s.mu);
  st.events = static_cast<int64_t>(s.ring.size());
  st.first_seq = s.first_seq;
  st.next_seq = s.first_seq + s.ring.size();
  if (!s.ring.empty()) st.oldest = Timestamp::FromUnixNanos(s.ring.front().time);
  st.recorded = s.recorded;
  st.unchanged = s.unchanged;
  st.bytes = static_cast<int64_t>(
      s.ring.bytes() + s.chains.capacity() * sizeof(Chain) +
      s.free_chains.capacity() * sizeof(uint32_t) + s.unfiled.capacity() * sizeof(uint32_t) +
      s.index.bucket_count() * (sizeof(uint32_t) + 1) + s.addrs.capacity() * sizeof(IPAddr) +
      s.buckets.bucket_count() * (sizeof(uint64_t) + sizeof(std::vector<uint32_t>) + 1) +
      s.chains.size() * sizeof(uint32_t) +
      s.addr_ids.bucket_count() * (sizeof(IPAddr) + sizeof(uint32_t) + 1));
  return st;
}

}  // namespace vizo::history
