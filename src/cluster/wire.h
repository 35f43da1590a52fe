// The messages members exchange over NATS, and their subjects.
//
//   vizo.query.<member>   request: the request target of an API call
//                         ("/v1/vantages/r1/lpm?ip=10.0.0.1"), nothing else;
//                         reply: "<status>\n" then the answer's body.
//   vizo.members          a member's heartbeat, JSON:
//                         {"leaving": false, "member": "m1", "vantages": ["r1", "r2"]}
//                         vantages in the member's registration order;
//                         "leaving": true says goodbye at shutdown.
//
// Member names become subject tokens as the export's names do (subject.h).
//
// Every decoder reads text from the network: it checks sizes before it
// looks at the content and refuses whatever is not exactly one of these
// messages. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vizo::cluster {

inline constexpr std::string_view kMembersSubject = "vizo.members";
inline constexpr size_t kMaxTargetBytes = 16 << 10;
inline constexpr size_t kMaxBeatBytes = 1 << 20;
inline constexpr size_t kMaxMemberBytes = 128;
inline constexpr size_t kMaxVantageBytes = 256;
inline constexpr size_t kMaxVantagesPerMember = 10000;

// "vizo.query.<member>".
std::string QuerySubject(std::string_view member);

struct Target {
  std::string raw_path;
  std::string raw_query;  // "" when none
};
// Only /v1/ paths are asked for; no space or control byte anywhere.
Result<Target> DecodeTarget(std::string_view body);

std::string EncodeReply(int status, std::string_view body);
struct Reply {
  int status = 0;
  std::string_view body;  // views the message
};
Result<Reply> DecodeReply(std::string_view msg);

struct Beat {
  std::string member;
  std::vector<std::string> vantages;
  bool leaving = false;
};
std::string EncodeBeat(const Beat& beat);
// Names non-empty and within their limits, vantages distinct.
Result<Beat> DecodeBeat(std::string_view body);

}  // namespace vizo::cluster
