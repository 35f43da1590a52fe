// Factory: hands out the per-peer sinks (internal/adapter.h), each with the
// writer of its connection (write/table_writer.h), and keeps the three small
// registries that all sinks and the session watcher share.
//
//   generations  (vantage, peer, AFI) → uint64, created with 1 by the first
//                New for the peer, raised by one at every re-arm. Every stored
//                path carries its sink's generation; the resync sweep drops a
//                peer's paths below the current one.
//   live count   vantage → sinks handed out and not yet flushed; a vantage's
//                BMP session is up while it is above 0 (a Peer Up adds 2, a
//                Peer Down takes 2).
//   last add     (vantage, AFI) → time of the most recently stored path; the
//                watcher's quiet rule reads it.
//   held paths   (vantage, peer, AFI) → until when the paths of a peer whose
//                router's connection ended are kept (hold after disconnect,
//                0 by default: they are removed at once, as at a Peer Down).
//                The peer's next sink cancels its hold and raises its
//                generations, so the next resync sweep drops whatever the
//                router did not send again; ExpireHolds removes the paths
//                of a hold that ran out.
//
// Why generations are kept per address family: a peer's IPv4 and IPv6 sinks
// re-arm independently. With one number per peer, the first sink to re-arm
// would raise it and the other family's sink would go on stamping the old
// value, so the next sweep of that family would drop the paths it had just
// stored. Per family, each sink compares and raises its own number, and each
// sweep applies the numbers of its own family. A sink also adopts a number
// that a sibling sink (same peer and family, another VRF or router of the
// vantage) raised after it was made, so its fresh paths are never below the
// number the sweep applies.
//
// Threading: all operations may be called from any thread. mu_ is a leaf
// lock: nothing is called while it is held. The last-add cells are atomics so
// that the sinks' hot path stamps them without taking mu_; mu_ guards the
// maps themselves.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/logger.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "ingest/bmp/sink.h"
#include "ingest/bmp/write/table_writer.h"
#include "rib/store.h"

namespace vizo::bmp {

// Maps a router's address to its vantage id.
using VantageOf = std::function<std::optional<std::string>(const IPAddr&)>;

// The error of the refusing sink.
extern const Error ErrRouterNotConfigured;

class Factory final : public SinkFactory {
 public:
  // `writer`: what every connection's writer is made with (tests lower the
  // cap and watch the settles); `hold`: how long a peer's paths outlast its
  // router's connection.
  Factory(rib::Store* store, VantageOf vantageOf, Logger log, WriterOptions writer = {},
          Duration hold = {});
  ~Factory() override;

  // A connection's sinks, sharing one writer on `writers` (null: a writer
  // without threads). The listener opens one per router connection and asks
  // it for the sinks at Peer Up, once for IPv4 unicast and once for IPv6
  // unicast. A router that maps to no vantage gets refusing sinks.
  std::unique_ptr<ConnectionSinks> Open(LanePool* writers) override;
  // A sink with a writer of its own, without threads: each path is in its
  // table when AddPath returns.
  std::unique_ptr<Sink> New(const SessionAttrs& session) override;

  // Registry operations (the sinks' re-arm rule and the watcher).
  uint64_t bump(const std::string& vantage, const IPAddr& peer, int afi);
  uint64_t Generation(const std::string& vantage, const IPAddr& peer, int afi) const;
  void touch(const std::string& vantage, int afi);
  bool SessionUp(const std::string& vantage) const;
  Timestamp LastAdd(const std::string& vantage, int afi) const;
  // The resync sweep of one vantage and AFI: drops every peer's paths below
  // its current generation from the vantage's existing tables of that AFI and
  // marks them complete (end-of-RIB set, stale cleared).
  void Sweep(const std::string& vantage, int afi);
  // Every peer ever seen for the vantage, down ones included; no order.
  std::vector<IPAddr> Peers(const std::string& vantage) const;
  // Removes the paths of every hold that ended before `now` ("bmp hold
  // expired" per peer and family); the watcher calls it every tick.
  void ExpireHolds(Timestamp now);

  rib::Store* store() const { return store_; }
  const Logger& log() const { return log_; }
  const WriterOptions& writerOptions() const { return writer_; }
  Duration holdAfterDisconnect() const { return hold_; }

 private:
  friend class adapter;
  friend class connection;

  std::unique_ptr<Sink> newSink(const SessionAttrs& session, TableWriter* writes);

  struct GenKey {
    std::string vantage;
    IPAddr peer;
    int afi;
    friend bool operator==(const GenKey&, const GenKey&) = default;
  };
  struct GenKeyHash {
    size_t operator()(const GenKey& k) const noexcept;
  };
  struct AfiKey {
    std::string vantage;
    int afi;
    friend bool operator==(const AfiKey&, const AfiKey&) = default;
  };
  struct AfiKeyHash {
    size_t operator()(const AfiKey& k) const noexcept;
  };
  // Unix nanoseconds of the last stored path; 0 = never.
  using LastCell = std::atomic<int64_t>;

  // A sink's first Flush takes it off the live count (never below 0).
  void release(const std::string& vantage);
  // The last-add cell of (vantage, afi), created on first use; stable for the
  // life of the factory.
  LastCell* lastCell(const std::string& vantage, int afi);
  // Keeps the peer's paths of this family for the hold time from now.
  void hold(const std::string& vantage, const IPAddr& peer, int afi);

  rib::Store* store_;
  VantageOf vantageOf_;
  Logger log_;
  const WriterOptions writer_;
  const Duration hold_;

  mutable Mutex mu_;
  std::unordered_map<GenKey, uint64_t, GenKeyHash> gens_ VIZO_GUARDED_BY(mu_);
  std::unordered_map<std::string, int64_t> live_ VIZO_GUARDED_BY(mu_);
  std::unordered_map<AfiKey, std::unique_ptr<LastCell>, AfiKeyHash> last_ VIZO_GUARDED_BY(mu_);
  std::unordered_map<GenKey, Timestamp, GenKeyHash> held_ VIZO_GUARDED_BY(mu_);  // until when
};

}  // namespace vizo::bmp
