// Numbers of the BMP (RFC 7854, RFC 9069, RFC 8671) and BGP (RFC 4271,
// RFC 4760, RFC 6793, RFC 7911, RFC 8092, RFC 1997) wire formats that the
// decoder and the byte builder share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vizo::bmp::wire {

// BMP common header (RFC 7854 §4.1): version, 32-bit length, type.
inline constexpr uint8_t kBMPVersion = 3;
inline constexpr size_t kCommonHeaderLen = 6;
// Longest BMP message we accept. The largest real one is a Route Monitoring
// carrying an RFC 8654 extended BGP message (64 KiB) or a Peer Up with two of
// them; anything far above that is a framing error, and the cap bounds what
// one connection may make us buffer.
inline constexpr uint32_t kMaxMessageLen = 16u << 20;

enum MsgType : uint8_t {
  kRouteMonitoring = 0,
  kStatisticsReport = 1,
  kPeerDown = 2,
  kPeerUp = 3,
  kInitiation = 4,
  kTermination = 5,
  kRouteMirroring = 6,
};

// Per-peer header (RFC 7854 §4.2): type, flags, distinguisher, address, AS,
// BGP ID, timestamp seconds and microseconds.
inline constexpr size_t kPerPeerHeaderLen = 42;
enum PeerType : uint8_t {
  kGlobalInstancePeer = 0,
  kRDInstancePeer = 1,
  kLocalInstancePeer = 2,
  kLocRIBInstancePeer = 3,  // RFC 9069
};
// Flags of peer types 0-2.
inline constexpr uint8_t kFlagV = 0x80;  // IPv6 peer address
inline constexpr uint8_t kFlagL = 0x40;  // post-policy
inline constexpr uint8_t kFlagA = 0x20;  // legacy 2-octet AS_PATH
inline constexpr uint8_t kFlagO = 0x10;  // adj-RIB-out (RFC 8671)
// The only flag of peer type 3 (RFC 9069 §4.2): the Loc-RIB is filtered.
inline constexpr uint8_t kFlagF = 0x80;

// Initiation / Termination / Peer Up information TLV types.
inline constexpr uint16_t kInfoString = 0;
inline constexpr uint16_t kInfoSysDescr = 1;
inline constexpr uint16_t kInfoSysName = 2;
inline constexpr uint16_t kTermReason = 1;

// BGP message header (RFC 4271 §4.1): 16-byte marker, length, type.
inline constexpr size_t kBGPHeaderLen = 19;
inline constexpr size_t kBGPMaxLen = 65535;  // RFC 8654 extended messages
enum BGPType : uint8_t { kBGPOpen = 1, kBGPUpdate = 2, kBGPNotification = 3, kBGPKeepalive = 4 };

// OPEN optional parameters and capabilities.
inline constexpr uint8_t kParamCapabilities = 2;
inline constexpr uint8_t kParamExtendedLength = 255;  // RFC 9072
inline constexpr uint8_t kCapMultiprotocol = 1;       // RFC 4760
inline constexpr uint8_t kCapFourOctetAS = 65;        // RFC 6793
inline constexpr uint8_t kCapAddPath = 69;            // RFC 7911
inline constexpr uint32_t kASTrans = 23456;           // RFC 6793 §9

inline constexpr uint16_t kAFIIPv4 = 1;
inline constexpr uint16_t kAFIIPv6 = 2;
inline constexpr uint8_t kSAFIUnicast = 1;

// ADD-PATH Send/Receive field (RFC 7911 §4).
inline constexpr uint8_t kAddPathReceive = 1;
inline constexpr uint8_t kAddPathSend = 2;

// Path attribute flags and type codes.
inline constexpr uint8_t kAttrOptional = 0x80;
inline constexpr uint8_t kAttrTransitive = 0x40;
inline constexpr uint8_t kAttrPartial = 0x20;
inline constexpr uint8_t kAttrExtLen = 0x10;
enum AttrType : uint8_t {
  kAttrOrigin = 1,
  kAttrASPath = 2,
  kAttrNextHop = 3,
  kAttrMED = 4,
  kAttrLocalPref = 5,
  kAttrAtomicAggregate = 6,
  kAttrAggregator = 7,
  kAttrCommunities = 8,
  kAttrMPReach = 14,
  kAttrMPUnreach = 15,
  kAttrAS4Path = 17,
  kAttrAS4Aggregator = 18,
  kAttrLargeCommunity = 32,
};

// AS_PATH segment types (RFC 4271 §4.3, RFC 5065 §3).
enum SegmentType : uint8_t {
  kASSet = 1,
  kASSequence = 2,
  kASConfedSequence = 3,
  kASConfedSet = 4,
};

}  // namespace vizo::bmp::wire
