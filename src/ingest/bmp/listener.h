// Listener: the BMP receiver library. Accepts BMP connections from registered
// router addresses only, serves each router in a task of its own, decodes its
// messages (wire/) and calls the SinkFactory and sinks (sink.h) at the moments
// sink.h gives. Answers per router its address, sysName and End-of-RIB
// readiness.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "base/time.h"
#include "ingest/bmp/sink.h"

namespace vizo::bmp {

struct RouterInfo {
  std::vector<uint8_t> addr;  // 4 or 16 bytes, as registered
  std::string sys_name;       // from the latest Initiation; empty until one
  // Readiness for VRF 0 per AFI: Ok when every monitored peer with peer
  // distinguisher 0 has sent End-of-RIB for that unicast family; otherwise
  // "no neighbor present", "vrf not present for neighbor" or
  // "end of rib not yet received".
  Status ready4;
  Status ready6;
};

struct ListenerOptions {
  SinkFactory* factory = nullptr;
  Duration keepalive = Duration::Seconds(60);
  Logger log;  // the library's own diagnostics; off by default
  int threads = 2;  // threads serving connections
};

class Listener {
 public:
  explicit Listener(ListenerOptions opts);
  ~Listener();
  // Registers a router (passive, not dynamic). Refuses an address registered
  // before with "router %s already configured,".
  Status AddRouter(std::span<const uint8_t> addr);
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
