// What the API needs of a cluster of daemons to answer for all of them: who
// the members are and which vantages each holds, a way to ask them a
// question, and a way to hear theirs. src/cluster implements it over NATS;
// the API merges the answers (see Options::cluster in service.h).
//
// In cluster mode /v1/vantages, /v1/prefix/{p}, /v1/prefix?q=, /v1/search
// and /v1/history are asked of every live member at once and merged in
// member-name order, each member's part in its own (registration) order;
// per-vantage paths (/v1/vantages/{v}/...) are asked of the member holding
// v. A vantage id more than one member holds is shown as "member/vantage".
// An answer that misses a member says so: a top-level "partial" list in
// object answers, the Vizo-Partial header (comma-separated) on the array of
// /v1/vantages. A question this daemon refuses (400, 404) is refused with
// its own words, as without the cluster.
//
// Implementations are called from any number of request threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace vizo::api {

// One member's answer to a question; answered false when none came in time.
struct MemberAnswer {
  std::string member;
  bool answered = false;
  int status = 0;
  std::string body;
};

// The live members and their vantages, as one consistent value.
struct ClusterView {
  std::vector<std::string> members;                          // sorted, this one included
  std::map<std::string, std::vector<std::string>> vantages;  // member -> ids, registration order
  std::set<std::string, std::less<>> clashes;                // ids more than one member holds
};

// How this daemon answers a question another member asks: the request
// target's path and query, the deadline, and the largest body the answer
// may have; returns the status and the body.
struct LocalAnswer {
  int status = 0;
  std::string body;
};
using AnswerLocally =
    std::function<LocalAnswer(std::string_view raw_path, std::string_view raw_query,
                              std::chrono::steady_clock::time_point deadline, size_t max_body)>;

class Cluster {
 public:
  virtual ~Cluster() = default;
  virtual const std::string& Self() const = 0;
  virtual Duration QueryTimeout() const = 0;
  virtual std::shared_ptr<const ClusterView> View() const = 0;
  // Asks each of `members` (never this one) its request target ("/v1/...?..."),
  // runs `meanwhile` once the questions are out, then waits until each
  // answered or `deadline`; answers in the order of `members`.
  virtual std::vector<MemberAnswer> Ask(const std::vector<std::string>& members,
                                        const std::vector<std::string>& targets,
                                        std::chrono::steady_clock::time_point deadline,
                                        const std::function<void()>& meanwhile) = 0;
  // Called once, when the API is built: how to answer other members. Until
  // then their questions are answered 503.
  virtual void Serve(AnswerLocally answer) = 0;
};

}  // namespace vizo::api
