// The validation state of stored paths, for the answers that show it.
//
//   rpki::PathValidator v(client->Current());  // one snapshot per request
//   std::string_view s = rpki::StateName(v.Of(prefix, path.ASPath));
//
// The origin of a path is the last AS of its AS path text, as the route
// store renders it (RFC 6811 §2): a path whose last segment is an AS_SET
// ("(a b)" from BMP, "{a,b}" from the switches' CLI) has none, and neither
// has an empty path (a route of the router's own AS, which the text does not
// name); such paths can only be "invalid" or "not-found".
//
// A validator holds the set it was given for its whole life, so every path
// of one answer is judged against the same serial, whatever the cache sends
// meanwhile. Not thread-safe (it remembers its last answer: the paths of one
// prefix mostly share an origin); one per request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/ip.h"
#include "rpki/vrp_set.h"

namespace vizo::rpki {

// Where answers take the VRP set they judge by: the client's current set in
// the daemon, a fixed one in tests and benchmarks. An empty function means
// validation is not configured.
using SetSource = std::function<std::shared_ptr<const VRPSet>()>;

// The origin AS of an AS path text; nullopt for an AS_SET at the end, an
// empty path, or a last number that does not fit 32 bits.
std::optional<uint32_t> OriginAS(std::string_view as_path);

class PathValidator {
 public:
  explicit PathValidator(std::shared_ptr<const VRPSet> set) : set_(std::move(set)) {}

  State Of(const IPPrefix& prefix, std::string_view as_path);

  // The same with the origin already taken from the text (OriginAS), for
  // callers that remember it per text.
  State OfOrigin(const IPPrefix& prefix, std::optional<uint32_t> origin);

 private:
  std::shared_ptr<const VRPSet> set_;
  bool has_last_ = false;
  IPPrefix last_prefix_;
  std::optional<uint32_t> last_origin_;
  State last_ = State::kNotFound;
};

}  // namespace vizo::rpki
