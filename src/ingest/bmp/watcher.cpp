#include "ingest/bmp/internal/watcher.h"

#include <algorithm>

#include "metrics/metrics.h"

namespace vizo::bmp {

namespace {

std::string doneKey(const std::string& vantage, int afi) {
  return vantage + (afi == 4 ? "/4" : "/6");
}

size_t afiIndex(int afi) {
  return afi == 4 ? 0 : 1;
}

// A router whose connection holds monitored peers: its readiness speaks for
// the paths the vantage is receiving now.
bool live(const RouterInfo& r) {
  return r.connected && r.peers > 0;
}

}  // namespace

watcher::watcher(const Sources& sources, rib::Store* store, Factory* factory, Logger log,
                 RouterList routers, WatchTiming timing)
    : sources_(sources),
      store_(store),
      factory_(factory),
      log_(std::move(log)),
      routers_(std::move(routers)),
      timing_(std::move(timing)) {
  if (!timing_.now) timing_.now = [] { return Timestamp::Now(); };
  // An rpcapi vantage's sources are in the index too, but its session state
  // belongs to its poller; watching it would flip that state every tick.
  std::unordered_map<std::string, std::string> kinds;
  for (const auto& m : store_->Vantages()) kinds[m.ID] = m.Kind;
  for (const auto& [addr, v] : sources_) {
    auto it = kinds.find(v);
    if (it != kinds.end() && it->second != "bmp") continue;
    watched_.insert(v);
  }
}

bool watcher::done(const std::string& vantage, int afi) const {
  return done_.contains(doneKey(vantage, afi));
}

std::string watcher::sysNameOf(vantageState& st, const routerSet& routers) const {
  const RouterInfo* pick = nullptr;
  for (const RouterInfo* r : routers) {
    if (live(*r)) {
      pick = r;
      break;
    }
  }
  for (const RouterInfo* r : routers) {
    if (pick) break;
    if (r->connected) pick = r;
  }
  if (pick) {
    st.sys_name = pick->sys_name;
    return pick->sys_name;
  }
  // Gone: the name it had (a session that ends is logged under it).
  if (st.sys_name) return *st.sys_name;
  for (const RouterInfo* r : routers) {
    if (!r->sys_name.empty()) return r->sys_name;
  }
  return "";
}

bool watcher::readyFor(const routerSet& routers, int afi) {
  bool any = false;
  for (const RouterInfo* r : routers) {
    if (!live(*r)) continue;
    any = true;
    if (!(afi == 4 ? r->ready4 : r->ready6)) return false;
  }
  return any;
}

unsigned watcher::reopen(const std::string& v, vantageState& st) {
  if (!done_.contains(doneKey(v, 4)) && !done_.contains(doneKey(v, 6))) return 0;
  unsigned reopened = 0;
  for (const auto& [key, t] : store_->Tables(v)) {
    if (t->EOR() || !done_.contains(doneKey(v, key.AFI))) continue;
    done_.erase(doneKey(v, key.AFI));
    st.reopened[afiIndex(key.AFI)] = timing_.now();
    reopened |= 1u << afiIndex(key.AFI);
    log_.Info("dump reopened", {{"vantage", v}, {"afi", key.AFI}});
  }
  return reopened;
}

void watcher::closeDumps(const std::string& v, vantageState& st, const routerSet& routers,
                         const std::array<Timestamp, 2>& last, unsigned skip) {
  auto& m = metrics::Vizo();
  const Timestamp newest = std::max({st.up_since, last[0], last[1]});
  for (int afi : {4, 6}) {
    const size_t i = afiIndex(afi);
    if (done_.contains(doneKey(v, afi)) || (skip & (1u << i)) != 0) continue;
    const bool ready = readyFor(routers, afi);
    // A family with nothing stored in this session has not begun its dump.
    const bool stored = !last[i].IsZero() && last[i] != st.base[i];
    const bool quiet = stored && (timing_.now() - std::max(newest, st.reopened[i])) > timing_.quiet;
    if (!ready && !quiet) continue;
    factory_->Sweep(v, afi);
    m.rib_stale.Set({v}, 0);
    done_.insert(doneKey(v, afi));
    log_.Info("dump complete", {{"vantage", v}, {"afi", afi}, {"ready", ready}, {"quiet", quiet}});
  }
}

void watcher::tick() {
  // Held paths are timed on the wall clock, like the hold itself.
  factory_->ExpireHolds(Timestamp::Now());
  const std::vector<RouterInfo> routers = routers_ ? routers_() : std::vector<RouterInfo>{};
  std::unordered_map<std::string, routerSet> routersOf;
  for (const auto& r : routers) {
    if (r.addr.size() != 4 && r.addr.size() != 16) continue;
    if (auto v = LookupSource(sources_, IPAddr::FromBytes(r.addr.data(), r.addr.size()))) {
      routersOf[*v].push_back(&r);
    }
  }
  std::unordered_map<std::string, bool> was;
  for (const auto& m : store_->Vantages()) was[m.ID] = m.SessionUp;

  auto& m = metrics::Vizo();
  static const routerSet kNoRouters;
  for (const std::string& v : watched_) {
    vantageState& st = state_[v];
    // Read before the live count: when that still answers "down", no path of
    // the next session can have been stored yet.
    const std::array<Timestamp, 2> last{factory_->LastAdd(v, 4), factory_->LastAdd(v, 6)};
    const bool up = factory_->SessionUp(v);
    auto wit = was.find(v);
    const bool was_up = wit != was.end() && wit->second;
    auto rit = routersOf.find(v);
    const routerSet& rs = rit == routersOf.end() ? kNoRouters : rit->second;
    const std::string sys_name = sysNameOf(st, rs);
    if (up != was_up) {
      done_.erase(doneKey(v, 4));
      done_.erase(doneKey(v, 6));
      store_->SetSession(v, up);
      log_.Info("bmp session", {{"vantage", v}, {"sysname", sys_name}, {"up", up}});
      if (up) {
        m.bmp_reconnects_total.Inc({v});
        st.up_since = timing_.now();
        st.reopened = {};
      } else {
        for (const auto& [key, t] : store_->Tables(v)) t->SetStale(true);
        m.rib_stale.Set({v}, 1);
      }
    }
    m.bmp_session_up.Set({v}, up ? 1 : 0);
    if (!up) {
      st.base = last;
      continue;
    }
    if (rs.empty()) continue;
    const unsigned reopened = reopen(v, st);
    closeDumps(v, st, rs, last, reopened);
  }
}

}  // namespace vizo::bmp
