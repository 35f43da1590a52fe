/*
 * Turns a prefix and a match mode into the ranges a search walks, and ranks ribs so that a
 * cursor's place can be compared with the walk's.
 */
#include "search/ranges.h"

namespace vizo::search {

namespace detail {

std::vector<Range> RangesFor(const std::optional<IPPrefix>& prefix, Match match) {
  std::vector<Range> out;
  if (!prefix) {
    out.push_back({IPPrefix::MustParse("0.0.0.0/0"), false});
    out.push_back({IPPrefix::MustParse("::/0"), false});
    return out;
  }
  const IPPrefix p = prefix->Masked();
  switch (match) {
    case Match::kLonger:
      out.push_back({p, false});
      break;
    case Match::kExact:
      out.push_back({p, true});
      break;
    case Match::kShorter:
      // A /24 gives 25 ranges, /0 to /24, each exact. An IPv6 /128 gives the most, 129, so a
      // range's index still fits the uint8_t it has in a cursor.
      for (int l = 0; l <= p.Bits(); l++)
        out.push_back({IPPrefix::From(p.Addr(), l).Masked(), true});
      break;
  }
  return out;
}

int RibRank(rib::RibKind k) {
  switch (k) {
    case rib::RibKind::kAdjInPost:
      return 0;
    case rib::RibKind::kAdjInPre:
      return 1;
    case rib::RibKind::kLocRib:
      return 2;
  }
  return 3;
}

}  // namespace detail

}  // namespace vizo::search
