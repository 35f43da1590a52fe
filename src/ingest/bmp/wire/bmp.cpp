#include "ingest/bmp/wire/bmp.h"

#include <cstring>

namespace vizo::bmp::wire {

namespace {

// A malformed message is skipped and at most logged at debug level, so its
// error is a plain text.
tl::unexpected<Error> Bad(const char* text) {
  return Fail(Error::New(text));
}

// Reads (type, length, value) TLVs with 16-bit type and length until `c` is
// empty, calling f(type, value cursor). False on a TLV that overruns.
template <typename F>
bool ForEachTLV(Cursor c, F&& f) {
  while (!c.empty()) {
    uint16_t type, len;
    Cursor v;
    if (!c.u16(type) || !c.u16(len) || !c.take(len, v)) return false;
    f(type, v);
  }
  return true;
}

std::string_view AsText(Cursor v) {
  auto b = v.rest();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Reads capabilities (RFC 5492 §4) into `o`. A capability whose length does
// not fit its code is ignored; an overrun fails the whole OPEN.
bool ReadCapabilities(Cursor c, OpenInfo& o) {
  while (!c.empty()) {
    uint8_t code, len;
    Cursor v;
    if (!c.u8(code) || !c.u8(len) || !c.take(len, v)) return false;
    switch (code) {
      case kCapMultiprotocol: {
        uint16_t afi;
        uint8_t reserved, safi;
        if (len == 4 && v.u16(afi) && v.u8(reserved) && v.u8(safi) && safi == kSAFIUnicast) {
          if (afi == kAFIIPv4) o.mp_ipv4 = true;
          if (afi == kAFIIPv6) o.mp_ipv6 = true;
        }
        break;
      }
      case kCapFourOctetAS: {
        uint32_t as;
        if (len == 4 && v.u32(as)) o.as4 = as;
        break;
      }
      case kCapAddPath: {
        // RFC 7911 §4: a list of (AFI, SAFI, Send/Receive) triples.
        if (len % 4 != 0) break;
        while (!v.empty()) {
          uint16_t afi;
          uint8_t safi, mode;
          if (!v.u16(afi) || !v.u8(safi) || !v.u8(mode)) break;
          if (safi != kSAFIUnicast) continue;
          if (afi == kAFIIPv4) o.add_path[0] = mode;
          if (afi == kAFIIPv6) o.add_path[1] = mode;
        }
        break;
      }
      default:
        break;
    }
  }
  return true;
}

// Reads the BGP message header and returns the body of exactly the declared
// length. RFC 4271 §4.1: the marker is all ones; the length covers the header.
bool ReadBGPMessage(Cursor& c, uint8_t& type, Cursor& body) {
  std::span<const uint8_t> marker;
  uint16_t len;
  if (!c.bytes(16, marker) || !c.u16(len) || !c.u8(type)) return false;
  // The marker is all ones (RFC 4271 §4.1): two words rather than 16 bytes.
  uint64_t m[2];
  std::memcpy(m, marker.data(), sizeof m);
  if ((m[0] & m[1]) != ~uint64_t{0}) return false;
  if (len < kBGPHeaderLen) return false;
  return c.take(len - kBGPHeaderLen, body);
}

}  // namespace

FrameStatus PeekFrame(std::span<const uint8_t> buf, Frame& f) {
  Cursor c(buf);
  uint8_t version;
  uint32_t len;
  uint8_t type;
  if (!c.u8(version)) return FrameStatus::kNeedMore;
  // Versions 1 and 2 had a different header; nothing after them can be framed.
  if (version != kBMPVersion) return FrameStatus::kBadVersion;
  if (!c.u32(len) || !c.u8(type)) return FrameStatus::kNeedMore;
  if (len < kCommonHeaderLen || len > kMaxMessageLen) return FrameStatus::kBadLength;
  f.type = type;
  f.length = len;
  return buf.size() >= len ? FrameStatus::kReady : FrameStatus::kNeedMore;
}

Status ReadPerPeerHeader(Cursor& c, PerPeerHeader& h) {
  // Every message but three starts with this header: one bounds check for
  // its fixed layout, then reads at fixed offsets inside it.
  std::span<const uint8_t> p;
  if (!c.bytes(kPerPeerHeaderLen, p)) return Bad("bmp: truncated per-peer header");
  auto be32 = [&p](size_t at) {
    return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 |
           uint32_t{p[at + 3]};
  };
  h.type = p[0];
  h.flags = p[1];
  h.distinguisher = uint64_t{be32(2)} << 32 | be32(6);
  const std::span<const uint8_t> addr = p.subspan(10, 16);
  h.as = be32(26);
  h.bgp_id = be32(30);
  h.ts_sec = be32(34);
  h.ts_usec = be32(38);
  if (h.type > kLocRIBInstancePeer) return Bad("bmp: unknown peer type");
  bool v6;
  if (h.LocRIB()) {
    // RFC 9069 §4.1: the address is zero-filled; should a sender fill it
    // anyway, read it the way the other peer types would be read.
    bool low_only = true;
    for (size_t i = 0; i < 12; ++i) low_only = low_only && addr[i] == 0;
    v6 = !low_only;
  } else {
    v6 = (h.flags & kFlagV) != 0;
  }
  h.addr = {};
  if (v6) {
    std::memcpy(h.addr.data(), addr.data(), 16);
    h.addr_len = 16;
  } else {
    std::memcpy(h.addr.data(), addr.data() + 12, 4);
    h.addr_len = 4;
  }
  return Ok();
}

Result<OpenInfo> ReadOpen(Cursor& c) {
  uint8_t type;
  Cursor body;
  if (!ReadBGPMessage(c, type, body)) return Bad("bmp: malformed OPEN message header");
  if (type != kBGPOpen) return Bad("bmp: not an OPEN message");
  OpenInfo o;
  uint8_t version, opt_len;
  uint16_t hold;
  if (!body.u8(version) || !body.u16(o.my_as) || !body.u16(hold) || !body.u32(o.bgp_id) ||
      !body.u8(opt_len)) {
    return Bad("bmp: truncated OPEN message");
  }
  uint8_t first = 0;
  bool extended = opt_len == kParamExtendedLength && body.peek(first) && first == 255;
  Cursor params;
  if (extended) {
    // RFC 9072 §2: 255, 255, then a 16-bit length and 16-bit parameter lengths.
    uint8_t marker;
    uint16_t ext_len;
    if (!body.u8(marker) || !body.u16(ext_len) || !body.take(ext_len, params)) {
      return Bad("bmp: truncated OPEN optional parameters");
    }
  } else if (!body.take(opt_len, params)) {
    return Bad("bmp: truncated OPEN optional parameters");
  }
  while (!params.empty()) {
    uint8_t ptype;
    uint16_t plen;
    Cursor v;
    if (!params.u8(ptype)) return Bad("bmp: truncated OPEN optional parameter");
    if (extended) {
      if (!params.u16(plen)) return Bad("bmp: truncated OPEN optional parameter");
    } else {
      uint8_t l8;
      if (!params.u8(l8)) return Bad("bmp: truncated OPEN optional parameter");
      plen = l8;
    }
    if (!params.take(plen, v)) return Bad("bmp: truncated OPEN optional parameter");
    if (ptype == kParamCapabilities && !ReadCapabilities(v, o)) {
      return Bad("bmp: truncated OPEN capability");
    }
  }
  return o;
}

SessionCaps Negotiate(const OpenInfo& sent, const OpenInfo& received) {
  SessionCaps s;
  s.as4 = sent.as4.has_value() && received.as4.has_value();
  for (size_t i = 0; i < 2; ++i) {
    s.add_path[i] = (received.add_path[i] & kAddPathSend) && (sent.add_path[i] & kAddPathReceive);
  }
  return s;
}

Result<InitiationMsg> ParseInitiation(Cursor body) {
  InitiationMsg m;
  bool ok = ForEachTLV(body, [&](uint16_t type, Cursor v) {
    if (type == kInfoSysName) m.sys_name = AsText(v);
    if (type == kInfoSysDescr) m.sys_descr = AsText(v);
  });
  if (!ok) return Bad("bmp: malformed initiation TLV");
  return m;
}

Result<PeerUpMsg> ParsePeerUp(Cursor body) {
  PeerUpMsg m;
  if (auto s = ReadPerPeerHeader(body, m.peer); !s) return tl::unexpected(s.error());
  uint16_t local_port, remote_port;
  if (!body.skip(16) || !body.u16(local_port) || !body.u16(remote_port)) {
    return Bad("bmp: truncated peer up");
  }
  auto sent = ReadOpen(body);
  if (!sent) return tl::unexpected(sent.error());
  auto received = ReadOpen(body);
  if (!received) return tl::unexpected(received.error());
  m.sent = *sent;
  m.received = *received;
  // What remains are information TLVs (RFC 7854 §4.10, RFC 9069 §5.1); they
  // are bounds-checked by the Cursor and carry nothing we keep.
  return m;
}

Result<PeerDownMsg> ParsePeerDown(Cursor body) {
  PeerDownMsg m;
  if (auto s = ReadPerPeerHeader(body, m.peer); !s) return tl::unexpected(s.error());
  if (!body.u8(m.reason)) return Bad("bmp: truncated peer down");
  return m;
}

Result<RouteMonitoringMsg> ParseRouteMonitoring(Cursor body) {
  RouteMonitoringMsg m;
  if (auto s = ReadPerPeerHeader(body, m.peer); !s) return tl::unexpected(s.error());
  uint8_t type;
  Cursor update;
  if (!ReadBGPMessage(body, type, update)) return Bad("bmp: malformed BGP message header");
  if (type != kBGPUpdate) return Bad("bmp: route monitoring without an UPDATE");
  m.update = update.rest();
  return m;
}

Status CheckStatisticsReport(Cursor body) {
  PerPeerHeader h;
  if (auto s = ReadPerPeerHeader(body, h); !s) return s;
  uint32_t count;
  if (!body.u32(count)) return Bad("bmp: truncated statistics report");
  // The count comes from the wire: the loop is bounded by the bytes, not by it.
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t type, len;
    if (!body.u16(type) || !body.u16(len) || !body.skip(len)) {
      return Bad("bmp: malformed statistics TLV");
    }
  }
  return Ok();
}

Status CheckRouteMirroring(Cursor body) {
  PerPeerHeader h;
  if (auto s = ReadPerPeerHeader(body, h); !s) return s;
  if (!ForEachTLV(body, [](uint16_t, Cursor) {})) return Bad("bmp: malformed route mirroring TLV");
  return Ok();
}

Status CheckTermination(Cursor body) {
  if (!ForEachTLV(body, [](uint16_t, Cursor) {})) return Bad("bmp: malformed termination TLV");
  return Ok();
}

}  // namespace vizo::bmp::wire
