// The protocol side of one router connection, apart from sockets: it frames
// the byte stream, decodes each BMP message and makes the factory and sink
// calls of sink.h. The listener feeds it what it reads; tests, fuzzers and
// benchmarks feed it bytes directly. Private to the listener.
//
// Peers are known by (peer distinguisher, peer address). Their life:
//   Peer Up, or the first Route Monitoring of a peer without one (an
//     implicit Peer Up: real senders stream Loc-RIB without any): New for
//     IPv4, New for IPv6, Register on both. A second Peer Up for a known
//     peer keeps its sinks (nothing is obtained that would need discarding)
//     and only refreshes what its OPENs say.
//   Route Monitoring: one AddPath / RemovePath per prefix on the sink of the
//     prefix's family. Adj-RIB-out (the O flag, RFC 8671) is not what the
//     store keeps and is ignored.
//   Peer Down: Flush + Unregister on the IPv4 sink, then the IPv6 one; a Peer
//     Down for an unknown peer does nothing. End() does the same for every
//     peer, in the order they came up, with Disconnect for Flush.
//
// End-of-RIB readiness is published to the RouterRecord per peer: a peer is
// ready for a family once it has sent End-of-RIB for it in every view (pre-
// policy, post-policy, Loc-RIB) it has sent Route Monitoring in. A table dump
// sends one per view, and a router that dumps pre-policy before post-policy
// is not reported ready between the two.
//
// Store writes: the connection opens its sinks with the factory (Open), so
// that the sinks' table writes may run on the listener's writer pool while
// the next messages are decoded. Consume then stops early when the writes in
// flight reach their cap (Progress::full); readiness is published only after
// the writes before the End-of-RIB are in, and End() syncs before it flushes.
//
// Not thread-safe: one RouterConn per connection, used from its task only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "ingest/bmp/listener.h"
#include "ingest/bmp/sink.h"
#include "ingest/bmp/wire/bmp.h"
#include "ingest/bmp/wire/update.h"

namespace vizo::bmp {

struct PeerKey {
  uint64_t distinguisher = 0;
  std::array<uint8_t, 16> addr{};
  uint8_t addr_len = 0;
  friend auto operator<=>(const PeerKey&, const PeerKey&) = default;
};

struct PeerKeyHash {
  size_t operator()(const PeerKey& k) const noexcept;
};

// A registered router, shared by the listener (Routers()) and the router's
// connection. Thread-safe.
class RouterRecord {
 public:
  explicit RouterRecord(std::vector<uint8_t> addr) : addr_(std::move(addr)) {}

  const std::vector<uint8_t>& Addr() const { return addr_; }
  std::string SysName() const;
  void SetSysName(std::string_view name);

  // Claims the router for a connection; false while another holds it.
  bool Attach();
  void Detach();
  bool Attached() const;

  // The readiness of one monitored peer, or its removal.
  void SetPeer(const PeerKey& k, bool ready4, bool ready6);
  void RemovePeer(const PeerKey& k);
  void ClearPeers();
  size_t PeerCount() const;
  // Ok when at least one peer with distinguisher 0 exists and all such peers
  // are ready for `afi` (4 or 6); otherwise the reason.
  Status Ready(int afi) const;

 private:
  struct Readiness {
    bool ready4 = false;
    bool ready6 = false;
  };
  const std::vector<uint8_t> addr_;
  mutable Mutex mu_;
  std::string sys_name_ VIZO_GUARDED_BY(mu_);
  bool attached_ VIZO_GUARDED_BY(mu_) = false;
  std::map<PeerKey, Readiness> peers_ VIZO_GUARDED_BY(mu_);
};

class RouterConn {
 public:
  // `writers` null: no writer threads, the sinks' writes are applied at once.
  RouterConn(RouterRecord& router, SinkFactory& factory, Logger log, LanePool* writers = nullptr,
             OnMalformed on_malformed = nullptr);
  ~RouterConn();  // End()
  RouterConn(const RouterConn&) = delete;
  RouterConn& operator=(const RouterConn&) = delete;

  struct Progress {
    size_t consumed = 0;  // bytes of whole messages handled
    size_t need = 0;      // length of the next, incomplete message when known
    bool close = false;   // framing error or Termination: close the connection
    bool full = false;    // stopped early: the store writes in flight are at their cap
  };
  // Handles every complete message at the start of `buf`.
  Progress Consume(std::span<const uint8_t> buf);
  // Flushes every peer: the connection is over. A second call finds none.
  void End();

  // The deferred store writes.
  // Hands what is queued to the writers: the connection waits for input.
  void PushWrites();
  // Every write so far is in the store when this returns.
  void SyncWrites();
  // After Progress::full: calls `ready` once, from any thread, when Consume
  // may go on; false (and `ready` never called) when it may already.
  bool WhenWritable(std::function<void()> ready);

  const wire::DecodeStats& Stats() const { return decoder_.Stats(); }
  uint64_t Messages() const { return messages_; }
  uint64_t Skipped() const { return skipped_; }

 private:
  struct Peer;
  enum View : uint8_t { kPre = 1, kPost = 2, kLoc = 4 };

  // Returns false when the connection must close.
  bool handle(const wire::Frame& f, std::span<const uint8_t> body);
  void onInitiation(wire::Cursor body);
  void onPeerUp(wire::Cursor body);
  void onPeerDown(wire::Cursor body);
  void onRouteMonitoring(wire::Cursor body);
  Peer* find(const PeerKey& k);
  Peer& peerUp(const wire::PerPeerHeader& h, uint32_t local_as);
  void flush(Peer& p, bool connection_end);
  void publish(Peer& p);
  void skip(const char* what, const Error& e, const char* action = "skip");
  void report(const char* what, const char* action, std::string_view reason);

  RouterRecord& router_;
  Logger log_;
  OnMalformed on_malformed_;
  wire::UpdateDecoder decoder_;
  std::unique_ptr<ConnectionSinks> sinks_;  // before peers_: their sinks use its writes
  std::unordered_map<PeerKey, std::unique_ptr<Peer>, PeerKeyHash> peers_;
  Peer* last_ = nullptr;  // the peer of the previous message: dumps repeat it
  uint64_t next_seq_ = 0;
  // The router's own AS from the latest Peer Up's sent OPEN, for implicit
  // Peer Ups of peer types 0-2.
  uint32_t local_as_ = 0;
  uint64_t messages_ = 0;
  uint64_t skipped_ = 0;
  int64_t read_unix_nanos_ = 0;  // when the bytes Consume handles were read
};

}  // namespace vizo::bmp
