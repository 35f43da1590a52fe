// The route store's records: one BGP path as stored, the entries and rows of
// a table, and the store's keys and per-vantage records. All are plain values;
// everything the store hands out is a copy.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/time.h"
#include "rib/intern.h"

namespace vizo::rib {

// One BGP path. Attribute texts are interned handles (see intern.h); their
// forms are fixed by the writers (BMP adapter, poller).
struct Path {
  IPAddr Peer;  // the BGP neighbour; invalid for polled paths
  IPAddr NextHop;
  IStr ASPath;
  IStr Communities;
  IStr LargeCommunities;
  uint32_t LocalPref = 0;
  uint32_t MED = 0;
  IStr Origin;  // "i", "e", "?" from BMP; as read by the poller
  bool Best = false;
  uint32_t PathID = 0;
  Timestamp Received;
  uint64_t Gen = 0;  // generation of the BMP session that wrote it; 0 when polled

  friend bool operator==(const Path&, const Path&) = default;
};

// The paths of one prefix, in first-added order. Most prefixes have one
// path, so the first is held inline: a page of a thousand rows, or the
// answers of a fan-out, then costs one allocation instead of one per row.
using PathList = boost::container::small_vector<Path, 1>;

// A stored entry is never empty.
struct Entry {
  PathList Paths;
};

// One result row of Table::Subnets.
struct Row {
  IPPrefix Prefix;
  PathList Paths;
};

enum class RibKind : uint8_t { kLocRib, kAdjInPre, kAdjInPost };
inline constexpr RibKind kAllRibKinds[] = {RibKind::kLocRib, RibKind::kAdjInPre,
                                           RibKind::kAdjInPost};
// "loc-rib", "adj-in-pre", "adj-in-post" ("loc-rib" for a value outside
// the enum).
std::string_view RibKindName(RibKind k);
// Exact, case-sensitive match of one of the three names.
std::optional<RibKind> ParseRibKind(std::string_view s);

// The identity of one table.
struct Key {
  std::string Vantage;
  RibKind Rib = RibKind::kLocRib;
  int AFI = 4;
  friend bool operator==(const Key&, const Key&) = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const noexcept;
};

// What the store knows of one registered vantage (Store::Register resets
// it, Store::SetSession and SetError change it).
struct VantageMeta {
  std::string ID;
  std::string Kind;  // "bmp" or "rpcapi"
  bool SessionUp = false;
  Timestamp SessionSince;  // when SessionUp last changed; zero until it has
  std::string LastError;   // empty when none
};

// One BGP peer of a vantage, keyed by (AFI, Peer) in its list (see
// Store::PeerUp, PeerDown and SetPeers for how each changes it).
struct PeerState {
  IPAddr Peer;
  uint32_t ASN = 0;
  int AFI = 4;
  bool Up = false;
  Timestamp Since;  // when it came up, as its writer says, or went down
  int64_t PfxRcvd = 0;
  // The session state's name: as its writer gives it, else "Established"
  // once up and "Down" once down.
  std::string State;
  friend bool operator==(const PeerState&, const PeerState&) = default;
};

// One vantage's part of a fan-out (Store::Fanout).
struct Answer {
  std::string Vantage;
  IPPrefix Matched;    // invalid when not found
  bool Stale = false;  // the table's Stale flag, found or not
  bool Found = false;
  std::optional<size_t> Best;  // index into Paths of bestOf(Paths)
  PathList Paths;
};

// The first path with Best set, else the first path; nullopt for no paths.
inline std::optional<size_t> bestOf(const PathList& paths) {
  if (paths.empty()) return std::nullopt;
  for (size_t i = 0; i < paths.size(); i++) {
    if (paths[i].Best) return i;
  }
  return 0;
}

}  // namespace vizo::rib
