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
// prefix mostly share an origin; and, for OfInterned, the origins of recent
// texts); one per request.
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

  // The same for an interned AS path text: `key` is the text's identity
  // (equal texts, one key; the route store's handle) and text() gives it
  // when the key is not among the last few thousand seen. A walk over a
  // whole table meets the same paths again and again; reading each one's
  // bytes again would cost a cache miss per path.
  template <class Text>
  State OfInterned(const IPPrefix& prefix, const void* key, Text&& text) {
    if (!origins_) origins_ = std::make_unique<Origin[]>(kOrigins);
    Origin& o = origins_[(reinterpret_cast<uintptr_t>(key) >> 4) % kOrigins];
    if (o.key != key || o.key == nullptr) {
      const std::optional<uint32_t> origin = OriginAS(text());
      o = Origin{key, origin.value_or(0), origin.has_value()};
    }
    return judge(prefix, o.has ? std::optional<uint32_t>(o.asn) : std::nullopt);
  }

 private:
  State judge(const IPPrefix& prefix, std::optional<uint32_t> origin);

  struct Origin {
    const void* key = nullptr;
    uint32_t asn = 0;
    bool has = false;
  };
  static constexpr size_t kOrigins = 4096;  // 64 KiB, made on first use
  std::unique_ptr<Origin[]> origins_;
  std::shared_ptr<const VRPSet> set_;
  bool has_last_ = false;
  IPPrefix last_prefix_;
  std::optional<uint32_t> last_origin_;
  State last_ = State::kNotFound;
};

}  // namespace vizo::rpki
