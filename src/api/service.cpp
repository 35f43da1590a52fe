/*
 * Builds the single Handler that answers API requests: routes go into a shared Router, and the
 * middlewares are wrapped around it at the end. The options decide which routes and middlewares
 * exist at all, so a feature that is off has no route here. Route lambdas hold shared pointers to
 * the journal, archive and RPKI client, but only a reference to the store, which must therefore
 * outlive the returned Handler.
 */
#include "api/service.h"

#include "api/internal/cluster_front.h"
#include "api/internal/forwarded.h"
#include "api/internal/handlers.h"
#include "api/internal/history_handlers.h"
#include "api/internal/json.h"
#include "api/internal/middleware.h"
#include "api/internal/openapi.h"
#include "api/internal/router.h"
#include "api/internal/rpki_handlers.h"
#include "api/internal/stack.h"
#include "api/internal/stream_hub.h"
#include "web/static_files.h"

namespace vizo::api {

namespace {

// "/" and "/ui/{file}": the web page, a client of the routes above.
void webPage(Request& req, Response& res) {
  web::StaticRequest in;
  in.name = req.Param("file");
  in.raw_query = req.raw_query;
  in.if_none_match = req.headers.Get("If-None-Match");
  in.accepts_gzip = acceptsGzip(req.headers.Get("Accept-Encoding"));
  const web::StaticAnswer out = web::ServeStatic(in);
  for (const auto& [k, v] : out.headers) res.Header().Set(k, v);
  res.WriteHeader(out.status);
  res.Write(out.body);
}

}  // namespace

Handler buildHandler(rib::Store& store, const Logger& log, const Options& opts) {
  auto router = std::make_shared<Router>();
  router->Get("/health", health);
  router->Get("/ready", [&store](Request& q, Response& s) { ready(store, q, s); });
  router->Handle("", "/metrics", metricsHandler);
  if (opts.rpki) {
    router->Get("/v1/rpki", [c = opts.rpki](Request& q, Response& s) { rpkiStatus(*c, q, s); });
    router->Get("/v1/rpki/validate",
                [c = opts.rpki](Request& q, Response& s) { rpkiValidate(*c, q, s); });
  }
  if (opts.journal && opts.journal->Enabled()) {
    // The handler returns once the stream is set up, so the request
    // deadline below never cuts a stream short; the connection's writes
    // keep their own timeout.
    auto hub = std::make_shared<StreamHub>(opts.journal,
                                           StreamOptions{.buffer = opts.stream_buffer,
                                                         .max_streams = opts.max_streams,
                                                         .keepalive = opts.stream_keepalive});
    // The route's copy of the pointer keeps the hub alive; when the last copy goes, the hub's
    // destructor stops and joins its reader thread.
    router->Get("/v1/stream",
                [hub, &store](Request& q, Response& s) { streamHandler(*hub, store, q, s); });
  }
  rpki::SetSource vrps = opts.vrps;
  // A set source given in the options wins. Otherwise the client is asked on each call, so a newer
  // set is seen without rebuilding the routes; with neither, the source stays empty.
  if (!vrps && opts.rpki) vrps = [c = opts.rpki] { return c->Current(); };
  router->Mount("/v1", v1Routes(store, std::move(vrps)));
  if (opts.journal) {
    router->Get("/v1/vantages/{v}/history",
                [&store, j = opts.journal, a = opts.archive](Request& q, Response& s) {
                  vantageHistory(store, *j, a.get(), q, s);
                });
    router->Get("/v1/history", [j = opts.journal, a = opts.archive](Request& q, Response& s) {
      allHistory(*j, a.get(), q, s);
    });
  }
  router->Get("/v1/openapi.json", openapiDocument);
  for (const char* m : {"GET", "HEAD"}) {
    router->Handle(m, "/", webPage);
    router->Handle(m, "/ui/{file}", webPage);
  }
  for (const auto& r : opts.extra_routes) router->Handle(r.method, r.pattern, r.handler);

  // The order of the stack, written once.
  std::vector<Middleware> mws;
  mws.push_back(requestID());
  // Must come before logging and the rate limiter, which work with the client address it settles.
  if (!opts.trusted_proxies.empty()) mws.push_back(forwardedFor(opts.trusted_proxies));
  mws.push_back(logging(log));
  mws.push_back(observe());
  // Inside logging and metrics, so that a request whose handler failed still passes through both.
  mws.push_back(recoverer(opts.failure_report ? opts.failure_report : reportToStderr));
  if (opts.rate_limit > 0) {
    mws.push_back(perIPLimit(std::make_shared<RateLimiter>(opts.rate_limit, opts.rate_burst)));
  }
  mws.push_back(bodyLimit(opts.body_limit));
  mws.push_back(deadline(opts.request_deadline));
  // A path error is answered here, innermost, so such a request is still logged, counted and rate
  // limited, but never reaches the router.
  Handler routes = [router](Request& q, Response& s) {
    if (!q.path_error.empty()) {
      badRequest(s, q.path_error);
      return;
    }
    router->Serve(q, s);
  };
  if (opts.cluster) {
    // This copies the routes before they are wrapped below, so questions arriving through the
    // cluster bypass clusterFront and the middlewares; deadline and body limit are hence passed as
    // arguments.
    opts.cluster->Serve([routes](std::string_view path, std::string_view query,
                                 std::chrono::steady_clock::time_point deadline, size_t max_body) {
      return answerLocally(routes, path, query, deadline, max_body);
    });
    routes = clusterFront(opts.cluster, std::move(routes));
  }
  return chain(mws, std::move(routes));
}

}  // namespace vizo::api
