// Listener: the BMP receiver library. Accepts BMP connections from registered
// router addresses only, serves each router in a task of its own, decodes its
// messages (wire/) and calls the SinkFactory and sinks (sink.h) at the moments
// sink.h gives. Answers per router its address, sysName and End-of-RIB
// readiness.
//
// Connections: one per router; a connection from an address that is not
// registered, or a second one from a router that has one, is closed right
// after accept, before anything is read. Each connection is one coroutine on
// an io_context run by `threads` threads; it reads in large chunks, buffers at
// most one message (bounded by wire::kMaxMessageLen) and never blocks another
// router. A framing error or a Termination ends the connection; a malformed
// message is skipped. When a connection ends, every peer's sinks are flushed.
//
// Store writes: the sinks of a connection may hand their table writes to a
// pool of writer threads (sink.h, ConnectionSinks), so decoding and storing run
// on different cores. A connection whose writes in flight reach their cap
// stops reading until they drop (backpressure on that router only), and it
// hands what is queued to the writers whenever it is about to wait for input,
// so a paused stream leaves nothing unapplied.
//
// Readiness (Routers()): a peer is ready for a family once it has sent
// End-of-RIB for it in every view (pre-policy, post-policy, Loc-RIB) it has
// sent Route Monitoring in; Loc-RIB instances count as monitored peers.
//
// Lifetime: the factory must outlive the listener. Serve() returns after
// Close() without waiting for connections; they go on until the destructor,
// which closes the listener, waits for a running Serve() to return, ends
// every connection (flushing its sinks) and joins the threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "base/time.h"
#include "ingest/bmp/sink.h"

namespace vizo::bmp {

// Serve's result after Close().
extern const Error ErrListenerClosed;

struct RouterInfo {
  std::vector<uint8_t> addr;  // 4 or 16 bytes, as registered
  std::string sys_name;       // from the latest Initiation; empty until one
  bool connected = false;     // a connection holds the router now
  size_t peers = 0;           // monitored peers of that connection, every VRF
  // Readiness for VRF 0 per AFI: Ok when every monitored peer with peer
  // distinguisher 0 has sent End-of-RIB for that unicast family; otherwise
  // "no neighbor present", "vrf not present for neighbor" or
  // "end of rib not yet received".
  Status ready4;
  Status ready6;
};

// A message the listener could not use whole: skipped ("skip"; an UPDATE
// that cannot be trusted at all, "session-reset", RFC 7606 §2), or an UPDATE
// whose announcements it took as withdrawals ("treat-as-withdraw"). Valid
// for the call it is passed to.
struct MalformedMessage {
  std::span<const uint8_t> router;  // as registered
  std::string_view type;            // "route monitoring", "peer up", ...
  std::string_view action;
  std::string_view reason;
};
// Called from the connection's task, once per such message.
using OnMalformed = std::function<void(const MalformedMessage&)>;

struct ListenerOptions {
  SinkFactory* factory = nullptr;
  // TCP keep-alive on every router connection (0 = off): the first probe
  // after `keepalive` of silence, then `keepalive_count` more
  // `keepalive_interval` apart, and the same total as TCP_USER_TIMEOUT for
  // data the router does not acknowledge. A router that died without
  // closing (power loss, a reboot) thus frees its one connection slot after
  // 55 + 3 × 10 = 85 s instead of the kernel's default of about 11 minutes.
  // The kernel's timers fire late by up to their wheel's granularity (at
  // HZ 250: 2 s for the idle timer, 0.26 s for each probe), so the slot is
  // free at worst about 88 s after the router's last packet, within the
  // 90 s a reconnecting router may wait; 60 s idle came to 92.7 s.
  Duration keepalive = Duration::Seconds(55);
  Duration keepalive_interval = Duration::Seconds(10);
  int keepalive_count = 3;
  Logger log{};                // the library's own diagnostics; off by default
  OnMalformed on_malformed{};  // none: only the library's own log sees them
  int threads = 2;             // threads serving connections
  // Threads applying the sinks' deferred store writes (sink.h), shared by
  // all connections: below 0 one per usable CPU, 0 none (the sinks
  // write from the connection's task).
  int writers = -1;
};

class Listener {
 public:
  explicit Listener(ListenerOptions opts);
  ~Listener();
  // Registers a router (passive, not dynamic). Refuses an address registered
  // before with "router %s already configured,".
  Status AddRouter(std::span<const uint8_t> addr);
  // `fn` is told the address text of every connection from an unregistered
  // router, on the accepting thread, before that connection is closed.
  // Set before Serve.
  void OnUnknownSource(std::function<void(const std::string& remote)> fn);
  // Binds host:port (empty host = all addresses).
  Status Listen(const std::string& hostport);
  // The bound address as host:port text, empty before Listen.
  std::string BoundAddr() const;
  // Accepts and serves until Close() or a listener failure; returns the
  // listener's error (also after Close).
  Status Serve();
  void Close();
  std::vector<RouterInfo> Routers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vizo::bmp
