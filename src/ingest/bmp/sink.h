// The seam between the BMP listener (framing, decoding, connections) and the
// adapter (store writes): the records the decoder produces and the per-peer
// sink / sink factory interface it calls.
//
// Moments (per router connection, all calls from that connection's task):
//   Peer Up (or the first Route Monitoring of a peer that had none):
//       factory.New(session) for IPv4 unicast, then for IPv6 unicast; then
//       Register() on each sink.
//   Route Monitoring: AddPath/RemovePath once per prefix, on the sink of the
//       prefix's family.
//   Peer Down, or the end of the connection for every peer of the router:
//       Flush() then Unregister() on the IPv4 sink, then on the IPv6 sink.
// A sink that the listener obtains and then discards is flushed first, so the
// factory's live count never leaks.
#pragma once

#include <array>
#include <cstdint>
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
  uint32_t path_id = 0;  // set per prefix by the decoder when ADD-PATH is in use
  bool post_policy = false;
  std::optional<std::vector<WireASSegment>> as_path;
  std::optional<std::vector<uint32_t>> communities;
  std::optional<std::vector<std::array<uint32_t, 3>>> large_communities;
  std::optional<WireBasic> basic;
};

// One path record: the receive time (the per-peer header's timestamp seconds,
// or the local time when that is zero) and the attributes (absent for a
// non-BGP path).
struct WirePath {
  uint32_t received_unix = 0;
  const WireAttrs* attrs = nullptr;
};

struct SessionAttrs {
  std::vector<uint8_t> router_addr;           // as registered: 4 or 16 bytes
  std::optional<std::vector<uint8_t>> peer_addr;  // 4 or 16 bytes
  uint32_t local_as = 0;
  uint32_t peer_as = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status AddPath(const WirePrefix& prefix, const WirePath* path) = 0;
  virtual bool RemovePath(const WirePrefix& prefix, const WirePath* path) = 0;
  virtual void Flush() = 0;
  virtual void Register() {}
  virtual void Unregister() {}
};

class SinkFactory {
 public:
  virtual ~SinkFactory() = default;
  virtual std::unique_ptr<Sink> New(const SessionAttrs& session) = 0;
};

}  // namespace vizo::bmp
