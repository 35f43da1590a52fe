// Builder: writes BMP and BGP messages as bytes, for tests, the demo stream,
// replay benchmarks and fuzz seeds.
//
// The functions produce well-formed messages by default and let a caller
// break exactly one thing on purpose: attributes can be given as raw (flags,
// type, value) triples, NLRI may carry host bits or path identifiers, and
// every message type can also be built from a raw body. Nothing here is used
// on the receive path.
//
//   using namespace vizo::bmp::wire::build;
//   Peer p{.addr = IPAddr::MustParse("192.0.2.1"), .as = 65001};
//   Bytes stream = Initiation("edge1", "lab router");
//   Append(stream, PeerUp(p, IPAddr::MustParse("192.0.2.254"), 179, 40000,
//                         OpenMsg({.as = 65000}), OpenMsg({.as = 65001})));
//   Append(stream, RouteMonitoring(p, Update({}, {Origin(0), ASPath({{kASSequence, {65001}}}),
//                                              NextHop(IPAddr::MustParse("192.0.2.1"))},
//                                          {{IPPrefix::MustParse("10.0.0.0/8")}})));
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "ingest/bmp/wire/protocol.h"

namespace vizo::bmp::wire::build {

using Bytes = std::vector<uint8_t>;

// Big-endian appenders.
void Put8(Bytes& out, uint8_t v);
void Put16(Bytes& out, uint16_t v);
void Put32(Bytes& out, uint32_t v);
void Put64(Bytes& out, uint64_t v);
void Put(Bytes& out, std::span<const uint8_t> b);
inline void Append(Bytes& out, const Bytes& msg) {
  Put(out, msg);
}

// One NLRI entry. The prefix's address bits beyond its length are written as
// they are (IPPrefix::From keeps host bits), so malformed entries can be made.
struct NLRI {
  NLRI(IPPrefix p, std::optional<uint32_t> id = std::nullopt) : prefix(p), path_id(id) {}
  IPPrefix prefix;
  std::optional<uint32_t> path_id;  // written first when present (RFC 7911 §3)
};
void PutNLRI(Bytes& out, const NLRI& n);
Bytes NLRIBlock(const std::vector<NLRI>& entries);

// A path attribute. Encoded with a one-byte length unless the value is longer
// than 255 bytes or flags already has kAttrExtLen.
struct Attr {
  uint8_t flags = 0;
  uint8_t type = 0;
  Bytes value{};
};
void PutAttr(Bytes& out, const Attr& a);

struct Segment {
  uint8_t type = kASSequence;
  std::vector<uint32_t> asns{};
};

Attr Origin(uint8_t code);
// four_octet false writes 2-byte AS numbers (the A-flag form).
Attr ASPath(const std::vector<Segment>& segments, bool four_octet = true);
Attr AS4Path(const std::vector<Segment>& segments);
Attr NextHop(const IPAddr& addr);
Attr MED(uint32_t v);
Attr LocalPref(uint32_t v);
Attr Communities(const std::vector<uint32_t>& values);
Attr LargeCommunities(const std::vector<std::array<uint32_t, 3>>& values);
// Next hop: 4 bytes for an IPv4 address, 16 for IPv6, 32 with a link-local one.
Attr MPReach(uint16_t afi, uint8_t safi, const IPAddr& next_hop,
             const std::optional<IPAddr>& link_local, const std::vector<NLRI>& nlri);
Attr MPUnreach(uint16_t afi, uint8_t safi, const std::vector<NLRI>& withdrawn);
Attr Raw(uint8_t flags, uint8_t type, Bytes value);

// BGP messages, each with marker, length and type.
Bytes BGPMessage(uint8_t type, std::span<const uint8_t> body);
// An UPDATE from parts; the withdrawn routes field holds IPv4 entries.
Bytes Update(const std::vector<NLRI>& withdrawn, const std::vector<Attr>& attrs,
             const std::vector<NLRI>& nlri);
// An UPDATE from raw field contents; the two length fields are computed.
Bytes UpdateRaw(std::span<const uint8_t> withdrawn, std::span<const uint8_t> attrs,
                std::span<const uint8_t> nlri);
Bytes EndOfRIB4();  // RFC 4724 §2: empty UPDATE
Bytes EndOfRIB6();  // RFC 4724 §2: only an empty MP_UNREACH_NLRI for IPv6 unicast

struct AddPathCap {
  uint16_t afi = kAFIIPv4;
  uint8_t safi = kSAFIUnicast;
  uint8_t mode = 0;  // kAddPathReceive | kAddPathSend
};
struct Open {
  uint32_t as = 0;  // > 65535 writes AS_TRANS in My AS (with four_octet)
  uint16_t hold = 90;
  uint32_t bgp_id = 0x01010101;
  bool four_octet = true;  // send the 4-octet AS capability
  std::vector<std::pair<uint16_t, uint8_t>> mp = {{kAFIIPv4, kSAFIUnicast},
                                                  {kAFIIPv6, kSAFIUnicast}};
  std::vector<AddPathCap> add_path{};
};
Bytes OpenMsg(const Open& o);

// The per-peer header. V is set for an IPv6 address of peer types 0-2; other
// flags (kFlagL, kFlagA, kFlagO, kFlagF) are taken from `flags`.
struct Peer {
  uint8_t type = kGlobalInstancePeer;
  uint8_t flags = 0;
  uint64_t distinguisher = 0;
  IPAddr addr{};  // the invalid address writes 16 zero bytes
  uint32_t as = 0;
  uint32_t bgp_id = 0;
  uint32_t ts_sec = 0;
  uint32_t ts_usec = 0;
};
void PutPeerHeader(Bytes& out, const Peer& p);

struct TLV {
  uint16_t type = 0;
  Bytes value{};
};
TLV TextTLV(uint16_t type, std::string_view text);

Bytes BMPMessage(uint8_t type, std::span<const uint8_t> body);
Bytes Initiation(std::string_view sys_name, std::string_view sys_descr);
Bytes InitiationTLVs(const std::vector<TLV>& tlvs);
Bytes Termination(uint16_t reason);
Bytes PeerUp(const Peer& p, const IPAddr& local, uint16_t local_port, uint16_t remote_port,
             std::span<const uint8_t> sent_open, std::span<const uint8_t> received_open,
             const std::vector<TLV>& info = {});
Bytes PeerDown(const Peer& p, uint8_t reason, std::span<const uint8_t> data = {});
Bytes RouteMonitoring(const Peer& p, std::span<const uint8_t> bgp_update);
// Statistics Report: a count then (type, length, value) entries.
Bytes StatisticsReport(const Peer& p, const std::vector<TLV>& stats);
Bytes RouteMirroring(const Peer& p, const std::vector<TLV>& tlvs);

}  // namespace vizo::bmp::wire::build
