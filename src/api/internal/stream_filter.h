// The parameters of the change stream, parsed and checked, and the test of
// one journal event against them.
//
//   GET /v1/stream?vantage=V&rib=R&afi=A&prefix=P&match=exact|longer&origin=ASN
//                 &last_event_id=N   (or the Last-Event-ID header, which wins)
//
// Every parameter is untrusted; the first failed check is the 400 message.
// Absent filters let everything through: every vantage (vantage= may
// repeat), every RIB view (rib=any likewise), both address families.
// prefix= alone asks for that prefix only (match=exact); match=longer adds
// its more-specifics. origin= is the origin AS of the path an announce
// carries; a withdraw carries no path, so the caller decides it by the
// announce it ends (see StreamHub).
//
// Thread safety: a parsed StreamRequest is an immutable value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "history/journal.h"
#include "rib/types.h"
#include "search/request.h"

namespace vizo::api {

struct StreamFilter {
  std::vector<std::string> vantages;  // distinct, as given; empty: every vantage
  std::vector<rib::RibKind> ribs;     // empty: every view
  int afi = 0;                        // 4 or 6; 0: both
  std::optional<IPPrefix> prefix;     // canonical
  bool longer = false;                // match=longer: the prefix and its more-specifics
  std::optional<uint32_t> origin;

  // Whether `e` passes every filter but origin.
  bool MatchesPlace(const history::Event& e) const;
  // Whether an announce's path has the origin asked for (true without
  // origin=).
  bool MatchesOrigin(const rib::Path& p) const;
};

struct StreamRequest {
  StreamFilter filter;
  // The id of the last event the client saw: the stream resumes after it.
  std::optional<uint64_t> last_event_id;
};

// `last_event_id_header` is the Last-Event-ID header's value ("" when
// absent); it is taken before last_event_id=, as a browser's reconnection
// sends the header with the URL it first opened.
search::Outcome<StreamRequest> parseStream(const search::Pairs& query,
                                           std::string_view last_event_id_header);

}  // namespace vizo::api
