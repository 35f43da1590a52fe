// Route matching: exact segments, one-segment parameters, the mounted group,
// 404/405 outcomes and the raw-versus-decoded path rule.
#include "api/internal/router.h"

#include <gtest/gtest.h>

#include "api/internal/query.h"

namespace vizo::api {
namespace {

// Builds a small route table in the shape of the real one: two root routes and a group mounted
// under /v1. The handlers are empty because the tests look at the match or at the router's own
// answers.
Router testRouter() {
  Router root;
  root.Get("/health", [](Request&, Response&) {});
  // The empty method does not tie the route to one method, which is why DELETE and OPTIONS find it
  // below.
  root.Handle("", "/metrics", [](Request&, Response&) {});
  Router v1;
  v1.Get("/vantages", [](Request&, Response&) {});
  v1.Get("/vantages/{v}/lpm", [](Request&, Response&) {});
  v1.Get("/prefix/{p}", [](Request&, Response&) {});
  root.Mount("/v1", v1);
  return root;
}

TEST(Router, Find) {
  using O = Router::Outcome;
  struct Case {
    std::string method, path;
    O want;
    std::string param{};  // value of the one parameter, if any
    std::vector<std::string> allow{};
  };
  // An unknown method is judged before the path, so BREW /nowhere gives 405 and not 404. An empty
  // segment matches {v} in the middle of a path, as in /v1/vantages//lpm, but a trailing one does
  // not match {p}, as in /v1/prefix/.
  const Case cases[] = {
      {"GET", "/health", O::kFound},
      {"HEAD", "/health", O::kMethodNotAllowed, "", {"GET"}},
      {"POST", "/health", O::kMethodNotAllowed, "", {"GET"}},
      {"BREW", "/health", O::kMethodNotAllowed},  // unknown method: no Allow
      {"BREW", "/nowhere", O::kMethodNotAllowed},
      {"get", "/health", O::kMethodNotAllowed},  // methods are case-sensitive
      {"GET", "/health/", O::kNotFound},         // no slash trimming
      {"GET", "/Health", O::kNotFound},
      {"GET", "", O::kNotFound},
      {"GET", "/", O::kNotFound},
      {"DELETE", "/metrics", O::kFound},
      {"OPTIONS", "/metrics", O::kFound},
      {"GET", "/v1", O::kNotFound},
      {"GET", "/v1/", O::kNotFound},
      {"GET", "/v1/vantages", O::kFound},
      {"GET", "/v1/vantages/edge1/lpm", O::kFound, "edge1"},
      {"GET", "/v1/vantages//lpm", O::kFound, ""},
      {"PUT", "/v1/vantages/edge1/lpm", O::kMethodNotAllowed, "", {"GET"}},
      {"GET", "/v1/vantages/a/b/lpm", O::kNotFound},
      {"GET", "/v1/prefix/10.0.0.0%2F8", O::kFound, "10.0.0.0%2F8"},
      {"GET", "/v1/prefix/10.0.0.0/8", O::kNotFound},
      {"GET", "/v1/prefix/", O::kNotFound},
  };
  Router r = testRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto m = r.Find(c.method, c.path);
    EXPECT_EQ(m.outcome, c.want);
    EXPECT_EQ(m.allow, c.allow);
    // Routes here have at most one parameter, so the first entry is the one to compare; a match
    // without parameters has nothing to check.
    if (c.want == O::kFound && !m.params.empty()) {
      EXPECT_EQ(m.params[0].second, c.param);
    }
  }
}

TEST(Router, MatchesRawPathOnlyWhenItsEscapingIsUnusual) {
  struct Case {
    std::string raw, want;
  };
  // The decoded path is used when escaping it again gives back the raw text: "a b" becomes a%20b
  // again. %61 decodes to "a", which would not be escaped again, so the raw form is matched and
  // the parameter stays encoded.
  const Case cases[] = {
      {"/v1/prefix/10.0.0.0%2F8", "/v1/prefix/10.0.0.0%2F8"},  // %2F must not split
      {"/v1/prefix/10.0.0.0%2f8", "/v1/prefix/10.0.0.0%2f8"},
      {"/v1/vantages/a%20b/lpm", "/v1/vantages/a b/lpm"},  // the standard escaping
      {"/v1/vantages/%61/lpm", "/v1/vantages/%61/lpm"},    // needless escape: raw
      {"/v1/vantages/a|b/lpm", "/v1/vantages/a|b/lpm"},
  };
  for (const auto& c : cases) {
    Request req;
    req.raw_path = c.raw;
    // The dereference needs each raw path above to decode without error.
    req.path = *unescapePath(c.raw);
    EXPECT_EQ(routePath(req), c.want) << c.raw;
  }
}

TEST(Router, ServeAnswersOfItsOwn) {
  Router r = testRouter();
  Request req;
  req.method = "GET";
  req.raw_path = req.path = "/nope";
  Response res;
  r.Serve(req, res);
  EXPECT_EQ(res.Status(), 404);
  EXPECT_EQ(res.Body(), "404 page not found\n");
  EXPECT_EQ(res.Header().Get("Content-Type"), "text/plain; charset=utf-8");

  // HEAD is not served by a GET route: it gets 405 with Allow, and the body stays empty.
  Request head;
  head.method = "HEAD";
  head.raw_path = head.path = "/v1/vantages";
  Response res2;
  r.Serve(head, res2);
  EXPECT_EQ(res2.Status(), 405);
  EXPECT_EQ(res2.Body(), "");
  EXPECT_EQ(res2.Header().Get("Allow"), "GET");
}

}  // namespace
}  // namespace vizo::api
