// An event as another store kept it (the cluster's stream holds each
// event's one-line form), written into an answer with the layout of the
// answer around it: the same bytes eventJSON writes for the event.
//
// The line has passed the archive's schema check (lower-case keys, texts,
// integers, flags and nulls only); storedEventJSON still parses it with a
// depth limit and writes nothing and returns false for anything else.
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

#include "api/internal/json.h"

namespace vizo::api {

inline constexpr int kMaxStoredDepth = 16;

bool storedEventJSON(JSONWriter& w, std::string_view line);
// Whether storedEventJSON would write `v`: lower-case keys, texts,
// integers, flags and nulls, nested at most kMaxStoredDepth deep.
bool writableJSON(const boost::json::value& v, int depth = 0);

}  // namespace vizo::api
