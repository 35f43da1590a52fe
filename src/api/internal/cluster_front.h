// The cluster's side of the API (see api/cluster.h): which questions are
// asked of every member, which go to the one member holding a vantage, and
// which stay with this daemon; and how another member's question is run
// through this daemon's own routes.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "api/cluster.h"
#include "api/http.h"

namespace vizo::api {

// The handler that answers for the cluster, around `local`, the handler of
// this daemon alone (the routes, no middleware).
Handler clusterFront(std::shared_ptr<Cluster> cluster, Handler local);

// Another member's question through `local`: a GET of the target with
// `deadline`; a failure is a 500, an answer over `max_body` bytes a 502.
LocalAnswer answerLocally(const Handler& local, std::string_view raw_path,
                          std::string_view raw_query,
                          std::chrono::steady_clock::time_point deadline, size_t max_body);

}  // namespace vizo::api
