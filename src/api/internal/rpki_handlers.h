// GET /v1/rpki and GET /v1/rpki/validate, installed only when route origin
// validation is configured. Both read the client's current set or status
// (a pointer copy under its short lock) and render without any lock held.
#pragma once

#include <optional>
#include <string_view>

#include "api/http.h"
#include "rib/types.h"
#include "rpki/client.h"
#include "rpki/path_state.h"

namespace vizo::api {

// The validation states of one answer's paths: the current set is taken
// once, when the answer starts, so that all its paths are judged against one
// serial. Without a source (validation not configured) every state is "" and
// the records carry no rpki key.
class PathStates {
 public:
  explicit PathStates(const rpki::SetSource& source) {
    if (source) v_.emplace(source());
  }
  // With a set already taken (null: not configured).
  explicit PathStates(std::shared_ptr<const rpki::VRPSet> set) {
    if (set) v_.emplace(std::move(set));
  }
  std::string_view operator()(const IPPrefix& prefix, const rib::Path& p) {
    return v_ ? rpki::StateName(v_->Of(prefix, p.ASPath)) : std::string_view();
  }

 private:
  std::optional<rpki::PathValidator> v_;
};

// The caches' sessions, the VRP counts per family and whether the set
// expired.
void rpkiStatus(const rpki::Client& client, Request& req, Response& res);

// ?prefix=P&origin=ASN: the state and the covering VRPs, split into those
// that make the route valid and those it breaks. origin is a decimal AS
// number (an "AS" in front is allowed).
void rpkiValidate(const rpki::Client& client, Request& req, Response& res);

}  // namespace vizo::api
