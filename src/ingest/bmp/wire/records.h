// The records the decoder hands to the layer above it: a prefix as read,
// the attribute set of an UPDATE and one path of it.
//
// They sit in vizo::bmp rather than vizo::bmp::wire because every user past
// the decoder (the sinks, the writer, the tests) speaks of them by these
// names; the decoder itself depends on nothing above wire/.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/ip.h"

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
  // The serial the set got when it was decoded: UPDATEs that reuse a decoded
  // set (each with a serial of its own) share it, and a change of next hop
  // alone keeps it, so equal values mean equal AS path and community texts.
  // 0 when unknown.
  uint64_t built = 0;
  uint32_t path_id = 0;  // set per prefix by the decoder when ADD-PATH is in use
  bool post_policy = false;
  std::optional<std::vector<WireASSegment>> as_path;
  std::optional<std::vector<uint32_t>> communities;
  std::optional<std::vector<std::array<uint32_t, 3>>> large_communities;
  std::optional<WireBasic> basic;
};

// One path record: the receive time (the per-peer header's timestamp seconds,
// or the local time when that is zero), the attributes (absent for a
// non-BGP path) and, when the caller knows it, the local time the message
// was read (nanoseconds since the epoch; 0: the sink reads the clock), so
// that a sink need not read the clock per prefix.
struct WirePath {
  uint32_t received_unix = 0;
  const WireAttrs* attrs = nullptr;
  int64_t read_unix_nanos = 0;
};

}  // namespace vizo::bmp
