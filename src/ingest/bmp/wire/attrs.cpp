#include "ingest/bmp/wire/attrs.h"

#include <array>

#include "ingest/bmp/wire/protocol.h"

namespace vizo::bmp::wire {

const char* ActionName(Action a) {
  switch (a) {
    case Action::kAccept:
      return "accept";
    case Action::kAttributeDiscard:
      return "attribute-discard";
    case Action::kTreatAsWithdraw:
      return "treat-as-withdraw";
    case Action::kSessionReset:
      return "session-reset";
  }
  return "?";
}

bool ASPathParses(Cursor v, int width, bool confed_ok) {
  while (!v.empty()) {
    uint8_t type, count;
    // A lone byte after the last segment is an underrun; a zero count is
    // malformed too (RFC 7606 §7.2).
    if (!v.u8(type) || !v.u8(count) || count == 0) return false;
    if (type == kASConfedSequence || type == kASConfedSet) {
      if (!confed_ok) return false;
    } else if (type != kASSet && type != kASSequence) {
      return false;
    }
    if (!v.skip(size_t{count} * static_cast<size_t>(width))) return false;
  }
  return true;
}

namespace {

// ORIGIN (RFC 4271 §5.1.1): one byte, 0 IGP, 1 EGP, 2 INCOMPLETE.
// Malformed: treat-as-withdraw (RFC 7606 §7.1).
Action DecodeOrigin(Cursor v, AttrState& st) {
  uint8_t o;
  if (v.size() != 1 || !v.u8(o) || o > 2) return Action::kTreatAsWithdraw;
  st.has_origin = true;
  st.origin = o;
  return Action::kAccept;
}

// AS_PATH (RFC 4271 §5.1.2, RFC 6793 §3): segments of 2- or 4-byte AS numbers.
// The width comes from the A flag and the capabilities; a path that only
// parses with the other width is taken with that one, because senders
// disagree about when to reformat. Malformed: treat-as-withdraw (RFC 7606
// §7.2).
Action DecodeASPath(Cursor v, AttrState& st) {
  int preferred = st.as4 ? 4 : 2;
  int other = st.as4 ? 2 : 4;
  if (ASPathParses(v, preferred, true)) {
    st.as_path_4octet = st.as4;
  } else if (ASPathParses(v, other, true)) {
    st.as_path_4octet = !st.as4;
    st.as_path_fallback = true;
  } else {
    return Action::kTreatAsWithdraw;
  }
  st.has_as_path = true;
  st.as_path = v.rest();
  return Action::kAccept;
}

// NEXT_HOP (RFC 4271 §5.1.3): an IPv4 address. Malformed: treat-as-withdraw
// (RFC 7606 §7.3).
Action DecodeNextHop(Cursor v, AttrState& st) {
  std::array<uint8_t, 4> a;
  if (v.size() != 4 || !v.copy(a)) return Action::kTreatAsWithdraw;
  st.has_next_hop = true;
  st.next_hop = IPAddr::From4(a);
  return Action::kAccept;
}

// MULTI_EXIT_DISC (RFC 4271 §5.1.4). Malformed: treat-as-withdraw (RFC 7606 §7.4).
Action DecodeMED(Cursor v, AttrState& st) {
  if (v.size() != 4 || !v.u32(st.med)) return Action::kTreatAsWithdraw;
  st.has_med = true;
  return Action::kAccept;
}

// LOCAL_PREF (RFC 4271 §5.1.5). Malformed: treat-as-withdraw (RFC 7606 §7.5).
Action DecodeLocalPref(Cursor v, AttrState& st) {
  if (v.size() != 4 || !v.u32(st.local_pref)) return Action::kTreatAsWithdraw;
  st.has_local_pref = true;
  return Action::kAccept;
}

// COMMUNITIES (RFC 1997): 4-byte values. Malformed when empty or not a
// multiple of 4: treat-as-withdraw (RFC 7606 §7.8).
Action DecodeCommunities(Cursor v, AttrState& st) {
  if (v.empty() || v.size() % 4 != 0) return Action::kTreatAsWithdraw;
  st.has_communities = true;
  st.communities = v.rest();
  return Action::kAccept;
}

// LARGE_COMMUNITY (RFC 8092 §3): 12-byte triples. Malformed when empty or not
// a multiple of 12: treat-as-withdraw (RFC 8092 §6).
Action DecodeLargeCommunity(Cursor v, AttrState& st) {
  if (v.empty() || v.size() % 12 != 0) return Action::kTreatAsWithdraw;
  st.has_large = true;
  st.large = v.rest();
  return Action::kAccept;
}

// AS4_PATH (RFC 6793 §3): a 4-byte AS path without confederation segments,
// merged with AS_PATH later. Malformed: attribute-discard (RFC 6793 §6).
Action DecodeAS4Path(Cursor v, AttrState& st) {
  if (!ASPathParses(v, 4, false)) return Action::kAttributeDiscard;
  st.has_as4_path = true;
  st.as4_path = v.rest();
  return Action::kAccept;
}

// The next hop of an MP_REACH_NLRI for unicast (RFC 4760 §3): 4 bytes for
// IPv4; 16 (global) or 32 (global + link-local, RFC 2545 §3) for IPv6 and
// for IPv4 routes over an IPv6 next hop (RFC 8950). A link-local address
// stands in only when the global one is unspecified.
bool ReadMPNextHop(Cursor nh, IPAddr& out) {
  if (nh.size() == 4) {
    std::array<uint8_t, 4> a;
    if (!nh.copy(a)) return false;
    out = IPAddr::From4(a);
    return true;
  }
  const size_t len = nh.size();
  if (len != 16 && len != 32) return false;
  std::array<uint8_t, 16> global, link_local;
  if (!nh.copy(global)) return false;
  out = IPAddr::From16(global);
  if (len == 32) {
    if (!nh.copy(link_local)) return false;
    if (out.IsUnspecified()) out = IPAddr::From16(link_local);
  }
  return true;
}

// MP_REACH_NLRI (RFC 4760 §3). Only IPv4 and IPv6 unicast are read; other
// families are accepted and ignored. A next hop that does not fit the family
// leaves the NLRI unlocatable: session reset (RFC 7606 §7.11).
Action DecodeMPReach(Cursor v, AttrState& st) {
  uint16_t afi;
  uint8_t safi, nh_len, reserved;
  Cursor nh;
  if (!v.u16(afi) || !v.u8(safi) || !v.u8(nh_len) || !v.take(nh_len, nh) || !v.u8(reserved)) {
    return Action::kSessionReset;
  }
  st.has_mp_reach = true;
  if (safi != kSAFIUnicast || (afi != kAFIIPv4 && afi != kAFIIPv6)) return Action::kAccept;
  if (!ReadMPNextHop(nh, st.mp_next_hop)) return Action::kSessionReset;
  if (afi == kAFIIPv6 && st.mp_next_hop.Is4()) return Action::kSessionReset;
  st.mp_reach_unicast = true;
  st.mp_reach_addr_len = afi == kAFIIPv4 ? 4 : 16;
  st.mp_reach_nlri = v.rest();
  return Action::kAccept;
}

// MP_UNREACH_NLRI (RFC 4760 §4). Too short to hold AFI and SAFI: session
// reset (RFC 7606 §5.3).
Action DecodeMPUnreach(Cursor v, AttrState& st) {
  uint16_t afi;
  uint8_t safi;
  if (!v.u16(afi) || !v.u8(safi)) return Action::kSessionReset;
  st.has_mp_unreach = true;
  if (safi != kSAFIUnicast || (afi != kAFIIPv4 && afi != kAFIIPv6)) return Action::kAccept;
  st.mp_unreach_unicast = true;
  st.mp_unreach_addr_len = afi == kAFIIPv4 ? 4 : 16;
  st.mp_unreach_nlri = v.rest();
  return Action::kAccept;
}

struct Rule {
  Action (*decode)(Cursor, AttrState&) = nullptr;
  uint8_t flags = 0;  // the expected Optional and Transitive bits
  // A flag conflict: RFC 7606 §3.c asks for treat-as-withdraw unless the
  // attribute's own rules say otherwise (AS4_PATH: attribute-discard).
  Action on_flags = Action::kTreatAsWithdraw;
};

constexpr uint8_t kWellKnown = kAttrTransitive;
constexpr uint8_t kOptTrans = kAttrOptional | kAttrTransitive;
constexpr uint8_t kOptNonTrans = kAttrOptional;

constexpr std::array<Rule, 256> MakeRules() {
  std::array<Rule, 256> r{};
  r[kAttrOrigin] = {DecodeOrigin, kWellKnown};
  r[kAttrASPath] = {DecodeASPath, kWellKnown};
  r[kAttrNextHop] = {DecodeNextHop, kWellKnown};
  r[kAttrMED] = {DecodeMED, kOptNonTrans};
  r[kAttrLocalPref] = {DecodeLocalPref, kWellKnown};
  r[kAttrCommunities] = {DecodeCommunities, kOptTrans};
  r[kAttrMPReach] = {DecodeMPReach, kOptNonTrans};
  r[kAttrMPUnreach] = {DecodeMPUnreach, kOptNonTrans};
  r[kAttrAS4Path] = {DecodeAS4Path, kOptTrans, Action::kAttributeDiscard};
  r[kAttrLargeCommunity] = {DecodeLargeCommunity, kOptTrans};
  return r;
}

constexpr std::array<Rule, 256> kRules = MakeRules();

}  // namespace

Action DecodeAttribute(uint8_t flags, uint8_t type, Cursor v, AttrState& st) {
  const Rule& r = kRules[type];
  if (r.decode == nullptr) return Action::kAccept;
  Action flag_action = Action::kAccept;
  if ((flags & (kAttrOptional | kAttrTransitive)) != r.flags) {
    if (r.on_flags == Action::kAttributeDiscard) return Action::kAttributeDiscard;
    flag_action = r.on_flags;
  }
  // Even under treat-as-withdraw the value is read: the MP attributes must
  // still yield the prefixes to withdraw.
  Action a = r.decode(v, st);
  return a > flag_action ? a : flag_action;
}

}  // namespace vizo::bmp::wire
