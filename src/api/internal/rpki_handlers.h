// GET /v1/rpki and GET /v1/rpki/validate, installed only when route origin
// validation is configured. Both read the client's current set or status
// (a pointer copy under its short lock) and render without any lock held.
#pragma once

#include "api/http.h"
#include "api/internal/query.h"
#include "base/result.h"
#include "rpki/client.h"

namespace vizo::api {

// The caches' sessions, the VRP counts per family and whether the set
// expired.
void rpkiStatus(const rpki::Client& client, Request& req, Response& res);

struct ValidateQuery {
  IPPrefix prefix;  // masked
  uint32_t origin = 0;
};

// The parameters of rpkiValidate; the error is the text of its 400 answer.
Result<ValidateQuery> validateQuery(const Params& params);

// ?prefix=P&origin=ASN: the state and the covering VRPs, split into those
// that make the route valid and those it breaks. origin is a decimal AS
// number (an "AS" in front is allowed).
void rpkiValidate(const rpki::Client& client, Request& req, Response& res);

}  // namespace vizo::api
