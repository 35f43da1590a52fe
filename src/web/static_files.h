// Answers for the web page: "/" (the page itself) and "/ui/<name>" (its
// stylesheet, modules and icon), from the assets compiled into the binary.
//
// What it promises:
//   - GET and HEAD only; the caller routes other methods to its 405.
//   - A strong ETag per representation ("<version>" or "<version>.gz") and
//     304 when If-None-Match names it (RFC 9110 13.1.2, weak comparison).
//   - "/ui/<name>?v=<version>" with the current version may be cached for
//     a year ("immutable"); the page and unversioned or outdated URLs are
//     revalidated on every use ("no-cache"), so a new binary is picked up
//     on the next load.
//   - The gzip copy when the client accepts gzip and compression pays; then
//     "Vary: Accept-Encoding".
//   - A Content-Security-Policy that allows scripts, styles, images and
//     fetches from this origin only and no inline script or style, and no
//     framing; "nosniff" and no referrer.
//   - An unknown name is a 404 with the router's plain text.
//
// Pure and allocation-light: safe from any thread; the body is a view of
// static data.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vizo::web {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

struct StaticRequest {
  std::string_view name;  // the asset after "/ui/"; "" asks for the page
  std::string_view raw_query;
  std::string_view if_none_match;
  bool accepts_gzip = false;
};

struct StaticAnswer {
  int status = 200;
  std::vector<std::pair<std::string_view, std::string>> headers;
  std::string_view body;
};

StaticAnswer ServeStatic(const StaticRequest& req);

// Whether an If-None-Match value matches `etag` (a quoted strong tag).
bool etagMatches(std::string_view if_none_match, std::string_view etag);

}  // namespace vizo::web
