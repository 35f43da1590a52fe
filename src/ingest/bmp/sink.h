// The seam between the BMP listener (framing, decoding, connections) and the
// adapter (store writes): the records the decoder produces and the per-peer
// sink / sink factory interface it calls.
//
// Moments (per router connection, all calls from that connection's task):
//   Peer Up (or the first Route Monitoring of a peer that had none):
//       factory.New(session) for IPv4 unicast, then for IPv6 unicast; then
//       Register() on each sink.
//   Route Monitoring: AddPath/RemovePath once per prefix, on the sink of the
//       prefix's family; an End-of-RIB: EndOfRIB on the sink of its family.
//   Peer Down, or the end of the connection for every peer of the router:
//       Flush() then Unregister() on the IPv4 sink, then on the IPv6 sink.
// A sink that the listener obtains and then discards is flushed first, so the
// factory's live count never leaks.
//
// Deferred writes: a listener that runs writer threads asks the factory for
// one WriteBehind per connection and hands it to every sink of that
// connection (Defer). Such sinks may queue their table writes there; the
// writes are applied in the order queued, a few hundred at a time, on the
// writer threads, while the connection task decodes what follows. Whatever
// depends on the tables being current (a withdrawal's result, a flush, a
// look at a table's end-of-RIB flag, reporting End-of-RIB readiness, the
// connection's end) syncs first. A sink used on its own writes at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/ip.h"
#include "base/result.h"

namespace vizo::bmp {

// A prefix as decoded: the address in its wire size (4 or 16 bytes) and the
// length as received (host bits as received).
struct WirePrefix {
  std::array<uint8_t, 16> addr{};
  uint8_t addr_len = 0;  // 4 or 16
  uint8_t bits = 0;
};

struct WireASSegment {
  uint8_t type = 0;  // 1 AS_SET, 2 AS_SEQUENCE, 3/4 confederation
  std::vector<uint32_t> asns;
};

struct WireBasic {
  std::optional<IPAddr> next_hop;
  uint32_t local_pref = 0;
  uint32_t med = 0;
  uint8_t origin = 0;
};

// The attributes of one UPDATE, shared by all its prefixes. `serial` is unique
// per decoded attribute set within a process, so a sink may cache texts it
// rendered from the same set.
struct WireAttrs {
  uint64_t serial = 0;
  // The serial the set got when it was decoded: UPDATEs that reuse a decoded
  // set (each with a serial of its own) share it, and a change of next hop
  // alone keeps it, so equal values mean equal AS path and community texts.
  // 0 when unknown.
  uint64_t built = 0;
  uint32_t path_id = 0;  // set per prefix by the decoder when ADD-PATH is in use
  bool post_policy = false;
  std::optional<std::vector<WireASSegment>> as_path;
  std::optional<std::vector<uint32_t>> communities;
  std::optional<std::vector<std::array<uint32_t, 3>>> large_communities;
  std::optional<WireBasic> basic;
};

// One path record: the receive time (the per-peer header's timestamp seconds,
// or the local time when that is zero), the attributes (absent for a
// non-BGP path) and, when the caller knows it, the local time the message
// was read (nanoseconds since the epoch; 0: the sink reads the clock), so
// that a sink need not read the clock per prefix.
struct WirePath {
  uint32_t received_unix = 0;
  const WireAttrs* attrs = nullptr;
  int64_t read_unix_nanos = 0;
};

struct SessionAttrs {
  std::vector<uint8_t> router_addr;               // as registered: 4 or 16 bytes
  std::optional<std::vector<uint8_t>> peer_addr;  // 4 or 16 bytes
  uint32_t local_as = 0;
  uint32_t peer_as = 0;
};

class LanePool;

// The queued store writes of one connection. Called from the connection's
// task only (the writes themselves run on the pool's threads).
class WriteBehind {
 public:
  virtual ~WriteBehind() = default;
  // Hands every queued write to the writer threads without waiting; the
  // connection is about to wait for input.
  virtual void Push() = 0;
  // Returns once every queued write is in the store.
  virtual void Sync() = 0;
  // The writes in flight are at their cap: the connection should stop
  // reading until they drop below it.
  virtual bool Full() const = 0;
  // While Full(): keeps `ready` and calls it once, from any thread, when the
  // writes in flight have dropped below the cap (an implementation may wait
  // for more room, so that the connection does more per wake-up); returns
  // true. Otherwise returns false and never calls it.
  virtual bool WhenNotFull(std::function<void()> ready) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status AddPath(const WirePrefix& prefix, const WirePath* path) = 0;
  virtual bool RemovePath(const WirePrefix& prefix, const WirePath* path) = 0;
  virtual void Flush() = 0;
  virtual void Register() {}
  virtual void Unregister() {}
  // The peer's dump of this family in one view (post-policy or not) is
  // complete: the table it filled will be read now rather than rewritten.
  virtual void EndOfRIB(bool /*post_policy*/) {}
  // The connection's queue of deferred writes (see above); it outlives the
  // sink. A sink may ignore it and write at once.
  virtual void Defer(WriteBehind* /*writes*/) {}
};

class SinkFactory {
 public:
  virtual ~SinkFactory() = default;
  virtual std::unique_ptr<Sink> New(const SessionAttrs& session) = 0;
  // A queue of deferred writes for one connection, applied on `writers`;
  // none (the default) makes the sinks write at once.
  virtual std::unique_ptr<WriteBehind> NewWriteBehind(LanePool& /*writers*/) { return nullptr; }
};

}  // namespace vizo::bmp
