/*
 * Turns one request for a web asset into a status, headers and a body. The security headers go in
 * first, so a 200, a 304 and a 404 all carry them. The asset decides whether gzip can be used, and
 * both decide the ETag, so the steps keep that order. The body is a view of static data and is not
 * copied.
 */
#include "web/static_files.h"

#include "web/assets.h"

namespace vizo::web {

namespace {

constexpr std::string_view kPage = "index.html";
constexpr std::string_view kNotFound = "404 page not found\n";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of `v` in an undecoded query; versions are hex, so no decoding.
std::string_view versionParam(std::string_view q) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    if (pair.substr(0, 2) == "v=") return pair.substr(2);
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

void securityHeaders(StaticAnswer& a) {
  a.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  a.headers.emplace_back("Referrer-Policy", "no-referrer");
  a.headers.emplace_back("X-Frame-Options", "DENY");
}

}  // namespace

// Compares item by item, trimmed and without W/, so the list "x", W/"abc" matches "abc". An empty
// header matches nothing.
bool etagMatches(std::string_view inm, std::string_view etag) {
  while (!inm.empty()) {
    size_t comma = inm.find(',');
    std::string_view tag = trim(inm.substr(0, comma));
    if (tag == "*") return true;
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    if (tag == etag) return true;
    if (comma == std::string_view::npos) break;
    inm.remove_prefix(comma + 1);
  }
  return false;
}

StaticAnswer ServeStatic(const StaticRequest& req) {
  StaticAnswer a;
  securityHeaders(a);
  const bool page = req.name.empty();
  const Asset* asset = FindAsset(page ? kPage : req.name);
  if (asset == nullptr) {
    a.status = 404;
    a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    a.body = kNotFound;
    return a;
  }
  const bool gz = req.accepts_gzip && !asset->gzip.empty();
  std::string etag = "\"" + std::string(asset->version) + (gz ? ".gz\"" : "\"");
  // The page is excluded because its URL stays the same when its content changes.
  const bool pinned = !page && versionParam(req.raw_query) == asset->version;
  // A 304 carries what a 200 would say about caching (RFC 9110 15.4.5).
  a.headers.emplace_back("Cache-Control",
                         pinned ? "public, max-age=31536000, immutable" : "no-cache");
  // Sent with the plain copy too, since a shared cache must keep both forms apart.
  if (!asset->gzip.empty()) a.headers.emplace_back("Vary", "Accept-Encoding");
  // Compared before the ETag header is added, because that moves the string away.
  const bool fresh = etagMatches(req.if_none_match, etag);
  a.headers.emplace_back("ETag", std::move(etag));
  if (fresh) {
    a.status = 304;
    return a;
  }
  a.headers.emplace_back("Content-Type", std::string(asset->content_type));
  if (gz) a.headers.emplace_back("Content-Encoding", "gzip");
  a.body = gz ? asset->gzip : asset->body;
  return a;
}

}  // namespace vizo::web
