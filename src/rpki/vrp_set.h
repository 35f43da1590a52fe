// VRPSet: one complete, immutable set of Validated ROA Payloads and route
// origin validation against it (RFC 6811).
//
// A set is built once and never changed, so any number of threads may
// validate against it at once without a lock; a new serial from a cache
// becomes a new set that the client swaps in whole (see client.h). The
// table is our own (per family, the distinct VRP prefixes sorted, each linked
// to its nearest covering prefix in the set; see vrp_set.cpp); the rules are
// ours too:
//   - the origin is the last AS of the path; a path ending in an AS_SET has
//     none (pass nullopt) and can only be "invalid" or "not-found";
//   - a VRP for AS 0 never makes a route valid (RFC 7607), and neither does
//     an origin of 0;
//   - "valid" when a covering VRP has the origin and a max length at least
//     the route's, "invalid" when VRPs cover the route but none matches,
//     "not-found" when none covers it (RFC 6811).
//
// Cost (bench/rpki, 600,000 VRPs): Validate is one search among sampled
// addresses and one cache line of a block, then a walk up the few VRP
// prefixes that nest over the route, with no allocation; Explain also copies
// the covering VRPs. Build sorts the VRPs once. Memory is about 22 bytes per
// IPv4 VRP and 42 per IPv6 VRP (Bytes()).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/ip.h"

namespace vizo::rpki {

enum class State { kValid, kInvalid, kNotFound };

// "valid", "invalid" or "not-found": the texts the answers carry.
std::string_view StateName(State s);
std::optional<State> ParseState(std::string_view s);

struct VRP {
  IPPrefix Prefix;  // canonical
  uint8_t MaxLength = 0;
  uint32_t ASN = 0;
  friend bool operator==(const VRP&, const VRP&) = default;
};

struct Explanation {
  State state = State::kNotFound;
  std::vector<VRP> matched;    // covering VRPs that make the route valid
  std::vector<VRP> unmatched;  // covering VRPs it breaks
};

class VRPSet {
 public:
  // Drops records that are not canonical, whose max length is below the
  // prefix length or beyond the family's width, and exact duplicates.
  static std::shared_ptr<const VRPSet> Build(std::span<const VRP> vrps);
  static std::shared_ptr<const VRPSet> Empty();

  ~VRPSet();
  VRPSet(const VRPSet&) = delete;
  VRPSet& operator=(const VRPSet&) = delete;

  // `route` must be canonical; a non-canonical one is masked first.
  State Validate(const IPPrefix& route, std::optional<uint32_t> origin) const;
  Explanation Explain(const IPPrefix& route, std::optional<uint32_t> origin) const;

  // RTRlib's record (a `const pfx_record*`) as ours; for the client.
  static VRP FromRecord(const void* pfx_record);

  size_t Count4() const { return count4_; }
  size_t Count6() const { return count6_; }
  // Memory held by the table, for the benchmark and the README's figure.
  size_t Bytes() const;

 private:
  VRPSet();
  struct Table;
  std::unique_ptr<Table> table_;
  size_t count4_ = 0;
  size_t count6_ = 0;
};

}  // namespace vizo::rpki
