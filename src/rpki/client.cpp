#include "rpki/client.h"

extern "C" {
#include <rtrlib/rtrlib.h>
}

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/thread_annotations.h"
#include "metrics/metrics.h"
#include "rpki/stream_guard.h"

namespace vizo::rpki {
namespace {

// Used until a cache's End of Data gives its own (RFC 8210 §6 defaults, a
// shorter first retry so a daemon started before its cache catches up soon).
constexpr unsigned kRefresh = 3600;
constexpr unsigned kExpire = 7200;
constexpr unsigned kRetry = 30;

struct Endpoint {
  std::string host;
  std::string port;
};

Endpoint Split(const std::string& address) {
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {host, address.substr(colon + 1)};
}

struct Failure {
  std::string_view reason;  // metric label
  std::string_view text;    // last_error
};

std::optional<Failure> FailureOf(rtr_socket_state s) {
  switch (s) {
    case RTR_ERROR_NO_DATA_AVAIL:
      return Failure{"no_data", "cache has no data available"};
    case RTR_ERROR_NO_INCR_UPDATE_AVAIL:
      return Failure{"no_incremental", "cache has no incremental update, resetting"};
    case RTR_ERROR_FATAL:
      return Failure{"protocol", "protocol error"};
    case RTR_ERROR_TRANSPORT:
      return Failure{"transport", "transport error (connect, read or timeout)"};
    default:
      return std::nullopt;
  }
}

// One cache's RTRlib socket and the records RTRlib holds from it. The
// table's update callback gets only the record, whose `socket` points at
// `rtr`, the first member: that pointer leads back here.
struct Socket {
  rtr_socket rtr{};
  mutable std::atomic<int64_t> held{0};
};
static_assert(std::is_standard_layout_v<Socket>);

// RTRlib's TCP transport with a StreamGuard in front: the functions RTRlib
// calls get this object and pass on to the TCP one. All of it runs on the
// socket's own thread, the state callback included.
struct Guarded {
  tr_socket tcp{};
  StreamGuard guard;
  time_t read_timeout_s = 30;
  const Socket* socket = nullptr;
  // Why the guard ended the last connection; empty when it did not.
  std::string_view cut;

  Guarded(int64_t max_vrps, time_t timeout_s) : guard(max_vrps), read_timeout_s(timeout_s) {}

  static Guarded& Of(const void* p) { return *static_cast<Guarded*>(const_cast<void*>(p)); }

  static int Open(void* p) {
    Guarded& g = Of(p);
    g.guard.Reset();
    g.cut = {};
    return g.tcp.open_fp(g.tcp.socket);
  }
  static void Close(void* p) {
    Guarded& g = Of(p);
    g.tcp.close_fp(g.tcp.socket);
  }
  static void Free(tr_socket* outer) {
    Guarded& g = Of(outer->socket);
    g.tcp.free_fp(&g.tcp);
  }
  static int Send(const void* p, const void* pdu, size_t len, time_t timeout) {
    Guarded& g = Of(p);
    g.guard.OnSent({static_cast<const uint8_t*>(pdu), len}, g.socket->held.load());
    return g.tcp.send_fp(g.tcp.socket, pdu, len, timeout);
  }
  static int Recv(const void* p, void* buf, size_t len, time_t timeout) {
    Guarded& g = Of(p);
    // Inside a transfer or a PDU the cache owes us bytes; only between
    // transfers is a long wait the normal wait for a Serial Notify.
    const bool busy = g.guard.Busy();
    if (busy && timeout > g.read_timeout_s) timeout = g.read_timeout_s;
    const int n = g.tcp.recv_fp(g.tcp.socket, buf, len, timeout);
    if (n == TR_WOULDBLOCK && busy) g.cut = "timeout";
    if ((n == TR_ERROR || n == TR_CLOSED) && busy) g.cut = "closed";
    if (n > 0 && !g.guard.OnReceived({static_cast<const uint8_t*>(buf), static_cast<size_t>(n)})) {
      g.cut = g.guard.OverCap() ? "too_many_vrps" : "framing";
      return TR_ERROR;
    }
    return n;
  }
  static const char* Ident(void* p) {
    Guarded& g = Of(p);
    return g.tcp.ident_fp(g.tcp.socket);
  }

  void Install(tr_socket& outer) {
    outer.socket = this;
    outer.open_fp = Open;
    outer.close_fp = Close;
    outer.free_fp = Free;
    outer.send_fp = Send;
    outer.recv_fp = Recv;
    outer.ident_fp = Ident;
  }
};

// Records RTRlib has added or removed, in any client of the process. The
// update callback carries no pointer of ours; a count shared by clients only
// makes one of them retry a copy now and then.
std::atomic<uint64_t> g_applied{0};

void Collect(const pfx_record* r, void* data) {
  auto* out = static_cast<std::vector<pfx_record>*>(data);
  out->push_back(*r);
}

}  // namespace

struct Client::Shared {
  config::RPKIConfig cfg;
  Logger log;

  // RTRlib's objects; they must not move once the manager knows them.
  std::deque<Endpoint> endpoints;
  std::deque<tr_tcp_config> tcp;
  std::deque<Guarded> guarded;
  std::deque<tr_socket> transports;
  std::deque<Socket> sockets;
  std::vector<std::vector<rtr_socket*>> group_sockets;
  std::vector<rtr_mgr_group> groups;
  rtr_mgr_config* mgr = nullptr;

  mutable Mutex mu;
  std::shared_ptr<const VRPSet> current VIZO_GUARDED_BY(mu) = VRPSet::Empty();
  std::vector<CacheStatus> caches VIZO_GUARDED_BY(mu);
  std::vector<bool> over_cap VIZO_GUARDED_BY(mu);
  Timestamp newest_update VIZO_GUARDED_BY(mu);
  unsigned newest_expire_s VIZO_GUARDED_BY(mu) = kExpire;
  bool expired VIZO_GUARDED_BY(mu) = false;
  bool stopping VIZO_GUARDED_BY(mu) = false;
  std::condition_variable_any wake;
  std::thread watcher;

  int IndexOf(const rtr_socket* s) const {
    for (size_t i = 0; i < sockets.size(); i++) {
      if (&sockets[i].rtr == s) return static_cast<int>(i);
    }
    return -1;
  }

  void SetVRPMetrics(const VRPSet& set) {
    metrics::Vizo().rpki_vrps.Set({"4"}, static_cast<double>(set.Count4()));
    metrics::Vizo().rpki_vrps.Set({"6"}, static_cast<double>(set.Count6()));
  }

  void OnState(const rtr_socket* sock);
  bool TryReload();
  void Watch();

  // Watcher-only.
  std::vector<time_t> seen_update;
  std::vector<unsigned> max_version;
};

// On an RTRlib thread. Everything read from the socket is written by this
// same thread, so it is read here without a lock of RTRlib's.
void Client::Shared::OnState(const rtr_socket* sock) {
  const int i = IndexOf(sock);
  if (i < 0) return;
  const std::string& addr = cfg.Caches[i].Address;
  const rtr_socket_state st = sock->state;
  if (st == RTR_ESTABLISHED || st == RTR_SYNC || st == RTR_RESET) return;  // the watcher's part
  std::optional<Failure> f = FailureOf(st);
  std::string text = f ? std::string(f->text) : std::string();
  // Where the guard ended the session, or saw why it ended, it knows better
  // than RTRlib's state.
  // Only the socket's own thread reports these two, so it alone reads `cut`.
  const bool own = st == RTR_ERROR_TRANSPORT || st == RTR_ERROR_FATAL;
  const std::string_view cut = own ? guarded[i].cut : std::string_view();
  if (!cut.empty()) {
    if (cut == "too_many_vrps") {
      f = Failure{cut, ""};
      text = "cache announced more than " + std::to_string(cfg.MaxVRPs) +
             " VRPs (max_vrps), session cut";
    } else if (cut == "timeout") {
      f = Failure{cut, ""};
      text = "cache stalled mid-transfer for " + FormatDuration(cfg.Timeout) + ", session cut";
    } else if (cut == "closed") {
      f = Failure{"transport", ""};
      text = "cache closed the connection mid-transfer";
    } else {
      f = Failure{"protocol", ""};
      text = "cache sent a PDU length beyond " + std::to_string(StreamGuard::kMaxPDU) +
             " bytes, session cut";
    }
  }
  MutexLock l(mu);
  CacheStatus& c = caches[i];
  const std::string before = c.state;
  if (f) {
    metrics::Vizo().rpki_errors_total.Inc({addr, f->reason});
    metrics::Vizo().rpki_cache_up.Set({addr}, 0);
    if (st == RTR_ERROR_NO_INCR_UPDATE_AVAIL) {
      log.Info("rpki cache reset", {{"cache", addr}, {"err", text}});
      return;
    }
    const bool changed = c.state != "failed" || c.last_error != text;
    c.state = "failed";
    c.in_sync = false;
    c.last_error = text;
    if (changed) {
      log.Warn(before == "connected" ? "rpki session down" : "rpki cache failed",
               {{"cache", addr}, {"err", c.last_error}});
    }
    return;
  }
  if (st == RTR_CONNECTING || st == RTR_FAST_RECONNECT || st == RTR_SHUTDOWN || st == RTR_CLOSED) {
    if (c.state == "connected") {
      log.Warn("rpki session down", {{"cache", addr}});
      metrics::Vizo().rpki_cache_up.Set({addr}, 0);
    }
    // A failed cache stays "failed" through its retries, so that retrying
    // does not log once per attempt; it leaves that state by connecting.
    if (c.state != "failed") c.state = "connecting";
    c.in_sync = false;
  }
}

template <typename T>
T Peek(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// RTRlib says when a transfer starts but not when it has been applied, so
// the watcher notices a cache's completed transfer by its last_update and
// copies the table seqlock-style: `applied` counts every record RTRlib adds
// or removes, and a copy during which it moved is thrown away and retried.
// A copy taken while it stood still is the table between two transfers.
bool Client::Shared::TryReload() {
  std::vector<int> fresh;
  for (size_t i = 0; i < sockets.size(); i++) {
    const rtr_socket& r = sockets[i].rtr;
    if (Peek(r.state) == RTR_ESTABLISHED && Peek(r.last_update) != seen_update[i]) {
      fresh.push_back(static_cast<int>(i));
    }
  }
  if (fresh.empty()) return true;
  const uint64_t before = g_applied.load(std::memory_order_acquire);
  std::vector<pfx_record> records;
  rtr_mgr_for_each_ipv4_record(mgr, Collect, &records);
  rtr_mgr_for_each_ipv6_record(mgr, Collect, &records);
  if (g_applied.load(std::memory_order_acquire) != before) return false;
  for (int i : fresh) {
    if (Peek(sockets[i].rtr.state) != RTR_ESTABLISHED) return false;
  }
  const bool too_many = static_cast<int64_t>(records.size()) > cfg.MaxVRPs;
  std::shared_ptr<const VRPSet> built;
  if (!too_many) {
    std::vector<VRP> vrps;
    vrps.reserve(records.size());
    for (const pfx_record& r : records) vrps.push_back(VRPSet::FromRecord(&r));
    built = VRPSet::Build(vrps);
  }

  MutexLock l(mu);
  for (int i : fresh) {
    const rtr_socket& r = sockets[i].rtr;
    const std::string& addr = cfg.Caches[i].Address;
    seen_update[i] = Peek(r.last_update);
    CacheStatus& c = caches[i];
    const unsigned version = Peek(r.version);
    if (c.state != "connected") {
      log.Info("rpki session up", {{"cache", addr}, {"version", version}});
    }
    if (version < max_version[i]) {
      log.Info("rpki version fall-back", {{"cache", addr}, {"version", version}});
    }
    max_version[i] = std::max(max_version[i], version);
    c.state = "connected";
    c.version = version;
    c.session_id = Peek(r.session_id);
    c.serial = Peek(r.serial_number);
    metrics::Vizo().rpki_cache_up.Set({addr}, 1);
    metrics::Vizo().rpki_serial.Set({addr}, static_cast<double>(c.serial));
    if (too_many) {
      metrics::Vizo().rpki_errors_total.Inc({addr, "too_many_vrps"});
      c.last_error = "update of " + std::to_string(records.size()) + " VRPs refused (cap " +
                     std::to_string(cfg.MaxVRPs) + ")";
      if (!over_cap[i]) log.Warn("rpki update refused", {{"cache", addr}, {"err", c.last_error}});
      over_cap[i] = true;
      continue;
    }
    over_cap[i] = false;
    c.in_sync = true;
    c.last_update = Timestamp::Now();
    newest_update = c.last_update;
    newest_expire_s = Peek(r.expire_interval);
    metrics::Vizo().rpki_updates_total.Inc({addr});
  }
  if (too_many) return true;
  current = std::move(built);
  if (expired) log.Info("rpki vrps restored");
  expired = false;
  SetVRPMetrics(*current);
  return true;
}

void Client::Shared::Watch() {
  MutexLock l(mu);
  while (!stopping) {
    wake.wait_for(mu, std::chrono::milliseconds(100));
    if (stopping) break;
    mu.unlock();
    TryReload();
    mu.lock();
    if (expired || newest_update == Timestamp()) continue;
    if (Timestamp::Now() - newest_update < Duration::Seconds(newest_expire_s)) continue;
    expired = true;
    current = VRPSet::Empty();
    SetVRPMetrics(*current);
    log.Warn("rpki vrps expired",
             {{"expire", Duration::Seconds(newest_expire_s)}, {"last_update", newest_update}});
  }
}

Result<std::unique_ptr<Client>> Client::Start(const config::RPKIConfig& cfg, Logger log) {
  auto s = std::make_shared<Shared>();
  s->cfg = cfg;
  s->log = std::move(log);
  std::map<int64_t, std::vector<rtr_socket*>> by_pref;
  {
    MutexLock l(s->mu);
    for (const config::RPKICache& c : cfg.Caches) {
      Endpoint& e = s->endpoints.emplace_back(Split(c.Address));
      tr_tcp_config& t = s->tcp.emplace_back();
      t.host = e.host.data();
      t.port = e.port.data();
      t.bindaddr = nullptr;
      t.data = nullptr;
      t.new_socket = nullptr;
      t.connect_timeout = static_cast<unsigned>(cfg.Timeout.ns / 1'000'000'000);
      Guarded& g = s->guarded.emplace_back(cfg.MaxVRPs, cfg.Timeout.ns / 1'000'000'000);
      if (tr_tcp_init(&t, &g.tcp) != TR_SUCCESS) {
        return Fail("rpki cache " + c.Address + ": transport refused");
      }
      tr_socket& tr = s->transports.emplace_back();
      g.Install(tr);
      Socket& sock = s->sockets.emplace_back();
      g.socket = &sock;
      rtr_socket& r = sock.rtr;
      r.tr_socket = &tr;
      by_pref[c.Preference].push_back(&r);
      CacheStatus st;
      st.address = c.Address;
      st.preference = c.Preference;
      s->caches.push_back(st);
      s->over_cap.push_back(false);
      s->seen_update.push_back(0);
      s->max_version.push_back(0);
    }
  }
  for (auto& [pref, socks] : by_pref) {
    s->group_sockets.push_back(socks);
    rtr_mgr_group g{};
    g.sockets = s->group_sockets.back().data();
    g.sockets_len = static_cast<unsigned>(socks.size());
    g.preference = static_cast<uint8_t>(pref);
    s->groups.push_back(g);
  }
  auto update = [](pfx_table*, const pfx_record rec, const bool added) {
    g_applied.fetch_add(1, std::memory_order_release);
    if (rec.socket) {
      reinterpret_cast<const Socket*>(rec.socket)->held.fetch_add(added ? 1 : -1);
    }
  };
  auto status = [](const rtr_mgr_group*, rtr_mgr_status, const rtr_socket* sock, void* data) {
    static_cast<Shared*>(data)->OnState(sock);
  };
  if (rtr_mgr_init(&s->mgr, s->groups.data(), static_cast<unsigned>(s->groups.size()), kRefresh,
                   kExpire, kRetry, update, nullptr, status, s.get()) != RTR_SUCCESS) {
    return Fail("rpki: RTR manager refused the configuration");
  }
  // Take the cache's timers as given: the minimums of RFC 8210 are the
  // cache's business, and tests and lab caches use short ones.
  for (Socket& r : s->sockets) rtr_set_interval_mode(&r.rtr, RTR_INTERVAL_MODE_ACCEPT_ANY);
  if (rtr_mgr_start(s->mgr) != RTR_SUCCESS) {
    rtr_mgr_free(s->mgr);
    return Fail("rpki: RTR manager did not start");
  }
  s->watcher = std::thread([raw = s.get()] { raw->Watch(); });
  return std::unique_ptr<Client>(new Client(std::move(s)));
}

Client::~Client() {
  {
    MutexLock l(s_->mu);
    s_->stopping = true;
  }
  s_->wake.notify_all();
  s_->watcher.join();
  // Stopping joins RTRlib's threads, which may sit in a connect or a read
  // until their timeout; the daemon does not wait for that.
  std::thread([s = s_] {
    rtr_mgr_stop(s->mgr);
    rtr_mgr_free(s->mgr);
  }).detach();
}

std::shared_ptr<const VRPSet> Client::Current() const {
  MutexLock l(s_->mu);
  return s_->current;
}

Overview Client::Snapshot() const {
  Overview o;
  std::shared_ptr<const VRPSet> set;
  {
    MutexLock l(s_->mu);
    o.caches = s_->caches;
    o.expired = s_->expired;
    set = s_->current;
  }
  o.vrps4 = set->Count4();
  o.vrps6 = set->Count6();
  return o;
}

}  // namespace vizo::rpki
