// Path attribute decoding as a table: one small function per attribute type
// the collector uses, each with its expected flags and the RFC 7606 action a
// malformed instance calls for. Internal to the UPDATE decoder.
//
// Contract of every decode function: `v` holds exactly the attribute's value
// (the length field was honoured by the caller); on success it records the
// value in `st` and returns kAccept; on a malformed value it records nothing
// and returns the rule's action. Attributes without a rule are skipped
// whole (RFC 4271 §5: unrecognised optional attributes are passed on, and a
// collector has nothing to pass them to).
#pragma once

#include <cstdint>
#include <span>

#include "base/ip.h"
#include "ingest/bmp/wire/cursor.h"

namespace vizo::bmp::wire {

// The outcomes of a malformed attribute (RFC 7606 §2), from mild to severe.
// A collector cannot reset the router's session, so kSessionReset means the
// whole BMP message is skipped.
enum class Action : uint8_t {
  kAccept = 0,
  kAttributeDiscard = 1,  // ignore this attribute, keep the UPDATE
  kTreatAsWithdraw = 2,   // every announcement of the UPDATE becomes a withdrawal
  kSessionReset = 3,      // the UPDATE cannot be trusted at all
};
const char* ActionName(Action a);

// What the attribute functions found in one UPDATE. Spans point into the
// UPDATE; interpretation that needs several attributes at once (AS4_PATH
// merge, next hop per family) happens after the walk.
struct AttrState {
  bool as4 = true;  // preferred AS_PATH width (from the A flag and capabilities)

  bool has_origin = false;
  uint8_t origin = 0;
  bool has_as_path = false;
  bool as_path_4octet = true;     // the width the AS_PATH parsed with
  bool as_path_fallback = false;  // it parsed only with the other width
  std::span<const uint8_t> as_path;
  bool has_as4_path = false;
  std::span<const uint8_t> as4_path;
  bool has_next_hop = false;
  IPAddr next_hop;
  bool has_med = false;
  uint32_t med = 0;
  bool has_local_pref = false;
  uint32_t local_pref = 0;
  bool has_communities = false;
  std::span<const uint8_t> communities;
  bool has_large = false;
  std::span<const uint8_t> large;

  bool has_mp_reach = false;
  bool mp_reach_unicast = false;  // IPv4 or IPv6 unicast; others are ignored
  uint8_t mp_reach_addr_len = 0;  // 4 or 16
  IPAddr mp_next_hop;
  std::span<const uint8_t> mp_reach_nlri;
  bool has_mp_unreach = false;
  bool mp_unreach_unicast = false;
  uint8_t mp_unreach_addr_len = 0;
  std::span<const uint8_t> mp_unreach_nlri;
};

// Decodes one attribute (flags, type code, exact value) into `st` and returns
// the action it calls for: kAccept for an attribute without a rule or a good
// one, otherwise the rule's action for a flag conflict (RFC 7606 §3.c) or a
// malformed value.
Action DecodeAttribute(uint8_t flags, uint8_t type, Cursor v, AttrState& st);

// Whether `v` is a well-formed AS path (RFC 7606 §7.2) with AS numbers of
// `width` bytes; `confed_ok` false rejects confederation segments (AS4_PATH).
bool ASPathParses(Cursor v, int width, bool confed_ok);

}  // namespace vizo::bmp::wire
