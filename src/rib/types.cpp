/*
 * Maps table kinds to their text names and back and hashes table keys; parsing compares against
 * the naming function's output, so both directions share one set of names.
 */
#include "rib/types.h"

#include <functional>

namespace vizo::rib {

std::string_view RibKindName(RibKind k) {
  switch (k) {
    case RibKind::kLocRib:
      return "loc-rib";
    case RibKind::kAdjInPre:
      return "adj-in-pre";
    case RibKind::kAdjInPost:
      return "adj-in-post";
  }
  return "loc-rib";
}

std::optional<RibKind> ParseRibKind(std::string_view s) {
  for (RibKind k : kAllRibKinds) {
    if (RibKindName(k) == s) return k;
  }
  return std::nullopt;
}

size_t KeyHash::operator()(const Key& k) const noexcept {
  size_t h = std::hash<std::string_view>()(k.Vantage);
  // Kind is shifted past eight bits, so it cannot overlap AFI 4 or 6.
  h ^= (static_cast<size_t>(k.Rib) << 8 | static_cast<size_t>(static_cast<unsigned>(k.AFI))) +
       0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

}  // namespace vizo::rib
