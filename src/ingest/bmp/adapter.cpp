#include "ingest/bmp/internal/adapter.h"

#include <limits>

#include "ingest/bmp/factory.h"
#include "metrics/metrics.h"
#include "rib/store.h"

namespace vizo::bmp {

namespace {

std::string afiText(int afi) {
  return afi == 4 ? "4" : "6";
}

rib::IStr originText(uint8_t code) {
  static const rib::IStr kIGP = rib::Intern("i");
  static const rib::IStr kEGP = rib::Intern("e");
  static const rib::IStr kIncomplete = rib::Intern("?");
  return code == 0 ? kIGP : code == 1 ? kEGP : kIncomplete;
}

constexpr uint64_t kFlushAll = std::numeric_limits<uint64_t>::max();

}  // namespace

adapter::adapter(Error err) : err_(std::move(err)) {}

adapter::adapter(Factory* f, TableWriter* writes, std::string vantage, IPAddr peer, uint32_t asn,
                 bool locRIB, std::array<uint64_t, 2> gens)
    : f_(f),
      vantage_(std::move(vantage)),
      peer_(peer),
      asn_(asn),
      locRIB_(locRIB),
      gens_at_new_(gens),
      gen_(gens[0]) {
  cache_.path.Peer = peer_;
  cache_.path.Best = locRIB_;
  if (writes == nullptr) {
    own_writes_ = std::make_unique<TableWriter>(nullptr, f->writerOptions());
    writes = own_writes_.get();
  }
  writes_ = writes;
}

adapter::~adapter() = default;

rib::RibKind adapter::kindOf(const WirePath* path) const {
  if (locRIB_) return rib::RibKind::kLocRib;
  if (path && path->attrs && path->attrs->post_policy) return rib::RibKind::kAdjInPost;
  return rib::RibKind::kAdjInPre;
}

void adapter::learnAFI(const IPPrefix& prefix, rib::RibKind kind) {
  if (afi_.load(std::memory_order_acquire) != 0) return;
  learnAFISlow(prefix, kind);
}

void adapter::learnAFISlow(const IPPrefix& prefix, rib::RibKind kind) {
  // The re-arm rule reads a table's end-of-RIB flag, which the watcher sets
  // from what is stored; earlier sessions' queued paths must be in first.
  sync();
  MutexLock lock(mu_);
  if (afi_.load(std::memory_order_relaxed) != 0) return;
  const int afi = AFIOf(prefix.Addr());
  gen_ = gens_at_new_[afi == 4 ? 0 : 1];
  armed_ = true;
  afi_.store(afi, std::memory_order_release);

  rib::Store* store = f_->store();
  store->PeerUp(vantage_, rib::PeerState{.Peer = peer_,
                                         .ASN = asn_,
                                         .AFI = afi,
                                         .Up = true,
                                         .Since = Timestamp::Now(),
                                         .PfxRcvd = 0,
                                         .State = ""});
  auto& m = metrics::Vizo();
  m.peer_up.Set({vantage_, peer_.String(), afiText(afi)}, 1);
  f_->log().Info("bmp peer up", {{"vantage", vantage_}, {"peer", peer_}, {"afi", afi}});

  // Re-arm: the first path of a new session that lands on a complete table
  // starts a resync of that table. Only the table of this path's kind counts.
  const uint64_t current = f_->Generation(vantage_, peer_, afi);
  auto t = store->FindTable(rib::Key{vantage_, kind, afi});
  if (t && t->EOR() && current == gen_) {
    gen_ = f_->bump(vantage_, peer_, afi);
    t->SetEOR(false);
    t->SetStale(true);
    m.bmp_reconnects_total.Inc({vantage_});
  } else if (current > gen_) {
    // A sibling sink of this peer and family re-armed after this one was
    // made; stamping the older number would let the next sweep drop our paths.
    gen_ = current;
  }
  last_ = f_->lastCell(vantage_, afi);
}

const std::shared_ptr<rib::Table>& adapter::findTable(rib::RibKind kind) {
  auto& t = tables_[static_cast<size_t>(kind)];
  t = f_->store()->Table(rib::Key{vantage_, kind, afi_.load(std::memory_order_relaxed)});
  return t;
}

void adapter::sync() {
  if (writes_) writes_->Sync();
}

rib::Path& adapter::renderNew(const WireAttrs& a) {
  // Every field of the cached path that a set decides is written below;
  // the peer's own ones were set once, and AddPath sets the per-prefix ones.
  Rendered& r = cache_;
  r.serial = a.serial;
  r.valid = true;
  // The texts are made by the writer from the set's numbers.
  r.path.ASPath = r.path.Communities = r.path.LargeCommunities = rib::IStr();
  if (a.basic) {
    r.path.NextHop = a.basic->next_hop ? a.basic->next_hop->Unmap().WithoutZone() : IPAddr();
    r.path.LocalPref = a.basic->local_pref;
    r.path.MED = a.basic->med;
    r.path.Origin = originText(a.basic->origin);
  } else {
    r.path.NextHop = IPAddr();
    r.path.LocalPref = r.path.MED = 0;
    r.path.Origin = rib::IStr();
  }
  return r.path;
}

Status adapter::AddPath(const WirePrefix& wp, const WirePath* path) {
  if (err_) return Fail(*err_);
  const IPPrefix prefix = ToPrefix(wp);
  const rib::RibKind kind = kindOf(path);
  learnAFI(prefix, kind);
  if (!path || !path->attrs) {
    return Fail("bmp: non-BGP path for " + prefix.String());
  }
  const WireAttrs& a = *path->attrs;
  // The UPDATE's prefixes share all but these three fields.
  rib::Path& p = render(a);
  p.PathID = a.path_id;
  p.Gen = gen_;
  p.Received = Timestamp::FromUnixSeconds(path->received_unix);
  writes_->Add(table(kind), prefix, p, a);

  // touch(): the quiet-period clock, through the cached cell.
  last_->store(path->read_unix_nanos != 0 ? path->read_unix_nanos : Timestamp::Now().UnixNanos(),
               std::memory_order_relaxed);
  if (!adds_) adds_ = &metrics::Vizo().bmp_messages_total.With({vantage_, "add"});
  adds_->Inc();

  if (f_->log().Enabled(Level::kDebug)) logAdd(prefix, kind, p);
  return Ok();
}

// Apart from AddPath, whose every call would otherwise set up the record's
// frame.
void adapter::logAdd(const IPPrefix& prefix, rib::RibKind kind, const rib::Path& p) const {
  f_->log().Debug("bmp add", {{"vantage", vantage_},
                              {"rib", rib::RibKindName(kind)},
                              {"peer", peer_},
                              {"prefix", prefix},
                              {"path_id", p.PathID},
                              {"nh", p.NextHop},
                              {"gen", gen_}});
}

bool adapter::RemovePath(const WirePrefix& wp, const WirePath* path) {
  if (err_) return false;
  const IPPrefix prefix = ToPrefix(wp);
  const rib::RibKind kind = kindOf(path);
  learnAFI(prefix, kind);
  const uint32_t path_id = path && path->attrs ? path->attrs->path_id : 0;
  sync();  // the path may still be queued
  const bool found = table(kind)->Remove(prefix, peer_, path_id);
  if (!withdraws_) withdraws_ = &metrics::Vizo().bmp_messages_total.With({vantage_, "withdraw"});
  withdraws_->Inc();

  const Logger& log = f_->log();
  if (log.Enabled(Level::kDebug)) {
    log.Debug("bmp withdraw", {{"vantage", vantage_},
                               {"rib", rib::RibKindName(kind)},
                               {"peer", peer_},
                               {"prefix", prefix},
                               {"path_id", path_id},
                               {"found", found}});
  }
  return found;
}

void adapter::EndOfRIB(bool post_policy) {
  if (err_ || afi_.load(std::memory_order_relaxed) == 0) return;
  const rib::RibKind kind = locRIB_       ? rib::RibKind::kLocRib
                            : post_policy ? rib::RibKind::kAdjInPost
                                          : rib::RibKind::kAdjInPre;
  // Only a table this sink wrote to has anything of its dump to settle.
  const auto& t = tables_[static_cast<size_t>(kind)];
  if (!t) return;
  writes_->Settle(t);
}

void adapter::Flush() {
  leave(/*keep_paths=*/false);
}

void adapter::Disconnect() {
  leave(/*keep_paths=*/f_ != nullptr && f_->holdAfterDisconnect().ns > 0);
}

void adapter::leave(bool keep_paths) {
  if (err_) return;
  sync();  // the sweeps below must see every path
  int afi;
  bool armed, flushed;
  {
    MutexLock lock(mu_);
    afi = afi_.load(std::memory_order_relaxed);
    armed = armed_;
    flushed = flushed_;
    armed_ = false;
    flushed_ = true;
  }
  if (!flushed) f_->release(vantage_);
  if (!armed) return;

  rib::Store* store = f_->store();
  if (keep_paths) {
    // Until the router is back (its next dump's sweep then drops what it
    // did not send again) or the hold ends (the factory flushes them).
    f_->hold(vantage_, peer_, afi);
  } else {
    for (rib::RibKind k : rib::kAllRibKinds) {
      if (auto t = store->FindTable(rib::Key{vantage_, k, afi})) t->Sweep(peer_, kFlushAll);
    }
  }
  store->PeerDown(vantage_, peer_, afi);
  auto& m = metrics::Vizo();
  m.peer_up.Set({vantage_, peer_.String(), afiText(afi)}, 0);
  m.bmp_messages_total.Inc({vantage_, "peer_down"});
  f_->log().Info("bmp peer down", {{"vantage", vantage_}, {"peer", peer_}, {"afi", afi}});
}

}  // namespace vizo::bmp

namespace vizo::bmp {

std::unique_ptr<Sink> connection::New(const SessionAttrs& session) {
  return f_->newSink(session, &writes_);
}

}  // namespace vizo::bmp
