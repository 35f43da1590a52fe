// Package-private: the per-peer sink through which decoded BMP routes enter
// the route store, and the Factory's per-connection side that makes them.
// Only the factory and tests include this header.
//
// The listener asks the Factory (factory.h) for one sink per monitored peer
// and address family at Peer Up and then calls it once per announced prefix
// (AddPath), once per withdrawn prefix (RemovePath) and once when the peer or
// the router's connection goes (Flush). The sink
//   - learns its family from its first prefix and announces the peer up in the
//     store (PeerUp, vizo_peer_up);
//   - picks the table: "loc-rib" for the router's own Loc-RIB (RFC 9069),
//     else "adj-in-post" for post-policy paths (L flag), else "adj-in-pre";
//   - leaves the AS path, communities and large communities texts to its
//     writer, which renders and interns them (write/table_writer.h);
//   - stamps every path with its peer's generation so that the resync sweep
//     can drop what earlier sessions left behind;
//   - on Flush removes all of its peer's paths of its family and announces
//     the peer down; at the end of the router's connection it does the same,
//     unless the factory holds paths after a disconnect, which keeps them;
//   - at End-of-RIB asks its writer to settle the lookup index of the table
//     the dump filled, so that a fresh table answers from it at once.
//
// The sink queues its upserts in the writer it was made with (the
// connection's, or one of its own without threads), with the UPDATE's
// numbers from which the writer makes the three texts, and does everything
// else at once; it syncs that queue before a withdrawal, a flush and its
// first look at a table's end-of-RIB flag.
//
// Threading: the listener calls one sink from one connection task at a time;
// the watcher reads the same factory and tables concurrently. Lock order: the
// sink's mu_ before the factory's lock and before the store's and tables'
// locks; never the reverse.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/ip.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "ingest/bmp/convert.h"
#include "ingest/bmp/sink.h"
#include "ingest/bmp/write/attr_text.h"
#include "ingest/bmp/write/table_writer.h"
#include "rib/table.h"
#include "rib/types.h"

namespace vizo::metrics {
class CounterCell;
}

namespace vizo::bmp {

class Factory;

class adapter final : public Sink {
 public:
  // The refusing sink for an unconfigured router: every operation is refused
  // with `err` and nothing is touched.
  explicit adapter(Error err);
  // `gens` holds the peer's current generation for AFI 4 and AFI 6 at the
  // moment the sink is made; the sink takes the one of the family it learns.
  // `writes` null: the sink makes a writer of its own, without threads.
  adapter(Factory* f, TableWriter* writes, std::string vantage, IPAddr peer, uint32_t asn,
          bool locRIB, std::array<uint64_t, 2> gens);
  ~adapter() override;

  Status AddPath(const WirePrefix& prefix, const WirePath* path) override;
  bool RemovePath(const WirePrefix& prefix, const WirePath* path) override;
  void Flush() override;
  // With a hold after disconnect (Factory), keeps the paths and leaves them
  // to the factory; otherwise Flush.
  void Disconnect() override;
  void EndOfRIB(bool post_policy) override;

  // Introspection for tests.
  uint64_t gen() const { return gen_; }
  int afi() const { return afi_.load(std::memory_order_acquire); }
  bool locRIB() const { return locRIB_; }
  const IPAddr& peer() const { return peer_; }
  const std::string& vantage() const { return vantage_; }
  bool refusing() const { return err_.has_value(); }

 private:
  // What the paths of one decoded attribute set share, made once per set (an
  // UPDATE's prefixes share one): the peer's fields, next hop, MED, local
  // preference and origin (the texts are the writer's). AddPath sets the
  // per-prefix fields in place.
  struct Rendered {
    uint64_t serial = 0;
    bool valid = false;
    rib::Path path;
  };

  rib::RibKind kindOf(const WirePath* path) const;
  // Flush and Disconnect: off the live count, the peer down, its paths
  // removed or held.
  void leave(bool keep_paths);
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
  // Written by learnAFI under mu_, read by the calling task only (the one
  // that wrote it), so reads need no lock.
  uint64_t gen_ = 0;

  Mutex mu_;                 // also serialises afi_'s one write
  std::atomic<int> afi_{0};  // 0 until learned; read lock-free on the hot path
  bool armed_ VIZO_GUARDED_BY(mu_) = false;
  bool flushed_ VIZO_GUARDED_BY(mu_) = false;

  std::unique_ptr<TableWriter> own_writes_;  // when made without a connection's
  TableWriter* writes_ = nullptr;            // set unless refusing

  // Caches of the calling task (no lock: one task calls the sink at a time).
  std::array<std::shared_ptr<rib::Table>, 3> tables_;  // by RibKind; tables live forever
  std::atomic<int64_t>* last_ = nullptr;               // the factory's last-add cell
  metrics::CounterCell* adds_ = nullptr;
  metrics::CounterCell* withdraws_ = nullptr;
  Rendered cache_;
};

// The sinks of one router connection: each gets the connection's writer.
class connection final : public ConnectionSinks {
 public:
  connection(Factory* f, LanePool* writers, const WriterOptions& opts)
      : f_(f), writes_(writers, opts) {}
  std::unique_ptr<Sink> New(const SessionAttrs& session) override;
  void Push() override { writes_.Push(); }
  void Sync() override { writes_.Sync(); }
  void Drain() override { writes_.Drain(); }
  bool Full() const override { return writes_.Full(); }
  bool WhenNotFull(std::function<void()> ready) override {
    return writes_.WhenNotFull(std::move(ready));
  }

 private:
  Factory* f_;
  TableWriter writes_;
};

}  // namespace vizo::bmp
