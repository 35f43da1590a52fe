/*
 * Matches a request's method and path against registered routes and runs the first one that fits.
 * Patterns and request paths go through the same splitPath, so Find can compare them segment by
 * segment. Serve picks the path form, calls Find, then runs the handler or writes a 404 or 405. A
 * match points into the route list, so adding a route while a match is in use can leave it
 * dangling.
 */
#include "api/internal/router.h"

#include <boost/container/small_vector.hpp>

#include "api/internal/query.h"

namespace vizo::api {

namespace {

// Our routes have at most five segments: a path of up to eight is split
// without allocating.
using Segments = boost::container::small_vector<std::string_view, 8>;

// The segments are views into p, which must outlive them. "/" gives one empty segment and "/a/"
// gives "a" and "", so a trailing slash changes the segment count.
Segments splitPath(std::string_view p) {
  Segments out;
  if (p.empty() || p[0] != '/') return out;
  p.remove_prefix(1);
  for (;;) {
    size_t slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

bool knownMethod(std::string_view m) {
  static constexpr std::string_view kKnown[] = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                "PATCH",   "POST",   "PUT", "TRACE"};
  for (auto k : kKnown) {
    if (m == k) return true;
  }
  return false;
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  Route r;
  r.method = std::string(method);
  r.pattern = std::string(pattern);
  for (auto seg : splitPath(pattern)) {
    Segment s;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      s.param = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
    } else {
      s.text = std::string(seg);
    }
    r.segments.push_back(std::move(s));
  }
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

void Router::Mount(std::string_view prefix, const Router& group) {
  // Copies the routes as they stand now: one added to group later does not appear here.
  for (const auto& r : group.routes_) Handle(r.method, std::string(prefix) + r.pattern, r.handler);
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  if (!knownMethod(method)) {
    // Refused before any route is tried, so a route open to every method does not see it either,
    // and the answer carries no Allow header.
    m.outcome = Outcome::kMethodNotAllowed;
    return m;
  }
  const Segments segs = splitPath(path);
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    params.clear();
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; i++) {
      const Segment& s = r.segments[i];
      if (!s.param) {
        ok = s.text == segs[i];
      } else if (segs[i].empty() && i + 1 == segs.size()) {
        ok = false;  // a trailing parameter needs a value: "/v1/prefix/" is no fan-out
      } else {
        params.emplace_back(s.text, std::string(segs[i]));
      }
    }
    if (!ok) continue;
    m.pattern = &r.pattern;
    if (r.method.empty() || r.method == method) {
      m.outcome = Outcome::kFound;
      m.handler = &r.handler;
      m.params = std::move(params);
      m.allow.clear();
      return m;
    }
    // The path fits but the method does not, so the search goes on. With GET and PUT routes on one
    // path, a POST ends as a 405 that lists both.
    m.outcome = Outcome::kMethodNotAllowed;
    m.allow.push_back(r.method);
  }
  return m;
}

std::string_view routePath(const Request& req) {
  // The decoded path cannot tell "%2F" from a real slash, so a raw path that differs from the
  // usual escaping is routed as sent. Find does not decode, so parameters taken from it keep their
  // escapes.
  if (req.raw_path != req.path && req.raw_path != escapePath(req.path)) return req.raw_path;
  return req.path;
}

void Router::Serve(Request& req, Response& res) const {
  Match m = Find(req.method, routePath(req));
  if (m.pattern != nullptr) req.route = *m.pattern;
  switch (m.outcome) {
    case Outcome::kFound:
      req.params = std::move(m.params);
      (*m.handler)(req, res);
      return;
    case Outcome::kNotFound:
      res.Header().Set("Content-Type", "text/plain; charset=utf-8");
      res.Header().Set("X-Content-Type-Options", "nosniff");
      res.WriteHeader(404);
      res.Write("404 page not found\n");
      return;
    case Outcome::kMethodNotAllowed:
      for (const auto& a : m.allow) res.Header().Add("Allow", a);
      res.WriteHeader(405);
      return;
  }
}

}  // namespace vizo::api
