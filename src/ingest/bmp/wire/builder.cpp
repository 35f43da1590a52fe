/*
 * Serialises BMP and BGP messages into byte vectors, working from the inside out. The Put
 * functions append big-endian fields to a caller's buffer, and the attribute makers use them to
 * fill value bytes that PutAttr later frames with flags, type and length. Update and OpenMsg pass
 * a finished body to BGPMessage, whose result is what RouteMonitoring and PeerUp expect as input
 * before they wrap it with BMPMessage. Each wrapper runs after its body is complete, because the
 * length it writes comes before the bytes it counts. No state is kept between calls.
 */
#include "ingest/bmp/wire/builder.h"

namespace vizo::bmp::wire::build {

void Put8(Bytes& out, uint8_t v) {
  out.push_back(v);
}
void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
void Put64(Bytes& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v >> 32));
  Put32(out, static_cast<uint32_t>(v));
}
void Put(Bytes& out, std::span<const uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}

namespace {

// The address bytes in wire size: 4 for IPv4, 16 otherwise.
void PutAddr(Bytes& out, const IPAddr& a) {
  // An IPv4 address sits in the last 4 of the 16 bytes, so copying starts at index 12.
  const auto& b = a.As16();
  for (size_t i = a.Is4() ? 12 : 0; i < 16; ++i) out.push_back(b[i]);
}

void PutSegments(Bytes& out, const std::vector<Segment>& segments, bool four_octet) {
  for (const auto& s : segments) {
    Put8(out, s.type);
    // The count is of AS numbers, not bytes, and is a single octet, so a segment has room for at
    // most 255 of them.
    Put8(out, static_cast<uint8_t>(s.asns.size()));
    for (uint32_t as : s.asns) {
      if (four_octet) {
        Put32(out, as);
      } else {
        // A number above 65535 does not fit two octets, so 70000 goes out as AS_TRANS, 23456.
        Put16(out, static_cast<uint16_t>(as > 0xffff ? kASTrans : as));
      }
    }
  }
}

void PutTLVs(Bytes& out, const std::vector<TLV>& tlvs) {
  for (const auto& t : tlvs) {
    Put16(out, t.type);
    Put16(out, static_cast<uint16_t>(t.value.size()));
    Put(out, t.value);
  }
}

}  // namespace

void PutNLRI(Bytes& out, const NLRI& n) {
  if (n.path_id) Put32(out, *n.path_id);
  int bits = n.prefix.Bits() < 0 ? 0 : n.prefix.Bits();
  Put8(out, static_cast<uint8_t>(bits));
  const IPAddr addr = n.prefix.Addr();
  const auto& b = addr.As16();
  size_t off = addr.Is4() ? 12 : 0;
  size_t len = (static_cast<size_t>(bits) + 7) / 8;
  for (size_t i = 0; i < len && off + i < 16; ++i) out.push_back(b[off + i]);
}

Bytes NLRIBlock(const std::vector<NLRI>& entries) {
  Bytes out;
  for (const auto& n : entries) PutNLRI(out, n);
  return out;
}

void PutAttr(Bytes& out, const Attr& a) {
  // The written flags byte must agree with the width of the length field, since a reader picks the
  // width from that bit. A 300-byte value with flags 0x40 therefore starts with 0x50, the type,
  // then 01 2c.
  bool ext = (a.flags & kAttrExtLen) != 0 || a.value.size() > 255;
  Put8(out, static_cast<uint8_t>(a.flags | (ext ? kAttrExtLen : 0)));
  Put8(out, a.type);
  if (ext) {
    Put16(out, static_cast<uint16_t>(a.value.size()));
  } else {
    Put8(out, static_cast<uint8_t>(a.value.size()));
  }
  Put(out, a.value);
}

Attr Origin(uint8_t code) {
  return {kAttrTransitive, kAttrOrigin, {code}};
}

Attr ASPath(const std::vector<Segment>& segments, bool four_octet) {
  Attr a{kAttrTransitive, kAttrASPath, {}};
  PutSegments(a.value, segments, four_octet);
  return a;
}

// Takes no width option: AS4_PATH carries 4-octet numbers by definition, for use beside an AS_PATH
// built with four_octet false.
Attr AS4Path(const std::vector<Segment>& segments) {
  Attr a{kAttrOptional | kAttrTransitive, kAttrAS4Path, {}};
  PutSegments(a.value, segments, true);
  return a;
}

Attr NextHop(const IPAddr& addr) {
  Attr a{kAttrTransitive, kAttrNextHop, {}};
  PutAddr(a.value, addr);
  return a;
}

Attr MED(uint32_t v) {
  Attr a{kAttrOptional, kAttrMED, {}};
  Put32(a.value, v);
  return a;
}

Attr LocalPref(uint32_t v) {
  Attr a{kAttrTransitive, kAttrLocalPref, {}};
  Put32(a.value, v);
  return a;
}

Attr Communities(const std::vector<uint32_t>& values) {
  Attr a{kAttrOptional | kAttrTransitive, kAttrCommunities, {}};
  for (uint32_t v : values) Put32(a.value, v);
  return a;
}

Attr LargeCommunities(const std::vector<std::array<uint32_t, 3>>& values) {
  Attr a{kAttrOptional | kAttrTransitive, kAttrLargeCommunity, {}};
  for (const auto& v : values) {
    for (uint32_t x : v) Put32(a.value, x);
  }
  return a;
}

Attr MPReach(uint16_t afi, uint8_t safi, const IPAddr& next_hop,
             const std::optional<IPAddr>& link_local, const std::vector<NLRI>& nlri) {
  Attr a{kAttrOptional, kAttrMPReach, {}};
  Put16(a.value, afi);
  Put8(a.value, safi);
  // The next hop is built apart because its length byte, 4, 16 or 32, has to precede it.
  Bytes nh;
  PutAddr(nh, next_hop);
  if (link_local) PutAddr(nh, *link_local);
  Put8(a.value, static_cast<uint8_t>(nh.size()));
  Put(a.value, nh);
  Put8(a.value, 0);  // reserved
  for (const auto& n : nlri) PutNLRI(a.value, n);
  return a;
}

Attr MPUnreach(uint16_t afi, uint8_t safi, const std::vector<NLRI>& withdrawn) {
  Attr a{kAttrOptional, kAttrMPUnreach, {}};
  Put16(a.value, afi);
  Put8(a.value, safi);
  for (const auto& n : withdrawn) PutNLRI(a.value, n);
  return a;
}

Attr Raw(uint8_t flags, uint8_t type, Bytes value) {
  return {flags, type, std::move(value)};
}

Bytes BGPMessage(uint8_t type, std::span<const uint8_t> body) {
  // The 16-byte marker of all ones. The parentheses matter: braces would make a vector of two
  // bytes, 16 and 255.
  Bytes out(16, 0xff);
  // The length counts the header too, so an empty body gives 19.
  Put16(out, static_cast<uint16_t>(kBGPHeaderLen + body.size()));
  Put8(out, type);
  Put(out, body);
  return out;
}

Bytes UpdateRaw(std::span<const uint8_t> withdrawn, std::span<const uint8_t> attrs,
                std::span<const uint8_t> nlri) {
  Bytes body;
  Put16(body, static_cast<uint16_t>(withdrawn.size()));
  Put(body, withdrawn);
  Put16(body, static_cast<uint16_t>(attrs.size()));
  Put(body, attrs);
  // The NLRI field has no length of its own; a reader takes whatever the message length leaves
  // after the attributes.
  Put(body, nlri);
  return BGPMessage(kBGPUpdate, body);
}

Bytes Update(const std::vector<NLRI>& withdrawn, const std::vector<Attr>& attrs,
             const std::vector<NLRI>& nlri) {
  Bytes a;
  for (const auto& x : attrs) PutAttr(a, x);
  return UpdateRaw(NLRIBlock(withdrawn), a, NLRIBlock(nlri));
}

Bytes EndOfRIB4() {
  return Update({}, {}, {});
}
Bytes EndOfRIB6() {
  // The attribute value is just AFI and SAFI, 3 bytes, which makes a 29-byte message.
  return Update({}, {MPUnreach(kAFIIPv6, kSAFIUnicast, {})}, {});
}

// Gathers all capabilities first and sends them in one optional parameter, because two lengths
// come before them. The defaults give 18 bytes of capabilities: two multiprotocol entries and one
// 4-octet AS entry, 6 bytes each.
Bytes OpenMsg(const Open& o) {
  Bytes caps;
  for (const auto& [afi, safi] : o.mp) {
    Put8(caps, kCapMultiprotocol);
    Put8(caps, 4);
    Put16(caps, afi);
    Put8(caps, 0);
    Put8(caps, safi);
  }
  if (o.four_octet) {
    Put8(caps, kCapFourOctetAS);
    Put8(caps, 4);
    Put32(caps, o.as);
  }
  if (!o.add_path.empty()) {
    Put8(caps, kCapAddPath);
    Put8(caps, static_cast<uint8_t>(4 * o.add_path.size()));
    for (const auto& ap : o.add_path) {
      Put16(caps, ap.afi);
      Put8(caps, ap.safi);
      Put8(caps, ap.mode);
    }
  }
  Bytes body;
  Put8(body, 4);
  // With four_octet set, the real number is still in the capability, where OpenInfo::LocalAS finds
  // it when this field holds AS_TRANS.
  Put16(body, static_cast<uint16_t>(o.as > 0xffff ? kASTrans : o.as));
  Put16(body, o.hold);
  Put32(body, o.bgp_id);
  if (caps.empty()) {
    Put8(body, 0);
  } else {
    // The extra 2 are the parameter's own type and length bytes, so 18 bytes of capabilities give
    // 20 here and 18 below. Both lengths are one octet, which leaves room for at most 253
    // capability bytes.
    Put8(body, static_cast<uint8_t>(caps.size() + 2));
    Put8(body, kParamCapabilities);
    Put8(body, static_cast<uint8_t>(caps.size()));
    Put(body, caps);
  }
  return BGPMessage(kBGPOpen, body);
}

void PutPeerHeader(Bytes& out, const Peer& p) {
  uint8_t flags = p.flags;
  // On a Loc-RIB peer the same bit, 0x80, is F and means a filtered table, so it is left to the
  // caller there.
  if (p.addr.Is6() && p.type != kLocRIBInstancePeer) flags |= kFlagV;
  Put8(out, p.type);
  Put8(out, flags);
  Put64(out, p.distinguisher);
  std::array<uint8_t, 16> a{};
  if (p.addr.Is4()) {
    const auto& b = p.addr.As16();
    // The field is 16 bytes for either family. Only the last 4 are copied for IPv4, so the first
    // 12 stay zero whatever As16 holds there.
    for (int i = 12; i < 16; ++i) a[i] = b[i];
  } else if (p.addr.Is6()) {
    a = p.addr.As16();
  }
  Put(out, a);
  Put32(out, p.as);
  Put32(out, p.bgp_id);
  Put32(out, p.ts_sec);
  Put32(out, p.ts_usec);
}

TLV TextTLV(uint16_t type, std::string_view text) {
  return {type, Bytes(text.begin(), text.end())};
}

Bytes BMPMessage(uint8_t type, std::span<const uint8_t> body) {
  Bytes out;
  out.reserve(kCommonHeaderLen + body.size());
  Put8(out, kBMPVersion);
  // As in BGP, the length includes the header, here 6 bytes; PeekFrame relies on this to find the
  // next message.
  Put32(out, static_cast<uint32_t>(kCommonHeaderLen + body.size()));
  Put8(out, type);
  Put(out, body);
  return out;
}

Bytes InitiationTLVs(const std::vector<TLV>& tlvs) {
  Bytes body;
  PutTLVs(body, tlvs);
  return BMPMessage(kInitiation, body);
}

Bytes Initiation(std::string_view sys_name, std::string_view sys_descr) {
  // The description goes first on the wire, the reverse of the argument order.
  return InitiationTLVs({TextTLV(kInfoSysDescr, sys_descr), TextTLV(kInfoSysName, sys_name)});
}

Bytes Termination(uint16_t reason) {
  Bytes v;
  Put16(v, reason);
  Bytes body;
  PutTLVs(body, {{kTermReason, v}});
  return BMPMessage(kTermination, body);
}

// Both OPENs must be whole BGP messages, as OpenMsg returns them. Nothing separates them in the
// body, so a reader finds the second OPEN, and the TLVs after it, through the length in each BGP
// header.
Bytes PeerUp(const Peer& p, const IPAddr& local, uint16_t local_port, uint16_t remote_port,
             std::span<const uint8_t> sent_open, std::span<const uint8_t> received_open,
             const std::vector<TLV>& info) {
  Bytes body;
  PutPeerHeader(body, p);
  std::array<uint8_t, 16> a{};
  if (local.Is4()) {
    const auto& b = local.As16();
    for (int i = 12; i < 16; ++i) a[i] = b[i];
  } else if (local.Is6()) {
    a = local.As16();
  }
  Put(body, a);
  Put16(body, local_port);
  Put16(body, remote_port);
  Put(body, sent_open);
  Put(body, received_open);
  PutTLVs(body, info);
  return BMPMessage(kPeerUp, body);
}

// The data follows the reason byte as given, with no length or check that it suits the reason.
Bytes PeerDown(const Peer& p, uint8_t reason, std::span<const uint8_t> data) {
  Bytes body;
  PutPeerHeader(body, p);
  Put8(body, reason);
  Put(body, data);
  return BMPMessage(kPeerDown, body);
}

// Expects a full BGP message with its header, such as Update returns, not just an UPDATE body.
Bytes RouteMonitoring(const Peer& p, std::span<const uint8_t> bgp_update) {
  Bytes body;
  body.reserve(kPerPeerHeaderLen + bgp_update.size());
  PutPeerHeader(body, p);
  Put(body, bgp_update);
  return BMPMessage(kRouteMonitoring, body);
}

Bytes StatisticsReport(const Peer& p, const std::vector<TLV>& stats) {
  Bytes body;
  PutPeerHeader(body, p);
  // The number of entries, not their size in bytes. Route Mirroring below has no such count, and
  // its TLVs simply run to the end of the message.
  Put32(body, static_cast<uint32_t>(stats.size()));
  PutTLVs(body, stats);
  return BMPMessage(kStatisticsReport, body);
}

Bytes RouteMirroring(const Peer& p, const std::vector<TLV>& tlvs) {
  Bytes body;
  PutPeerHeader(body, p);
  PutTLVs(body, tlvs);
  return BMPMessage(kRouteMirroring, body);
}

}  // namespace vizo::bmp::wire::build
