// BMP message decoding (RFC 7854, RFC 9069, RFC 8671) and the BGP OPEN
// capabilities a collector needs (RFC 4760, RFC 6793, RFC 7911).
//
// Framing first: PeekFrame looks at the common header of the next message in
// a stream and says whether it is complete, incomplete, or a framing error
// (wrong version, impossible length) after which the stream cannot be trusted
// and the connection must close. Each Parse* function then decodes the body
// of one framed message (the bytes after the common header) through a
// Cursor; an error means the message is malformed and is skipped, the stream
// goes on. Decoded views (strings, spans) point into the caller's buffer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "ingest/bmp/wire/cursor.h"
#include "ingest/bmp/wire/protocol.h"

namespace vizo::bmp::wire {

struct Frame {
  uint8_t type = 0;
  uint32_t length = 0;  // whole message, common header included
};

enum class FrameStatus { kNeedMore, kReady, kBadVersion, kBadLength };

// Reads the common header at the start of `buf` (RFC 7854 §4.1). kReady means
// `buf` holds the whole message of f.length bytes; kNeedMore that more bytes
// must arrive first (f.length is set once the header is complete). A length
// below the header size or above kMaxMessageLen is kBadLength.
FrameStatus PeekFrame(std::span<const uint8_t> buf, Frame& f);

// The per-peer header (RFC 7854 §4.2) with its flags interpreted per peer
// type: for the Loc-RIB instance peer (type 3, RFC 9069 §4.1) 0x80 is F, not
// V, and L, A and O do not exist.
struct PerPeerHeader {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint64_t distinguisher = 0;
  // The peer address in its wire size: 16 bytes with V, otherwise the last 4
  // bytes of the field. A Loc-RIB peer's zero address becomes 4 zero bytes
  // (0.0.0.0); a non-zero one is read as IPv4 when it looks like one.
  std::array<uint8_t, 16> addr{};
  uint8_t addr_len = 4;
  uint32_t as = 0;
  uint32_t bgp_id = 0;
  uint32_t ts_sec = 0;
  uint32_t ts_usec = 0;

  bool LocRIB() const { return type == kLocRIBInstancePeer; }
  bool PostPolicy() const { return !LocRIB() && (flags & kFlagL); }
  bool LegacyASPath() const { return !LocRIB() && (flags & kFlagA); }
  bool AdjRIBOut() const { return !LocRIB() && (flags & kFlagO); }
};

// Reads a per-peer header. Fails on truncation and on peer types above 3,
// whose flags we cannot interpret.
Status ReadPerPeerHeader(Cursor& c, PerPeerHeader& h);

// Capabilities of one BGP OPEN message.
struct OpenInfo {
  uint16_t my_as = 0;           // the 2-octet My Autonomous System field
  std::optional<uint32_t> as4;  // the 4-octet AS capability (RFC 6793 §3)
  uint32_t bgp_id = 0;
  bool mp_ipv4 = false;  // multiprotocol capability for IPv4 / IPv6 unicast
  bool mp_ipv6 = false;
  // ADD-PATH Send/Receive field per family (index 0 IPv4, 1 IPv6 unicast).
  std::array<uint8_t, 2> add_path{};

  // The speaker's AS: the capability's value when My AS is AS_TRANS.
  uint32_t LocalAS() const { return my_as == kASTrans && as4 ? *as4 : my_as; }
};

// Reads one whole BGP OPEN message (header included) from `c`. Unknown
// parameters and capabilities are skipped; extended optional parameters
// (RFC 9072) are understood.
Result<OpenInfo> ReadOpen(Cursor& c);

// What a monitored session's two OPENs say about the UPDATEs the router
// received from the peer: `sent` is the router's OPEN, `received` the peer's.
struct SessionCaps {
  bool as4 = true;  // both speak 4-octet AS numbers (RFC 6793 §4.1)
  // Path identifiers on routes from the peer (RFC 7911 §5): the peer may send
  // and the router may receive. Only a hint for the per-block decision.
  std::array<bool, 2> add_path{};
};
SessionCaps Negotiate(const OpenInfo& sent, const OpenInfo& received);

struct InitiationMsg {
  std::optional<std::string_view> sys_name;  // the last sysName TLV
  std::optional<std::string_view> sys_descr;
};
Result<InitiationMsg> ParseInitiation(Cursor body);

struct PeerUpMsg {
  PerPeerHeader peer;
  OpenInfo sent;
  OpenInfo received;
};
// Information TLVs after the OPENs are informational; a malformed TLV area is
// ignored rather than losing the Peer Up.
Result<PeerUpMsg> ParsePeerUp(Cursor body);

struct PeerDownMsg {
  PerPeerHeader peer;
  uint8_t reason = 0;
};
Result<PeerDownMsg> ParsePeerDown(Cursor body);

struct RouteMonitoringMsg {
  PerPeerHeader peer;
  std::span<const uint8_t> update;  // the UPDATE body after the BGP header
};
// Fails unless the body carries a complete BGP UPDATE; bytes after it are
// ignored.
Result<RouteMonitoringMsg> ParseRouteMonitoring(Cursor body);

// Statistics Report and Route Mirroring are read through to prove they are
// well formed, then dropped: the store has no place for them.
Status CheckStatisticsReport(Cursor body);
Status CheckRouteMirroring(Cursor body);
// Termination: checks its TLVs; the caller closes either way.
Status CheckTermination(Cursor body);

}  // namespace vizo::bmp::wire
