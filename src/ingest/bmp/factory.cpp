/*
 * Ties stored paths to sessions by number. A new sink gets its peer's generations for both
 * families and is counted live under one lock. Sweep and ExpireHolds copy the numbers they need
 * under that lock, release it, and only then walk the store's tables and drop the paths below
 * them. Generations only rise, so a number that is out of date by the time it is applied removes
 * too little, never a newer path.
 */
#include "ingest/bmp/factory.h"

#include <unordered_set>

#include "ingest/bmp/internal/adapter.h"
#include "metrics/metrics.h"

namespace vizo::bmp {

const Error ErrRouterNotConfigured = Error::New("bmp: router address not configured as a vantage");

// Equality compares all three fields, so a collision here costs time but cannot mix up two peers.
size_t Factory::GenKeyHash::operator()(const GenKey& k) const noexcept {
  return std::hash<std::string>()(k.vantage) * 31 + k.peer.Hash() * 7 + static_cast<size_t>(k.afi);
}

size_t Factory::AfiKeyHash::operator()(const AfiKey& k) const noexcept {
  return std::hash<std::string>()(k.vantage) * 31 + static_cast<size_t>(k.afi);
}

Factory::Factory(rib::Store* store, VantageOf vantageOf, Logger log, WriterOptions writer,
                 Duration hold)
    : store_(store),
      vantageOf_(std::move(vantageOf)),
      log_(std::move(log)),
      writer_(std::move(writer)),
      hold_(hold) {}

Factory::~Factory() = default;

std::unique_ptr<ConnectionSinks> Factory::Open(LanePool* writers) {
  return std::make_unique<connection>(this, writers, writer_);
}

std::unique_ptr<Sink> Factory::New(const SessionAttrs& session) {
  return newSink(session, nullptr);
}

std::unique_ptr<Sink> Factory::newSink(const SessionAttrs& session, TableWriter* writes) {
  const IPAddr router = ToIPAddr(std::span<const uint8_t>(session.router_addr));
  // Without a mapping function every router counts as unconfigured. The return below comes before
  // any registry is touched, so a refused session leaves no generation and no live count.
  std::optional<std::string> v = vantageOf_ ? vantageOf_(router) : std::nullopt;
  if (!v) {
    log_.Warn("bmp session from unconfigured router", {{"router", router}});
    return std::make_unique<adapter>(ErrRouterNotConfigured);
  }
  const IPAddr peer = ToIPAddr(session.peer_addr);
  std::array<uint64_t, 2> gens{};
  {
    MutexLock lock(mu_);
    // Both families are looked up because the sink learns its own only from its first prefix;
    // index 0 is AFI 4, index 1 is AFI 6.
    for (int i = 0; i < 2; ++i) {
      const GenKey k{*v, peer, i == 0 ? 4 : 6};
      uint64_t& g = gens_[k];
      // A new map entry reads 0 and becomes 1. A held peer at 3 goes to 4 here, which puts its
      // kept paths below the new sink's.
      if (g == 0) g = 1;
      // Back while its paths are held: what this session stores is newer
      // than all of them, so its dump's sweep drops the ones not sent again.
      if (held_.erase(k) != 0) ++g;
      gens[i] = g;
    }
    ++live_[*v];
  }
  const bool locRIB = IsLocRIBPeer(session);
  // Has to come before the return, which moves the vantage string out.
  metrics::Vizo().bmp_messages_total.Inc({*v, "peer_up"});
  return std::make_unique<adapter>(this, writes, std::move(*v), peer, session.peer_as, locRIB,
                                   gens);
}

uint64_t Factory::bump(const std::string& vantage, const IPAddr& peer, int afi) {
  MutexLock lock(mu_);
  return ++gens_[GenKey{vantage, peer, afi}];
}

// Looks up without inserting: an entry made here would show up in Peers. 0 means the key was never
// registered.
uint64_t Factory::Generation(const std::string& vantage, const IPAddr& peer, int afi) const {
  MutexLock lock(mu_);
  auto it = gens_.find(GenKey{vantage, peer, afi});
  return it == gens_.end() ? 0 : it->second;
}

void Factory::touch(const std::string& vantage, int afi) {
  lastCell(vantage, afi)->store(Timestamp::Now().UnixNanos(), std::memory_order_relaxed);
}

// The map holds pointers, so a cell keeps its address when the map rehashes, and callers may use
// it after the lock is gone.
Factory::LastCell* Factory::lastCell(const std::string& vantage, int afi) {
  MutexLock lock(mu_);
  auto& cell = last_[AfiKey{vantage, afi}];
  if (!cell) cell = std::make_unique<LastCell>(0);
  return cell.get();
}

bool Factory::SessionUp(const std::string& vantage) const {
  MutexLock lock(mu_);
  auto it = live_.find(vantage);
  return it != live_.end() && it->second > 0;
}

Timestamp Factory::LastAdd(const std::string& vantage, int afi) const {
  MutexLock lock(mu_);
  auto it = last_.find(AfiKey{vantage, afi});
  if (it == last_.end()) return Timestamp();
  const int64_t ns = it->second->load(std::memory_order_relaxed);
  return ns == 0 ? Timestamp() : Timestamp::FromUnixNanos(ns);
}

// Call it once per sink: a second call would take off a sibling's share, and the floor at 0 does
// not catch that.
void Factory::release(const std::string& vantage) {
  MutexLock lock(mu_);
  auto it = live_.find(vantage);
  if (it != live_.end() && it->second > 0) --it->second;
}

std::vector<IPAddr> Factory::Peers(const std::string& vantage) const {
  MutexLock lock(mu_);
  std::unordered_set<IPAddr> seen;
  std::vector<IPAddr> out;
  for (const auto& [k, g] : gens_) {
    // A peer has one key per family, so the set keeps it from being listed twice.
    if (k.vantage == vantage && seen.insert(k.peer).second) out.push_back(k.peer);
  }
  return out;
}

void Factory::hold(const std::string& vantage, const IPAddr& peer, int afi) {
  const Timestamp until = Timestamp::FromUnixNanos(Timestamp::Now().UnixNanos() + hold_.ns);
  MutexLock lock(mu_);
  // A repeated hold replaces the earlier deadline.
  held_[GenKey{vantage, peer, afi}] = until;
}

void Factory::ExpireHolds(Timestamp now) {
  struct Expired {
    GenKey key;
    uint64_t gen;  // paths below it go
  };
  std::vector<Expired> expired;
  {
    MutexLock lock(mu_);
    for (auto it = held_.begin(); it != held_.end();) {
      // A hold ending exactly at `now` stays until a later call.
      if (it->second >= now) {
        ++it;
        continue;
      }
      // Raised, so that a session coming up from here on stores above
      // what goes now.
      expired.push_back({it->first, ++gens_[it->first]});
      it = held_.erase(it);
    }
  }
  for (const auto& e : expired) {
    int64_t removed = 0;
    // The hold does not record which tables the peer filled, so each kind is tried and those
    // without a table are skipped.
    for (rib::RibKind k : rib::kAllRibKinds) {
      if (auto t = store_->FindTable(rib::Key{e.key.vantage, k, e.key.afi})) {
        removed += t->Sweep(e.key.peer, e.gen);
      }
    }
    log_.Info("bmp hold expired", {{"vantage", e.key.vantage},
                                   {"peer", e.key.peer},
                                   {"afi", e.key.afi},
                                   {"removed", removed}});
  }
}

void Factory::Sweep(const std::string& vantage, int afi) {
  std::vector<std::pair<IPAddr, uint64_t>> gens;
  {
    MutexLock lock(mu_);
    for (const auto& [k, g] : gens_) {
      if (k.vantage == vantage && k.afi == afi) gens.emplace_back(k.peer, g);
    }
  }
  auto& m = metrics::Vizo();
  const std::string afi_text = afi == 4 ? "4" : "6";
  for (const auto& [key, t] : store_->Tables(vantage)) {
    if (key.AFI != afi) continue;
    int64_t dropped = 0;
    for (const auto& [peer, g] : gens) dropped += t->Sweep(peer, g);
    // Set after the drops, so a table is not marked complete while older paths are still being
    // removed.
    t->SetEOR(true);
    t->SetStale(false);
    const std::string_view rib = rib::RibKindName(key.Rib);
    m.routes.Set({vantage, rib, afi_text}, static_cast<double>(t->Size()));
    m.rib_updated_seconds.Set({vantage, rib, afi_text},
                              static_cast<double>(Timestamp::Now().UnixSeconds()));
    if (dropped > 0) {
      log_.Info("resync sweep",
                {{"vantage", vantage}, {"rib", rib}, {"afi", afi}, {"dropped", dropped}});
    }
  }
}

}  // namespace vizo::bmp
