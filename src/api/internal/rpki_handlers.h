// GET /v1/rpki and GET /v1/rpki/validate, installed only when route origin
// validation is configured. Both read the client's current set or status
// (a pointer copy under its short lock) and render without any lock held.
#pragma once

#include "api/http.h"
#include "rpki/client.h"

namespace vizo::api {

// The caches' sessions, the VRP counts per family and whether the set
// expired.
void rpkiStatus(const rpki::Client& client, Request& req, Response& res);

// ?prefix=P&origin=ASN: the state and the covering VRPs, split into those
// that make the route valid and those it breaks. origin is a decimal AS
// number (an "AS" in front is allowed).
void rpkiValidate(const rpki::Client& client, Request& req, Response& res);

}  // namespace vizo::api
