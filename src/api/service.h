// The API's request handling, independent of the transport: the options, the
// routes table and the middleware stack, assembled into one Handler that the
// HTTP server calls for every request.
//
// Routes:
//   GET  /health, GET /ready, any method /metrics
//   GET  /v1/vantages, /v1/vantages/{v}/peers, /v1/vantages/{v}/lpm,
//        /v1/vantages/{v}/routes, /v1/prefix/{p}, /v1/prefix?q=,
//        /v1/vantages/{v}/covering, /v1/search, /v1/diff,
//        /v1/rpki and /v1/rpki/validate (only with route origin validation),
//        /v1/vantages/{v}/history and /v1/history (only with the journal on),
//        /v1/stream (only with the journal: Server-Sent Events, exempt from
//        the request deadline),
//        /v1/openapi.json (the description of all of these)
//   GET, HEAD  / and /ui/{file}: the web page (src/web)
// Middlewares, outermost first: request ID, client behind trusted proxies
// (only when some are configured), access log, request metrics, failure
// recovery, per-client rate limit, body limit, request deadline. A request
// refused before routing (429) counts under the route "unmatched".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/cluster.h"
#include "api/http.h"
#include "api/internal/middleware.h"
#include "base/ip.h"
#include "base/logger.h"
#include "base/time.h"
#include "history/archive.h"
#include "history/journal.h"
#include "rib/store.h"
#include "rpki/client.h"
#include "rpki/path_state.h"

namespace vizo::api {

struct Options {
  // Transport timeouts: reading a request's headers, reading the whole
  // request, writing the response, and waiting for the next request on a
  // kept-alive connection.
  Duration read_header_timeout = Duration::Seconds(10);
  Duration read_timeout = Duration::Seconds(30);
  Duration write_timeout = Duration::Seconds(60);
  Duration idle_timeout = Duration::Seconds(120);
  // Threads running the server's event loop.
  int threads = 2;
  // Open connections at most; a connection beyond it takes the slot of the
  // oldest one waiting for a request, or is closed as soon as it is
  // accepted, unanswered, when every one has a request in flight: a flood of
  // silent connections cannot lock out a real client. The server also keeps `fd_reserve`
  // descriptors of the process's limit (RLIMIT_NOFILE) free for everything else, BMP routers first,
  // by lowering the cap where the limit is tight.
  int max_connections = 4096;
  int fd_reserve = 256;

  // Per-client token bucket: tokens per second and capacity. A rate of 0
  // turns the limiter off (operators behind one reverse proxy share one
  // client address).
  double rate_limit = 50;
  int rate_burst = 100;
  // Reverse proxies whose X-Forwarded-For is believed: a request from one is
  // keyed and logged by the last forwarded address that is not trusted.
  std::vector<IPPrefix> trusted_proxies;
  // Request body bytes the server will consume.
  size_t body_limit = 4096;
  // How long a handler may take before its answer becomes a 504.
  Duration request_deadline = Duration::Seconds(30);
  // Where the failure recovery writes its reports; empty: standard error.
  FailureReport failure_report;

  // Routes added to the root router after the standard ones, behind the same
  // middlewares; lets tests and benchmarks install slow or failing handlers.
  struct ExtraRoute {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  std::vector<ExtraRoute> extra_routes;

  // Route origin validation; null when not configured, and then no answer
  // differs from a daemon without it.
  std::shared_ptr<const rpki::Client> rpki;
  // Where the answers take the VRP set they judge paths by: the client's
  // current set when empty. Benchmarks without a cache set a fixed one.
  rpki::SetSource vrps;

  // The journal of route changes; null when it is off (history.max_events
  // 0), and then no answer differs from a daemon without it.
  std::shared_ptr<history::Journal> journal;
  // The change stream (/v1/stream, only with the journal): events queued
  // per client at most before it is dropped, streams open at once, and the
  // quiet time after which a client gets a keep-alive comment.
  size_t stream_buffer = 10'000;
  size_t max_streams = 64;
  Duration stream_keepalive = Duration::Seconds(15);
  // Where events older than the journal are kept (the cluster's stream);
  // null without a cluster section, and then no answer differs. Asked only
  // by history questions whose `since` lies before the journal's oldest.
  std::shared_ptr<const history::Archive> archive;

  // The other daemons this one answers for (cluster.h); null when there is
  // no cluster, and then no answer differs from a daemon without one.
  std::shared_ptr<Cluster> cluster;
};

}  // namespace vizo::api
