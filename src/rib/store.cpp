#include "rib/store.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "rib/entries.h"
#include "rib/rwlock.h"

namespace vizo::rib {
namespace {

// The key of a peer list: (afi, peer). Ordering the map by it gives the
// listing order of Peers directly: family, then address (zone after none).
using PeerKey = std::pair<int, IPAddr>;
struct PeerLess {
  bool operator()(const PeerKey& a, const PeerKey& b) const {
    if (a.first != b.first) return a.first < b.first;
    return (a.second <=> b.second) < 0;
  }
};
using PeerMap = std::map<PeerKey, PeerState, PeerLess>;

// Slot of a (rib, afi) pair in a vantage's fan-out index; -1 for a family
// other than 4 and 6, which only the general map holds.
int SlotOf(RibKind rib, int afi) {
  if (afi != 4 && afi != 6) return -1;
  return static_cast<int>(rib) * 2 + (afi == 6 ? 1 : 0);
}

// A BMP vantage's tables for its peer counts, by view * 2 + (afi == 6):
// adj-in-pre, adj-in-post, loc-rib.
using PeerViews = std::array<std::shared_ptr<rib::Table>, 6>;

// Sets PfxRcvd of every record (in AFI order) from the views; takes only
// the tables' locks.
void FillPeerCounts(const PeerViews& views, std::vector<PeerState>* peers) {
  // The records come ordered by family: each family's run is asked of its
  // tables in one locking each.
  std::vector<IPAddr> addrs;
  std::vector<int64_t> counts;
  for (auto from = peers->begin(); from != peers->end();) {
    const int afi = from->AFI;
    auto to = std::find_if(from, peers->end(), [afi](const PeerState& p) { return p.AFI != afi; });
    if (afi == 4 || afi == 6) {
      addrs.clear();
      for (auto it = from; it != to; ++it) addrs.push_back(it->Peer);
      for (auto it = from; it != to; ++it) it->PfxRcvd = 0;
      counts.resize(addrs.size());
      // A peer is counted in the first view that holds any of its paths:
      // its pre-policy table, else its post-policy one when the router
      // sends no pre-policy view, else the Loc-RIB, where only the Loc-RIB
      // instance's paths are.
      for (size_t v = 0; v < 3; v++) {
        const auto& t = views[v * 2 + (afi == 6 ? 1 : 0)];
        if (t == nullptr) continue;
        t->PeerPrefixes(addrs, counts.data());
        size_t i = 0;
        for (auto it = from; it != to; ++it, ++i) {
          if (it->PfxRcvd == 0) it->PfxRcvd = counts[i];
        }
      }
    }
    from = to;
  }
}

}  // namespace

struct Store::State {
  mutable RWLock mu;
  std::unordered_map<Key, std::shared_ptr<rib::Table>, KeyHash> tables VIZO_GUARDED_BY(mu);
  std::function<std::shared_ptr<ChangeSink>(const Key&)> make_sink VIZO_GUARDED_BY(mu);
  std::unordered_map<std::string, VantageMeta> vantages VIZO_GUARDED_BY(mu);
  // Registration order. A deque, whose elements never move: a vantage is
  // never removed nor renamed, so a fan-out reads the names it saw after
  // releasing mu.
  std::deque<std::string> order VIZO_GUARDED_BY(mu);
  std::unordered_map<std::string, PeerMap> peers VIZO_GUARDED_BY(mu);
  std::unordered_map<std::string, size_t> order_index VIZO_GUARDED_BY(mu);
  // For Fanout, per SlotOf: a (table, index in `order`) pair for each
  // vantage that has that table, in table address order (the order
  // LookupEach takes the tables' locks in, kept here so that no fan-out
  // sorts). Tables are never removed from the store, so plain pointers
  // stay valid as long as it lives.
  std::array<std::vector<std::pair<rib::Table*, uint32_t>>, 6> lock_order VIZO_GUARDED_BY(mu);

  void Place(size_t vantage, int slot, rib::Table* t) VIZO_REQUIRES(mu) {
    auto& lo = lock_order[slot];
    const std::pair<rib::Table*, uint32_t> item{t, static_cast<uint32_t>(vantage)};
    lo.insert(std::upper_bound(lo.begin(), lo.end(), item, std::less<>()), item);
  }
};

Store::Store() : s_(std::make_unique<State>()) {}
Store::~Store() = default;

void Store::Register(const std::string& id, const std::string& kind) {
  WriterLock lock(s_->mu);
  if (!s_->vantages.contains(id)) {
    s_->order.push_back(id);
    s_->order_index[id] = s_->order.size() - 1;
    for (RibKind rib : kAllRibKinds) {
      for (int afi : {4, 6}) {
        auto it = s_->tables.find(Key{id, rib, afi});
        if (it != s_->tables.end()) {
          s_->Place(s_->order.size() - 1, SlotOf(rib, afi), it->second.get());
        }
      }
    }
  }
  VantageMeta meta;
  meta.ID = id;
  meta.Kind = kind;
  s_->vantages.insert_or_assign(id, std::move(meta));
  s_->peers.try_emplace(id);
}

bool Store::Has(const std::string& id) const {
  ReaderLock lock(s_->mu);
  return s_->vantages.contains(id);
}

std::shared_ptr<rib::Table> Store::Table(const Key& key) {
  {
    ReaderLock lock(s_->mu);
    auto it = s_->tables.find(key);
    if (it != s_->tables.end()) return it->second;
  }
  WriterLock lock(s_->mu);
  auto [it, added] = s_->tables.try_emplace(key);
  if (added) {
    it->second = NewTable();
    if (s_->make_sink) it->second->SetChangeSink(s_->make_sink(key));
    const int slot = SlotOf(key.Rib, key.AFI);
    auto idx = s_->order_index.find(key.Vantage);
    if (slot >= 0 && idx != s_->order_index.end()) {
      s_->Place(idx->second, slot, it->second.get());
    }
  }
  return it->second;
}

void Store::SetChangeSinks(std::function<std::shared_ptr<ChangeSink>(const Key&)> make) {
  WriterLock lock(s_->mu);
  s_->make_sink = std::move(make);
}

std::shared_ptr<rib::Table> Store::FindTable(const Key& key) const {
  ReaderLock lock(s_->mu);
  auto it = s_->tables.find(key);
  return it == s_->tables.end() ? nullptr : it->second;
}

std::unordered_map<Key, std::shared_ptr<rib::Table>, KeyHash> Store::Tables(
    const std::string& id) const {
  std::unordered_map<Key, std::shared_ptr<rib::Table>, KeyHash> out;
  ReaderLock lock(s_->mu);
  for (const auto& [key, table] : s_->tables) {
    if (key.Vantage == id) out.emplace(key, table);
  }
  return out;
}

std::vector<VantageMeta> Store::Vantages() const {
  std::vector<VantageMeta> out;
  ReaderLock lock(s_->mu);
  out.reserve(s_->order.size());
  for (const std::string& id : s_->order) out.push_back(s_->vantages.at(id));
  return out;
}

void Store::SetSession(const std::string& id, bool up) {
  WriterLock lock(s_->mu);
  auto it = s_->vantages.find(id);
  if (it == s_->vantages.end() || it->second.SessionUp == up) return;
  it->second.SessionUp = up;
  it->second.SessionSince = Timestamp::Now();
}

void Store::SetError(const std::string& id, const std::string& text) {
  WriterLock lock(s_->mu);
  auto it = s_->vantages.find(id);
  if (it != s_->vantages.end()) it->second.LastError = text;
}

void Store::PeerUp(const std::string& id, PeerState state) {
  WriterLock lock(s_->mu);
  auto list = s_->peers.find(id);
  if (list == s_->peers.end()) return;
  const PeerKey key{state.AFI, state.Peer};
  auto it = list->second.find(key);
  if (it != list->second.end() && it->second.Up) return;
  state.Up = true;
  if (state.State.empty()) state.State = "Established";
  list->second.insert_or_assign(key, std::move(state));
}

void Store::PeerDown(const std::string& id, const IPAddr& peer, int afi) {
  WriterLock lock(s_->mu);
  auto list = s_->peers.find(id);
  if (list == s_->peers.end()) return;
  PeerState& rec = list->second[PeerKey{afi, peer}];
  rec.Peer = peer;
  rec.AFI = afi;
  rec.Up = false;
  rec.State = "Down";
  rec.Since = Timestamp::Now();
  rec.PfxRcvd = 0;
}

void Store::SetPeers(const std::string& id, const std::vector<PeerState>& peers) {
  PeerMap fresh;
  for (const PeerState& p : peers) fresh.insert_or_assign(PeerKey{p.AFI, p.Peer}, p);
  WriterLock lock(s_->mu);
  s_->peers[id] = std::move(fresh);
}

std::vector<PeerState> Store::Peers(const std::string& id) const {
  std::vector<PeerState> out;
  // A BMP vantage's counts are its tables', asked after the store lock is
  // released.
  PeerViews views;
  {
    ReaderLock lock(s_->mu);
    auto list = s_->peers.find(id);
    if (list == s_->peers.end()) return out;
    out.reserve(list->second.size());
    for (const auto& [key, rec] : list->second) out.push_back(rec);
    auto meta = s_->vantages.find(id);
    if (meta == s_->vantages.end() || meta->second.Kind != "bmp") return out;
    constexpr std::array<RibKind, 3> kViews{RibKind::kAdjInPre, RibKind::kAdjInPost,
                                            RibKind::kLocRib};
    for (size_t v = 0; v < kViews.size(); v++) {
      for (int afi : {4, 6}) {
        auto t = s_->tables.find(Key{id, kViews[v], afi});
        if (t != s_->tables.end()) views[v * 2 + (afi == 6 ? 1 : 0)] = t->second;
      }
    }
  }
  FillPeerCounts(views, &out);
  return out;
}

void Store::Settle() const {
  std::vector<std::shared_ptr<rib::Table>> tables;
  {
    ReaderLock lock(s_->mu);
    tables.reserve(s_->tables.size());
    for (const auto& [key, t] : s_->tables) tables.push_back(t);
  }
  for (const auto& t : tables) t->Settle();
}

FanoutResult Store::Fanout(RibKind rib, int afi, const IPAddr& addr) const {
  FanoutResult res;
  // The tables to ask, in the order of their locks, and the answer each
  // is for; with their results, on the stack for the usual few dozen
  // vantages.
  constexpr size_t kInline = 32;
  std::array<rib::Table*, kInline> inline_tables;
  std::array<uint32_t, kInline> inline_at;
  std::vector<rib::Table*> more_tables;
  std::vector<uint32_t> more_at;
  std::array<const std::string*, kInline> inline_names;
  std::vector<const std::string*> more_names;
  rib::Table** tables = inline_tables.data();
  uint32_t* at = inline_at.data();
  const std::string** names = inline_names.data();
  size_t all = 0, n = 0;
  {
    ReaderLock lock(s_->mu);
    const int slot = SlotOf(rib, afi);
    all = s_->order.size();
    if (all > kInline) {
      more_tables.resize(all);
      more_at.resize(all);
      more_names.resize(all);
      tables = more_tables.data();
      at = more_at.data();
      names = more_names.data();
    }
    for (size_t i = 0; i < all; i++) names[i] = &s_->order[i];
    if (slot >= 0) {
      for (const auto& [t, i] : s_->lock_order[slot]) {
        tables[n] = t;
        at[n++] = i;
      }
    } else {
      for (size_t i = 0; i < all; i++) {
        auto it = s_->tables.find(Key{s_->order[i], rib, afi});
        if (it == s_->tables.end()) continue;
        tables[n] = it->second.get();
        at[n++] = static_cast<uint32_t>(i);
      }
    }
  }
  // The answers are made here, not under the store lock, which so does no
  // allocation; the lookups decode straight into them.
  res.Answers.reserve(all);
  for (size_t i = 0; i < all; i++) res.Answers.emplace_back().Vantage = *names[i];
  std::array<Answer*, kInline> inline_out;
  std::vector<Answer*> more_out;
  Answer** out = inline_out.data();
  if (n > kInline) {
    more_out.resize(n);
    out = more_out.data();
  }
  for (size_t i = 0; i < n; i++) out[i] = &res.Answers[at[i]];
  rib::Table::LookupEach(tables, n, addr, out);
  // The distinct (matched prefix, best next hop) pairs: two tell a
  // disagreement, so no more are kept. Every table matched the same
  // address, so two matched prefixes are the same when their lengths are.
  struct Sig {
    int bits;
    const IPAddr* nh;
  };
  Sig sigs[2];
  size_t nsigs = 0;
  for (size_t i = 0; i < n; i++) {
    Answer& a = *out[i];
    a.Stale = tables[i]->Stale();
    if (!a.Found) continue;
    a.Best = bestOf(a.Paths);
    if (!a.Best) continue;
    const Sig sig{a.Matched.Bits(), &a.Paths[*a.Best].NextHop};
    bool seen = false;
    for (size_t k = 0; k < nsigs && !seen; k++) {
      seen = sigs[k].bits == sig.bits && detail::SameAddr(*sigs[k].nh, *sig.nh);
    }
    if (!seen && nsigs < 2) sigs[nsigs++] = sig;
  }
  res.Disagree = nsigs > 1;
  return res;
}

std::unique_ptr<Store> NewStore() {
  return std::make_unique<Store>();
}

}  // namespace vizo::rib
