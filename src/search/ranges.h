// The prefix ranges a question walks, in listing order (internal).
#pragma once

#include <optional>
#include <vector>

#include "base/ip.h"
#include "search/request.h"

namespace vizo::search::detail {

struct Range {
  IPPrefix prefix;     // canonical
  bool exact = false;  // only the prefix itself, not what lies under it
};

// Whole tables (IPv4, then IPv6, as a table lists itself), the prefix and
// what lies under it, the prefix alone, or the prefix and every shorter one
// (shortest first, which is their listing order).
std::vector<Range> RangesFor(const std::optional<IPPrefix>& prefix, Match match);

// The rank of a rib in byte order of its name.
int RibRank(rib::RibKind k);

}  // namespace vizo::search::detail
