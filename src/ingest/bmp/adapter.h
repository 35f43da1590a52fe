// The per-peer sink through which decoded BMP routes enter the route store.
//
// The listener asks the Factory (factory.h) for one sink per monitored peer
// and address family at Peer Up and then calls it once per announced prefix
// (AddPath), once per withdrawn prefix (RemovePath) and once when the peer or
// the router's connection goes (Flush). The sink
//   - learns its family from its first prefix and announces the peer up in the
//     store (PeerUp, vizo_peer_up);
//   - picks the table: "loc-rib" for the router's own Loc-RIB (RFC 9069),
//     else "adj-in-post" for post-policy paths (L flag), else "adj-in-pre";
//   - renders AS path, communities and large communities as the texts that
//     the API serves (interned, cached per decoded attribute set);
//   - stamps every path with its peer's generation so that the resync sweep
//     can drop what earlier sessions left behind;
//   - on Flush removes all of its peer's paths of its family and announces
//     the peer down;
//   - at End-of-RIB settles the lookup index of the table the dump filled,
//     so that a fresh table answers from it at once.
//
// Given the connection's TableWriter (Defer), the sink queues its upserts
// there, with the UPDATE's numbers from which the writer renders and interns
// the three texts, and does everything else at once; it syncs that queue
// before a withdrawal, a flush and its first look at a table's end-of-RIB
// flag.
//
// Threading: the listener calls one sink from one connection task at a time;
// the watcher reads the same factory and tables concurrently. Lock order: the
// sink's mu_ before the factory's lock and before the store's and tables'
// locks; never the reverse.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/result.h"
#include "ingest/bmp/sink.h"
#include "rib/intern.h"
#include "rib/table.h"
#include "rib/types.h"

namespace vizo::metrics {
class CounterCell;
}

namespace vizo::bmp {

class Factory;
class TableWriter;

// Texts of AS_PATH, COMMUNITIES and LARGE_COMMUNITY as stored in rib::Path
// (renderings in attr_text.h).
std::string RenderASPath(const std::vector<WireASSegment>& segs);
std::string RenderCommunities(const std::vector<uint32_t>& comms);
std::string RenderLargeCommunities(const std::vector<std::array<uint32_t, 3>>& lcs);

// 4 bytes → IPv4, 16 bytes → IPv6 unmapped to IPv4 when IPv4-mapped, anything
// else (or absent) → the invalid address. Never a zone.
IPAddr ToIPAddr(std::span<const uint8_t> raw);
IPAddr ToIPAddr(const std::vector<uint8_t>& raw);
IPAddr ToIPAddr(const std::optional<std::vector<uint8_t>>& raw);
// The address through ToIPAddr and the length as received (host bits kept);
// invalid when the address is, or when the length exceeds the family's size.
IPPrefix ToPrefix(const WirePrefix& p);
// The session is the router's Loc-RIB instance: an unspecified peer address
// (0.0.0.0 or ::) with the router's own AS as peer AS, as RFC 9069 §5 gives it.
bool IsLocRIBPeer(const SessionAttrs& s);

class adapter final : public Sink {
 public:
  // The refusing sink for an unconfigured router: every operation is refused
  // with `err` and nothing is touched.
  explicit adapter(Error err);
  // `gens` holds the peer's current generation for AFI 4 and AFI 6 at the
  // moment the sink is made; the sink takes the one of the family it learns.
  adapter(Factory* f, std::string vantage, IPAddr peer, uint32_t asn, bool locRIB,
          std::array<uint64_t, 2> gens);
  ~adapter() override;

  Status AddPath(const WirePrefix& prefix, const WirePath* path) override;
  bool RemovePath(const WirePrefix& prefix, const WirePath* path) override;
  void Flush() override;
  void EndOfRIB(bool post_policy) override;
  void Defer(WriteBehind* writes) override;

  // Introspection for tests.
  uint64_t gen() const { return gen_; }
  int afi() const { return afi_.load(std::memory_order_acquire); }
  bool locRIB() const { return locRIB_; }
  const IPAddr& peer() const { return peer_; }
  const std::string& vantage() const { return vantage_; }
  bool refusing() const { return err_.has_value(); }

 private:
  // What the paths of one decoded attribute set share, made once per set (an
  // UPDATE's prefixes share one): the peer's fields, the rendered, interned
  // texts (left empty when the write queue makes them), next hop, MED, local
  // preference and origin. AddPath sets the per-prefix fields in place.
  struct Rendered {
    uint64_t serial = 0;
    bool valid = false;
    rib::Path path;
  };

  rib::RibKind kindOf(const WirePath* path) const;
  void learnAFI(const IPPrefix& prefix, rib::RibKind kind);
  void learnAFISlow(const IPPrefix& prefix, rib::RibKind kind);
  // The table of `kind`, looked up in the store on first use.
  const std::shared_ptr<rib::Table>& table(rib::RibKind kind) {
    const auto& t = tables_[static_cast<size_t>(kind)];
    return t ? t : findTable(kind);
  }
  [[gnu::noinline]] const std::shared_ptr<rib::Table>& findTable(rib::RibKind kind);
  void sync();
  // The cached path of `a`'s set; made again when the set is another one.
  rib::Path& render(const WireAttrs& a) {
    return cache_.valid && cache_.serial == a.serial ? cache_.path : renderNew(a);
  }
  [[gnu::noinline]] rib::Path& renderNew(const WireAttrs& a);
  [[gnu::cold]] void logAdd(const IPPrefix& prefix, rib::RibKind kind, const rib::Path& p) const;

  Factory* f_ = nullptr;
  std::optional<Error> err_;
  std::string vantage_;
  IPAddr peer_;
  uint32_t asn_ = 0;
  bool locRIB_ = false;
  std::array<uint64_t, 2> gens_at_new_{};
  uint64_t gen_ = 0;  // written under mu_ by learnAFI; read by the calling task only

  std::mutex mu_;            // guards afi_ (writes), armed_, flushed_, gen_ re-arm
  std::atomic<int> afi_{0};  // 0 until learned; read lock-free on the hot path
  bool armed_ = false;       // guarded by mu_
  bool flushed_ = false;     // guarded by mu_

  TableWriter* writes_ = nullptr;  // the connection's, when writes are deferred

  // Caches of the calling task (no lock: one task calls the sink at a time).
  std::array<std::shared_ptr<rib::Table>, 3> tables_;  // by RibKind; tables live forever
  std::atomic<int64_t>* last_ = nullptr;               // the factory's last-add cell
  metrics::CounterCell* adds_ = nullptr;
  metrics::CounterCell* withdraws_ = nullptr;
  Rendered cache_;
  std::array<rib::IStr, 3> prev_;       // by TextKind: the texts interned last
  std::array<std::string, 3> scratch_;  // rendering buffers, capacity kept
  std::vector<uint32_t> words_;         // the attribute set's numbers, capacity kept
};

}  // namespace vizo::bmp
