// The validation states of one answer's paths, for the record renderers.
//
//   PathStates states(source);                  // once per answer
//   toPathJSON(w, path, states(prefix, path));  // "" without validation
//
// The current set is taken once, when the answer starts, so that all its
// paths are judged against one serial. Without a source (validation not
// configured) every state is "" and the records carry no rpki key. One per
// request, on its thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/ip.h"
#include "rib/types.h"
#include "rpki/path_state.h"

namespace vizo::api {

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

}  // namespace vizo::api
