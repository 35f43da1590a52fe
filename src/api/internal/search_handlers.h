// The handlers of the outage questions: covering routes of one vantage,
// search across vantages, and the diff of two tables (src/search does the
// work; these parse the URL and render the answers).
//
// Every bad parameter is answered with 400 and the message of the first
// failed check, an unknown vantage with 404; no table is created. The
// answers are rendered after every table lock is released.
#pragma once

#include "api/http.h"
#include "rib/store.h"
#include "rpki/path_state.h"

namespace vizo::api {

// With `rpki` (validation configured) every path record ends with its
// state, judged against the one set the answer took when it started; an
// empty source leaves every answer as it is without validation.

// GET /vantages/{v}/covering?prefix=P[&rib=R][&afi=A]
void covering(rib::Store& store, Request& req, Response& res, const rpki::SetSource& rpki = {});
// GET /search?origin=&aspath=&community=&large_community=&nexthop=&prefix=&match=
//            &rpki=&vantage=&rib=&afi=&limit=&cursor=
// rpki= without validation configured is a 400.
void search(rib::Store& store, Request& req, Response& res, const rpki::SetSource& rpki = {});
// GET /diff?a=&b=[&rib_a=][&rib_b=][&afi=][&prefix=][&mode=][&limit=][&cursor=][&count=]
void diff(rib::Store& store, Request& req, Response& res, const rpki::SetSource& rpki = {});

}  // namespace vizo::api
