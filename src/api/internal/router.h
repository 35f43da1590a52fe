// Router: method and path to handler, with one-segment parameters and mounted
// groups.
//
// Patterns are absolute paths whose segments are literals or "{name}"; a
// parameter matches exactly one segment (never a "/"). There are no
// redirects, no slash trimming and no automatic HEAD: "/health/" is another
// path than "/health", and HEAD on a GET route is a 405.
//
// Outcomes decided here:
//   - a method outside the nine of RFC 9110 and RFC 5789: 405, no Allow;
//   - no route for the path: 404, text/plain, "404 page not found\n";
//   - a route for the path but not the method: 405 with one Allow header per
//     method registered on that path, empty body.
//
// Matching runs on the path as the client escaped it whenever that differs
// from the standard escaping of the decoded path (a "%2F" standing for "/"),
// and on the decoded path otherwise; parameters are handed over in the form
// that was matched. So "/v1/prefix/10.0.0.0%2F8" reaches the fan-out with the
// parameter "10.0.0.0%2F8", while "/v1/prefix/10.0.0.0/8" has one segment too
// many and is a 404.
//
// Routes are registered before serving starts; afterwards the router is only
// read and is safe to use from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace vizo::api {

class Router {
 public:
  // `method` empty means every known method.
  void Handle(std::string_view method, std::string_view pattern, Handler h);
  void Get(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  // Adds every route of `group` under `prefix` (e.g. "/v1").
  void Mount(std::string_view prefix, const Router& group);

  enum class Outcome { kFound, kNotFound, kMethodNotAllowed };
  struct Match {
    Outcome outcome = Outcome::kNotFound;
    const Handler* handler = nullptr;
    const std::string* pattern = nullptr;  // the route's pattern, also for a 405
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> allow;  // methods of the path, for a 405
  };
  // Finds the route for `method` and the path to match (see routePath).
  Match Find(std::string_view method, std::string_view path) const;

  // Dispatches: the handler of the route, or the router's own 404/405.
  // Sets req.route to the matched pattern first.
  void Serve(Request& req, Response& res) const;

 private:
  struct Segment {
    std::string text;
    bool param = false;
  };
  struct Route {
    std::string method;  // "" = all
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// The path the router matches: the raw path when its escaping differs from
// the standard escaping of the decoded path, else the decoded path.
std::string_view routePath(const Request& req);

bool knownMethod(std::string_view method);

}  // namespace vizo::api
