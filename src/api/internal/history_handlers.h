// The handlers of a prefix's history: the events the journal holds for one
// prefix (or, with match=longer, for it and its more-specifics) in one
// vantage's table or in every vantage's, newest first, in pages.
//
//   GET /v1/vantages/{v}/history?prefix=P[&rib=R][&afi=A][&match=exact|longer]
//                               [&since=T][&until=T][&limit=N][&cursor=C]
//   GET /v1/history?prefix=P&...   (every vantage)
//
// 200 {"events": [...], "more": bool, "next": "cursor or empty",
//      "oldest": "time of the oldest event held"}. Every bad parameter is
// a 400 with the message of the first failed check, in the order of the
// URL above (prefix, rib and afi as `query` checks them); an unknown vantage
// is a 404 before the parameters are read. A match=longer question is
// refused (400) when more than history::kMaxLongerPrefixes prefixes under P
// have events, so that one request reads a bounded part of the journal.
// The journal's lock is held while the page is read, never while rendering.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/http.h"
#include "base/ip.h"
#include "base/time.h"
#include "history/archive.h"
#include "history/journal.h"
#include "rib/store.h"
#include "rib/types.h"
#include "tl/expected.hpp"

namespace vizo::api {

// The parameters of a history question, checked.
struct HistoryParams {
  IPPrefix prefix;  // as written
  rib::RibKind rib = rib::RibKind::kLocRib;
  int afi = 4;
  history::Match match = history::Match::kExact;
  Timestamp since, until;  // zero: unbounded
  int limit = 100;
  uint64_t before = UINT64_MAX;  // from the cursor
  uint64_t fingerprint = 0;      // of the question, without limit and cursor
};

// Parses the query of a history question about `vantage` ("" for every
// vantage: a cursor of one is refused for the other); the error is the 400
// message.
tl::expected<HistoryParams, std::string> parseHistoryParams(std::string_view raw_query,
                                                            std::string_view vantage);
// The cursor that continues a question after `before`.
std::string historyCursor(uint64_t fingerprint, uint64_t before);

// GET /vantages/{v}/history
// `archive` (may be null) answers for the time before the journal's oldest
// event when `since` asks for it: once the journal has nothing older for
// the question, the page goes on with the archive's events, and its cursor
// then points into the archive. An archive that cannot answer in time
// makes the answer a 503, never a page with a silent hole.
void vantageHistory(const rib::Store& store, const history::Journal& journal,
                    const history::Archive* archive, Request& req, Response& res);
// GET /history
void allHistory(const history::Journal& journal, const history::Archive* archive, Request& req,
                Response& res);

}  // namespace vizo::api
