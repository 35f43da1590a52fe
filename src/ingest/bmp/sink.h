// The seam between the BMP listener (framing, decoding, connections) and the
// program's side (store writes): the sink and sink-factory interfaces the
// listener calls, with the decoder's records (wire/records.h) as arguments.
//
// Moments (per router connection, all calls from that connection's task):
//   Connection start: factory.Open(writers) once; the connection's sinks and
//       their store writes come from what it returns.
//   Peer Up (or the first Route Monitoring of a peer that had none):
//       New(session) for IPv4 unicast, then for IPv6 unicast; then
//       Register() on each sink.
//   Route Monitoring: AddPath/RemovePath once per prefix, on the sink of the
//       prefix's family; an End-of-RIB: EndOfRIB on the sink of its family.
//   Peer Down: Flush() then Unregister() on the IPv4 sink, then on the IPv6
//       sink. The end of the connection: the same for every peer of the
//       router, with Disconnect() in place of Flush().
// A sink that the listener obtains and then discards is flushed first, so the
// factory's live count never leaks.
//
// Deferred writes: the sinks of one connection may queue their table writes
// in the connection's ConnectionSinks, to be applied in the order queued, a
// few hundred at a time, on the listener's writer threads while the
// connection task decodes what follows. Whatever depends on the tables being
// current (a withdrawal's result, a flush, a look at a table's end-of-RIB
// flag, reporting End-of-RIB readiness, the connection's end) syncs first.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "ingest/bmp/wire/records.h"

namespace vizo::bmp {

struct SessionAttrs {
  std::vector<uint8_t> router_addr;               // as registered: 4 or 16 bytes
  std::optional<std::vector<uint8_t>> peer_addr;  // 4 or 16 bytes
  uint32_t local_as = 0;
  uint32_t peer_as = 0;
};

class LanePool;

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status AddPath(const WirePrefix& prefix, const WirePath* path) = 0;
  virtual bool RemovePath(const WirePrefix& prefix, const WirePath* path) = 0;
  virtual void Flush() = 0;
  // The router's connection ended (a Peer Down is Flush): the peer's paths
  // may be worth keeping until the router is back. The default flushes.
  virtual void Disconnect() { Flush(); }
  virtual void Register() {}
  virtual void Unregister() {}
  // The peer's dump of this family in one view (post-policy or not) is
  // complete: the table it filled will be read now rather than rewritten.
  virtual void EndOfRIB(bool /*post_policy*/) {}
};

// The sinks of one router connection and the store writes they share. Called
// from the connection's task only; outlives every sink it made.
class ConnectionSinks {
 public:
  virtual ~ConnectionSinks() = default;
  virtual std::unique_ptr<Sink> New(const SessionAttrs& session) = 0;

  // The queued writes (no-ops where the sinks write at once).
  // Hands every queued write to the writer threads without waiting; the
  // connection is about to wait for input.
  virtual void Push() {}
  // Returns once every queued write is in the store.
  virtual void Sync() {}
  // Sync, and whatever the sinks asked to be done after the writes (a
  // table's settle at End-of-RIB) has been done.
  virtual void Drain() { Sync(); }
  // The writes in flight are at their cap: the connection should stop
  // reading until they drop below it.
  virtual bool Full() const { return false; }
  // While Full(): keeps `ready` and calls it once, from any thread, when the
  // writes in flight have dropped below the cap (an implementation may wait
  // for more room, so that the connection does more per wake-up); returns
  // true. Otherwise returns false and never calls it.
  virtual bool WhenNotFull(std::function<void()> /*ready*/) { return false; }
};

class SinkFactory {
 public:
  virtual ~SinkFactory() = default;
  // A sink that needs no connection's queue.
  virtual std::unique_ptr<Sink> New(const SessionAttrs& session) = 0;
  // The sinks of one connection, whose writes may run on `writers` (null:
  // no writer threads). The default hands out New's sinks and queues nothing.
  virtual std::unique_ptr<ConnectionSinks> Open(LanePool* writers);
};

namespace detail {

class directSinks final : public ConnectionSinks {
 public:
  explicit directSinks(SinkFactory& f) : f_(f) {}
  std::unique_ptr<Sink> New(const SessionAttrs& session) override { return f_.New(session); }

 private:
  SinkFactory& f_;
};

}  // namespace detail

inline std::unique_ptr<ConnectionSinks> SinkFactory::Open(LanePool* /*writers*/) {
  return std::make_unique<detail::directSinks>(*this);
}

}  // namespace vizo::bmp
