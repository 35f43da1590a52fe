// The JSON form of one journal event, shared by the history answers, the
// change stream and the export: keys in ascending byte order, `path` (the
// path record) only for an announce.
//
//   {"afi": 4, "kind": "announce", "path": {...}, "path_id": 0,
//    "peer": "192.0.2.1", "prefix": "10.0.0.0/8", "rib": "loc-rib",
//    "seq": 17, "time": "...", "vantage": "r1"}
//
// eventJSON writes it as a value of an answer; eventLine renders it alone
// on one line (no newline inside, none at the end), as a stream's `data:`
// line or a message body needs it. Both are pure functions of the event.
#pragma once

#include <string>

#include "api/internal/json.h"
#include "history/journal.h"

namespace vizo::api {

void eventJSON(JSONWriter& w, const history::Event& e);
std::string eventLine(const history::Event& e);

}  // namespace vizo::api
