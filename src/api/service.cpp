#include "api/service.h"

#include "api/forwarded.h"
#include "api/handlers.h"
#include "api/json.h"
#include "api/openapi.h"
#include "api/router.h"

namespace vizo::api {

Handler buildHandler(rib::Store& store, const Logger& log, const Options& opts) {
  auto router = std::make_shared<Router>();
  router->Get("/health", health);
  router->Get("/ready", [&store](Request& q, Response& s) { ready(store, q, s); });
  router->Handle("", "/metrics", metricsHandler);
  router->Mount("/v1", v1Routes(store));
  router->Get("/v1/openapi.json", openapiDocument);
  for (const auto& r : opts.extra_routes) router->Handle(r.method, r.pattern, r.handler);

  // The order of the stack, written once.
  std::vector<Middleware> mws;
  mws.push_back(requestID());
  if (!opts.trusted_proxies.empty()) mws.push_back(forwardedFor(opts.trusted_proxies));
  mws.push_back(logging(log));
  mws.push_back(observe());
  mws.push_back(recoverer(opts.failure_report));
  if (opts.rate_limit > 0) {
    mws.push_back(perIPLimit(std::make_shared<RateLimiter>(opts.rate_limit, opts.rate_burst)));
  }
  mws.push_back(bodyLimit(opts.body_limit));
  mws.push_back(deadline(opts.request_deadline));
  return chain(mws, [router](Request& q, Response& s) {
    if (!q.path_error.empty()) {
      badRequest(s, q.path_error);
      return;
    }
    router->Serve(q, s);
  });
}

}  // namespace vizo::api
