/*
 * Turns the bytes of one router connection into calls on per-peer sinks, and keeps the record of
 * that router's name and peer readiness. Consume frames the messages and passes each to handle,
 * which dispatches on its type; Route Monitoring runs through the update decoder and ends in one
 * sink call per prefix. Peers are created on first mention and found again by key, with the
 * previous one cached. Only the router record is locked, because other threads read it; everything
 * else belongs to the connection's task. End flushes whatever peers are left and also runs from
 * the destructor.
 */
#include "ingest/bmp/listener_conn.h"

#include <algorithm>
#include <ctime>

#include "base/time.h"

namespace vizo::bmp {

namespace {

// The three errors are function-local statics: built on first use, safely even from several
// threads, then returned by reference.
const Error& ErrNoNeighbor() {
  static const Error e = Error::New("no neighbor present");
  return e;
}
const Error& ErrNoVRF() {
  static const Error e = Error::New("vrf not present for neighbor");
  return e;
}
const Error& ErrNoEOR() {
  static const Error e = Error::New("end of rib not yet received");
  return e;
}

}  // namespace

// Hashes all 16 address bytes, as the defaulted equality compares them all, so the bytes past
// addr_len must be the same each time a 4-byte address appears. Mixing in addr_len separates
// addresses of different length with equal bytes.
size_t PeerKeyHash::operator()(const PeerKey& k) const noexcept {
  uint64_t h = k.distinguisher * 0x9e3779b97f4a7c15ULL ^ k.addr_len;
  for (uint8_t b : k.addr) h = (h ^ b) * 0x100000001b3ULL;
  return static_cast<size_t>(h);
}

std::string RouterRecord::SysName() const {
  MutexLock l(mu_);
  return sys_name_;
}

void RouterRecord::SetSysName(std::string_view name) {
  MutexLock l(mu_);
  sys_name_.assign(name);
}

// Test and set happen under one lock, so of two connections racing for the router exactly one gets
// true. The holder has to call Detach before another can succeed.
bool RouterRecord::Attach() {
  MutexLock l(mu_);
  if (attached_) return false;
  attached_ = true;
  return true;
}

void RouterRecord::Detach() {
  MutexLock l(mu_);
  attached_ = false;
}

bool RouterRecord::Attached() const {
  MutexLock l(mu_);
  return attached_;
}

void RouterRecord::SetPeer(const PeerKey& k, bool ready4, bool ready6) {
  MutexLock l(mu_);
  peers_[k] = {ready4, ready6};
}

void RouterRecord::RemovePeer(const PeerKey& k) {
  MutexLock l(mu_);
  peers_.erase(k);
}

void RouterRecord::ClearPeers() {
  MutexLock l(mu_);
  peers_.clear();
}

size_t RouterRecord::PeerCount() const {
  MutexLock l(mu_);
  return peers_.size();
}

// The reasons have an order: no peers at all, then the first peer with distinguisher 0 that is not
// ready, then no such peer. With peers only under distinguisher 7, the loop skips them all, `any`
// stays false and the VRF error results. Any `afi` other than 4 is answered from ready6.
Status RouterRecord::Ready(int afi) const {
  MutexLock l(mu_);
  if (peers_.empty()) return Fail(ErrNoNeighbor());
  bool any = false;
  for (const auto& [k, r] : peers_) {
    if (k.distinguisher != 0) continue;
    any = true;
    if (!(afi == 4 ? r.ready4 : r.ready6)) return Fail(ErrNoEOR());
  }
  if (!any) return Fail(ErrNoVRF());
  return Ok();
}

struct RouterConn::Peer {
  PeerKey key;
  // Creation order; the peer map is unordered, so End sorts by this.
  uint64_t seq = 0;
  std::unique_ptr<Sink> v4;
  std::unique_ptr<Sink> v6;
  bool has_caps = false;  // a Peer Up told us its OPENs
  wire::SessionCaps caps;
  uint8_t views = 0;                    // views seen in Route Monitoring
  std::array<uint8_t, 2> eor{};         // per family, views that sent End-of-RIB
  bool ready4 = false, ready6 = false;  // as last published
};

RouterConn::RouterConn(RouterRecord& router, SinkFactory& factory, Logger log, LanePool* writers,
                       OnMalformed on_malformed)
    : router_(router),
      log_(std::move(log)),
      on_malformed_(std::move(on_malformed)),
      sinks_(factory.Open(writers)) {}

RouterConn::~RouterConn() {
  End();
}

RouterConn::Progress RouterConn::Consume(std::span<const uint8_t> buf) {
  Progress p;
  // The messages of one read arrived together: one clock read stamps them.
  read_unix_nanos_ = Timestamp::Now().UnixNanos();
  while (true) {
    std::span<const uint8_t> rest = buf.subspan(p.consumed);
    wire::Frame f;
    switch (wire::PeekFrame(rest, f)) {
      case wire::FrameStatus::kNeedMore:
        // consumed does not cover the partial message: with messages of 48 and 40 bytes and 12
        // bytes of a third, it is 88, and the caller must present those 12 again with the rest.
        p.need = f.length;
        return p;
      case wire::FrameStatus::kBadVersion:
      case wire::FrameStatus::kBadLength:
        // Nothing after a broken header can be framed again.
        if (log_.Enabled(Level::kDebug)) {
          log_.Debug("bmp framing error", {{"len", static_cast<uint64_t>(f.length)}});
        }
        p.close = true;
        return p;
      case wire::FrameStatus::kReady:
        break;
    }
    p.consumed += f.length;
    ++messages_;
    // f.length counts the common header too, so the body is that much shorter. consumed has
    // already moved past this message, so a Termination counts as consumed while a broken frame
    // does not.
    if (!handle(f, rest.subspan(wire::kCommonHeaderLen, f.length - wire::kCommonHeaderLen))) {
      p.close = true;
      return p;
    }
    // Checked after a message rather than before, so a call holding a complete message always
    // handles at least one. Messages left in the buffer wait for the next call.
    if (sinks_->Full()) {
      p.full = true;
      return p;
    }
  }
}

bool RouterConn::handle(const wire::Frame& f, std::span<const uint8_t> body) {
  wire::Cursor c(body);
  switch (f.type) {
    case wire::kRouteMonitoring:
      onRouteMonitoring(c);
      return true;
    case wire::kPeerUp:
      onPeerUp(c);
      return true;
    case wire::kPeerDown:
      onPeerDown(c);
      return true;
    case wire::kInitiation:
      onInitiation(c);
      return true;
    case wire::kTermination:
      // RFC 7854 §4.5: the router closes after it; so do we.
      if (auto s = wire::CheckTermination(c); !s) skip("termination", s.error());
      return false;
    case wire::kStatisticsReport:
      if (auto s = wire::CheckStatisticsReport(c); !s) skip("statistics report", s.error());
      return true;
    case wire::kRouteMirroring:
      if (auto s = wire::CheckRouteMirroring(c); !s) skip("route mirroring", s.error());
      return true;
    default:
      // Types from later extensions: the length frames them, nothing else.
      return true;
  }
}

// Counts the message as skipped and reports it. An UPDATE taken as withdrawals calls report
// directly, so it does not raise the count.
void RouterConn::skip(const char* what, const Error& e, const char* action) {
  ++skipped_;
  if (log_.Enabled(Level::kDebug)) {
    log_.Debug("bmp message skipped", {{"type", what}, {"err", e}});
  }
  report(what, action, e.Text());
}

void RouterConn::report(const char* what, const char* action, std::string_view reason) {
  if (!on_malformed_) return;
  on_malformed_(
      MalformedMessage{.router = router_.Addr(), .type = what, .action = action, .reason = reason});
}

void RouterConn::onInitiation(wire::Cursor body) {
  auto m = wire::ParseInitiation(body);
  if (!m) return skip("initiation", m.error());
  if (m->sys_name) router_.SetSysName(*m->sys_name);
}

// last_ points into a Peer owned through unique_ptr, so it survives a rehash of the map; only
// erasing the peer invalidates it, and whoever erases must clear it.
RouterConn::Peer* RouterConn::find(const PeerKey& k) {
  if (last_ != nullptr && last_->key == k) return last_;
  auto it = peers_.find(k);
  if (it == peers_.end()) return nullptr;
  last_ = it->second.get();
  return last_;
}

namespace {

PeerKey KeyOf(const wire::PerPeerHeader& h) {
  PeerKey k;
  k.distinguisher = h.distinguisher;
  k.addr = h.addr;
  k.addr_len = h.addr_len;
  return k;
}

}  // namespace

// Call only for a key that is not in peers_: the assignment below would otherwise destroy the old
// peer without flushing its sinks. The factory may return null for a family, which later code
// treats as not wanted. The peer is published as not ready at once, so it holds back the router's
// readiness until its End-of-RIB.
RouterConn::Peer& RouterConn::peerUp(const wire::PerPeerHeader& h, uint32_t local_as) {
  auto p = std::make_unique<Peer>();
  p->key = KeyOf(h);
  p->seq = next_seq_++;
  SessionAttrs s;
  s.router_addr = router_.Addr();
  s.peer_addr = std::vector<uint8_t>(h.addr.begin(), h.addr.begin() + h.addr_len);
  s.local_as = local_as;
  s.peer_as = h.as;
  p->v4 = sinks_->New(s);
  p->v6 = sinks_->New(s);
  if (p->v4) p->v4->Register();
  if (p->v6) p->v6->Register();
  Peer& ref = *p;
  peers_[p->key] = std::move(p);
  last_ = &ref;
  router_.SetPeer(ref.key, false, false);
  return ref;
}

void RouterConn::onPeerUp(wire::Cursor body) {
  auto m = wire::ParsePeerUp(body);
  if (!m) return skip("peer up", m.error());
  local_as_ = m->sent.LocalAS();
  Peer* p = find(KeyOf(m->peer));
  if (p == nullptr) p = &peerUp(m->peer, m->sent.LocalAS());
  // Also reached for a peer that Route Monitoring created earlier; from here on its updates are
  // decoded with the negotiated capabilities instead of the defaults.
  p->has_caps = true;
  p->caps = wire::Negotiate(m->sent, m->received);
}

void RouterConn::flush(Peer& p, bool connection_end) {
  for (Sink* s : {p.v4.get(), p.v6.get()}) {
    if (s == nullptr) continue;
    if (connection_end) {
      s->Disconnect();
    } else {
      s->Flush();
    }
    s->Unregister();
  }
  p.v4.reset();
  p.v6.reset();
}

void RouterConn::onPeerDown(wire::Cursor body) {
  auto m = wire::ParsePeerDown(body);
  if (!m) return skip("peer down", m.error());
  PeerKey k = KeyOf(m->peer);
  Peer* p = find(k);
  // Senders report peers that never came up, and one outage several times.
  if (p == nullptr) return;
  flush(*p, /*connection_end=*/false);
  // Must precede the erase, which frees the Peer that last_ points to.
  if (last_ == p) last_ = nullptr;
  peers_.erase(k);
  router_.RemovePeer(k);
}

void RouterConn::publish(Peer& p) {
  // Ready needs at least one End-of-RIB and no seen view without one. With pre- and post-policy
  // seen, views is 3; End-of-RIB for pre-policy alone gives eor 1, and 3 & ~1 = 2 means not ready.
  // The post-policy one makes eor 3 and the remainder 0. A view first seen later can therefore
  // turn a ready peer back to not ready.
  auto ready = [&](size_t i) { return p.eor[i] != 0 && (p.views & ~p.eor[i]) == 0; };
  bool r4 = ready(0), r6 = ready(1);
  if (r4 == p.ready4 && r6 == p.ready6) return;
  // Ready means the paths sent before the End-of-RIB are in the store.
  if ((r4 && !p.ready4) || (r6 && !p.ready6)) SyncWrites();
  p.ready4 = r4;
  p.ready6 = r6;
  router_.SetPeer(p.key, r4, r6);
}

void RouterConn::onRouteMonitoring(wire::Cursor body) {
  auto m = wire::ParseRouteMonitoring(body);
  if (!m) return skip("route monitoring", m.error());
  const wire::PerPeerHeader& h = m->peer;
  if (h.AdjRIBOut()) return;

  Peer* p = find(KeyOf(h));
  if (p == nullptr) {
    // RFC 9069 §4.1 gives the Loc-RIB instance the router's own AS as its
    // peer AS; other peers borrow it from the connection's Peer Ups.
    p = &peerUp(h, h.LocRIB() ? h.as : local_as_);
  }

  wire::UpdateHint hint;
  // Without a Peer Up the capabilities are unknown, so four-byte AS numbers are assumed unless the
  // header flags the legacy format; add-path stays at the hint's default.
  hint.as4 = !h.LegacyASPath() && (!p->has_caps || p->caps.as4);
  if (p->has_caps) hint.add_path = p->caps.add_path;
  hint.post_policy = h.PostPolicy();
  auto u = decoder_.Decode(m->update, hint);
  // An UPDATE the decoder refuses whole is one RFC 7606 would reset the
  // session for; a monitoring station cannot, so it skips it.
  if (!u) return skip("route monitoring", u.error(), "session-reset");
  if (u->treat_as_withdraw) {
    const std::string why = u->withdraw_attr == wire::kAttrOverrun
                                ? std::string("a path attribute overruns the attributes field")
                                : "malformed path attribute " + std::to_string(u->withdraw_attr);
    report("route monitoring", "treat-as-withdraw", why);
  }

  uint8_t view = h.LocRIB() ? kLoc : h.PostPolicy() ? kPost : kPre;
  // Readiness can change only on a new view or an End-of-RIB, so ordinary updates skip publish and
  // its lock.
  if ((p->views & view) == 0 || u->end_of_rib != 0) {
    p->views |= view;
    if (u->end_of_rib != 0) p->eor[u->end_of_rib == 4 ? 0 : 1] |= view;
    publish(*p);
  }
  if (u->end_of_rib != 0) {
    if (Sink* s = u->end_of_rib == 4 ? p->v4.get() : p->v6.get()) s->EndOfRIB(h.PostPolicy());
    return;
  }

  WireAttrs& attrs = decoder_.Attrs();
  WirePath path;
  path.attrs = &attrs;
  // A zero timestamp in the per-peer header is replaced by the current time.
  path.received_unix = h.ts_sec != 0 ? h.ts_sec : static_cast<uint32_t>(std::time(nullptr));
  path.read_unix_nanos = read_unix_nanos_;

  auto sink_for = [&](uint8_t addr_len) { return addr_len == 4 ? p->v4.get() : p->v6.get(); };
  auto withdraw = [&](const wire::Block& b) {
    Sink* s = sink_for(b.addr_len);
    if (s == nullptr) return;
    wire::ForEachPrefix(b.bytes, b.addr_len, b.add_path, [&](const WirePrefix& pfx, uint32_t id) {
      // path.attrs points at the decoder's attributes, so this one write sets the id for the call
      // below and the next prefix overwrites it.
      attrs.path_id = id;
      (void)s->RemovePath(pfx, &path);
    });
  };
  auto announce = [&](const wire::Block& b) {
    if (u->treat_as_withdraw) return withdraw(b);
    Sink* s = sink_for(b.addr_len);
    if (s == nullptr) return;
    wire::ForEachPrefix(b.bytes, b.addr_len, b.add_path, [&](const WirePrefix& pfx, uint32_t id) {
      attrs.path_id = id;
      // The sink's error is its own business (a non-BGP path, an unknown
      // router); the other prefixes still go in.
      (void)s->AddPath(pfx, &path);
    });
  };
  // Withdrawals first, so a prefix both withdrawn and announced in one
  // UPDATE ends up announced.
  withdraw(u->withdrawn);
  withdraw(u->mp_unreach);
  announce(u->nlri);
  // Both announcements share the same attributes, so the switch of next hop has to fall between
  // them: earlier it would affect the plain NLRI, later it would miss the MP_REACH prefixes.
  decoder_.UseMPReachNextHop();
  announce(u->mp_reach);
}

void RouterConn::PushWrites() {
  sinks_->Push();
}

void RouterConn::SyncWrites() {
  sinks_->Sync();
}

bool RouterConn::WhenWritable(std::function<void()> ready) {
  return sinks_->WhenNotFull(std::move(ready));
}

void RouterConn::End() {
  // Waits for the queued writes before any sink is disconnected. On a second call the peer map is
  // empty, so nothing is flushed twice.
  SyncWrites();
  std::vector<Peer*> order;
  order.reserve(peers_.size());
  for (auto& [k, p] : peers_) order.push_back(p.get());
  std::sort(order.begin(), order.end(), [](Peer* a, Peer* b) { return a->seq < b->seq; });
  for (Peer* p : order) flush(*p, /*connection_end=*/true);
  peers_.clear();
  last_ = nullptr;
  router_.ClearPeers();
}

}  // namespace vizo::bmp
