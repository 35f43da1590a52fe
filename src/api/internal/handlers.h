// The handlers of the query API: the /v1 endpoints over the route store and
// the operational routes /health, /ready and /metrics.
//
// Handlers only read the store through its operations, which hand out copies;
// JSON is rendered after every lock is released. The one write is the store's
// get-or-create of an empty table when lpm or routes asks for a (rib, AFI)
// pair that was never filled.
//
// Every bad parameter is answered with 400 before any table is read or
// created, with the message of the first failed check; an unknown vantage is
// a 404 before the parameters are read.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/http.h"
#include "api/internal/query.h"
#include "api/internal/router.h"
#include "rib/store.h"
#include "rpki/path_state.h"

namespace vizo::api {

// GET /vantages, /vantages/{v}/peers, /vantages/{v}/lpm,
// /vantages/{v}/routes and /prefix/{p}, to be mounted at "/v1"; with them
// /vantages/{v}/covering, /search and /diff (search_handlers.h). With `rpki`
// every path record carries its validation state and search takes rpki=.
Router v1Routes(rib::Store& store, rpki::SetSource rpki = {});

namespace detail {
// The parameters of a question about one prefix (routes, covering):
// prefix= is required and ip= is dropped, then `query`'s checks; nullopt
// once the 400 is written.
std::optional<Query> prefixQuery(Params& params, Response& res);
}  // namespace detail

// 200 {"status": "ok"}.
void health(Request& req, Response& res);
// 200 "ready" once any table of any vantage has its end-of-RIB flag, else
// 503 "no table has end-of-rib yet".
void ready(const rib::Store& store, Request& req, Response& res);
// The metrics exposition in the Prometheus text format, gzip-compressed when
// the client accepts gzip.
void metricsHandler(Request& req, Response& res);

// Whether an Accept-Encoding value accepts gzip (a "gzip" token whose q is
// not 0).
bool acceptsGzip(std::string_view accept_encoding);
// RFC 1952 gzip of `data`.
std::string gzip(std::string_view data);

}  // namespace vizo::api
