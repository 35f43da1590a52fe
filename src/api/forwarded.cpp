#include "api/internal/forwarded.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/internal/middleware.h"
#include "metrics/metrics.h"

namespace vizo::api {
namespace {

bool isTrusted(const IPAddr& a, const std::vector<IPPrefix>& trusted) {
  for (const IPPrefix& p : trusted) {
    if (p.Contains(a)) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An entry as proxies write it: a bare address, or with a port.
std::optional<IPAddr> parseHop(std::string_view entry) {
  if (auto a = IPAddr::Parse(entry)) return a->Unmap();
  if (auto a = IPAddr::Parse(clientKey(entry))) return a->Unmap();
  return std::nullopt;
}

}  // namespace

std::string forwardedClient(std::string_view remote, const std::vector<std::string_view>& xff,
                            const std::vector<IPPrefix>& trusted) {
  if (trusted.empty()) return "";
  auto peer = IPAddr::Parse(clientKey(remote));
  if (!peer || !isTrusted(peer->Unmap(), trusted)) return "";
  std::vector<std::string_view> hops;
  for (std::string_view value : xff) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      hops.push_back(trim(value.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  std::string last;  // the leftmost believed hop so far
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto hop = parseHop(*it);
    // A hop a trusted proxy could not have written ends the chain.
    if (!hop) break;
    last = hop->String();
    if (!isTrusted(*hop, trusted)) break;
  }
  return last;
}

Middleware forwardedFor(std::vector<IPPrefix> trusted) {
  auto shared = std::make_shared<const std::vector<IPPrefix>>(std::move(trusted));
  return [shared](Handler next) -> Handler {
    return [shared, next = std::move(next)](Request& req, Response& res) {
      const std::vector<IPPrefix>& trusted = *shared;
      std::vector<std::string_view> xff;
      for (const auto& [name, value] : req.headers.All()) {
        if (EqualFold(name, "X-Forwarded-For")) xff.push_back(value);
      }
      if (!xff.empty()) {
        if (std::string client = forwardedClient(req.remote, xff, trusted); !client.empty()) {
          req.remote = std::move(client);
        }
      }
      next(req, res);
    };
  };
}

namespace {

// The series of one (route, status), found once per thread: the label
// look-up would otherwise cost a shared lock and two hashes per request.
// Routes are keyed by the address of their pattern, which the router keeps
// for its life; bounded by the routes times the statuses they answer.
struct RouteCells {
  int status;
  metrics::CounterCell* requests;
  metrics::HistogramCell* duration;
};

RouteCells& cellsFor(std::string_view route, int status) {
  thread_local std::unordered_map<const char*, std::vector<RouteCells>> cache;
  std::vector<RouteCells>& known = cache[route.data()];
  for (RouteCells& c : known) {
    if (c.status == status) return c;
  }
  auto& m = metrics::Vizo();
  known.push_back({status, &m.http_requests_total.With({route, std::to_string(status)}),
                   &m.http_request_duration_seconds.With({route})});
  return known.back();
}

}  // namespace

Middleware observe() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      const auto start = std::chrono::steady_clock::now();
      next(req, res);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      const std::string_view route = req.route.empty() ? kUnmatchedRoute : req.route;
      // Nothing written yet is what the server sends as 200.
      RouteCells& cells = cellsFor(route, res.Status() == 0 ? 200 : res.Status());
      cells.requests->Inc();
      cells.duration->Observe(took.count());
    };
  };
}

}  // namespace vizo::api
