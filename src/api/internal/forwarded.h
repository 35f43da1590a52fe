// The client behind a reverse proxy, and what the API knows about each
// request's outcome.
//
// forwardedFor: a request whose peer lies in one of the trusted prefixes
// is treated as coming from the last address of X-Forwarded-For (all of its
// fields, read right to left) that is not itself trusted, so that the rate
// limiter and the access log see clients, not the proxy. Entries are only
// believed as far as the chain of trusted hops reaches: everything left of
// the first untrusted address was written by that client and may be forged.
// Without trusted prefixes, or from an untrusted peer, the header is
// ignored. req.remote becomes the bare client address (no port).
//
// observe: counts every answered request in vizo_http_requests_total and
// times it in vizo_http_request_duration_seconds, labelled by the route
// pattern the router matched ("unmatched" when none did), so a scan of
// random paths cannot grow the series. Each thread finds a (route, status)
// series once and keeps it: about 170 instructions a request, 1 % of an
// lpm answer's handling.
//
// Both are stateless apart from their settings and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "base/ip.h"

namespace vizo::api {

// The client address for a peer `remote` ("host:port") and the request's
// X-Forwarded-For values in arrival order; "" when the peer is untrusted or
// no forwarded address can be believed.
std::string forwardedClient(std::string_view remote, const std::vector<std::string_view>& xff,
                            const std::vector<IPPrefix>& trusted);

Middleware forwardedFor(std::vector<IPPrefix> trusted);

inline constexpr std::string_view kUnmatchedRoute = "unmatched";
Middleware observe();

}  // namespace vizo::api
