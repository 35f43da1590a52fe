// The middlewares every request passes, each a small wrapper around the next
// handler. The order is written once, in buildHandler (service.cpp):
//
//   requestID → logging → recoverer → perIPLimit → bodyLimit → deadline → router
//
// logging sits outside the recovery, the limiter and the deadline so that the
// access log records their 500, 429 and 504 outcomes with the request's
// identifier.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/http.h"
#include "base/logger.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace vizo::api {

// Wraps `h` in `mws`, the first listed outermost.
Handler chain(const std::vector<Middleware>& mws, Handler h);

// 1. Request identifier: the "X-Request-Id" header when non-empty, else
// "<host>/<10 Base64 chars>-<counter, at least six digits>". The prefix is made
// once per process from the host name and 12 random bytes.
Middleware requestID();
const std::string& requestIDPrefix();

// 2. One Info record "http" per request, after the inner layers return, with
// id, method, path (decoded), status (0 when nothing was written), bytes,
// dur_ms and remote, in that order. A request that ends by AbortHandler is
// not logged.
Middleware logging(Logger log);

// 3. An exception from the inner layers costs only its request: the failure
// and a stack trace go to `report` (standard error in the daemon) and the
// status becomes 500 with an empty body, unless the request's Connection
// header is exactly "Upgrade" or a status was already written. AbortHandler
// is passed on.
using FailureReport = std::function<void(std::string_view text)>;
Middleware recoverer(FailureReport report);
void reportToStderr(std::string_view text);

// 4. Per-client token buckets keyed by the host part of the remote address.
//
// One mutex guards the table for the look-up, the update of `seen` and the
// purge; it is released before the bucket is asked for a token, and each
// bucket guards itself, so clients do not wait on each other's token checks.
// While the table holds more than kPurgeAbove clients, every request walks it
// and drops clients idle for more than kIdle, which bounds the table without
// a timer.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kPurgeAbove = 10'000;
  static constexpr Clock::duration kIdle = std::chrono::seconds(600);

  // `rate` tokens per second, capacity `burst`; a new bucket starts full.
  RateLimiter(double rate, int burst) : rate_(rate), burst_(burst) {}

  // Takes one token from `key`'s bucket at `now`, without waiting.
  bool Allow(const std::string& key, Clock::time_point now);
  size_t Size() const;

 private:
  struct Bucket {
    Bucket(double full, Clock::time_point now) : tokens(full), last(now) {}
    Mutex mu;
    double tokens VIZO_GUARDED_BY(mu);
    Clock::time_point last VIZO_GUARDED_BY(mu);
  };
  struct Entry {
    std::shared_ptr<Bucket> lim;
    Clock::time_point seen;
  };
  bool take(Bucket& b, Clock::time_point now) const;

  const double rate_;
  const int burst_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Entry> table_ VIZO_GUARDED_BY(mu_);
};

// The host part of "host:port" ("[v6]:port" without brackets); the whole
// text when it cannot be split.
std::string clientKey(std::string_view remote);

// 429 {"error": {"code": "rate_limited", "message": "slow down"}} for a client
// over its budget; no retry header.
Middleware perIPLimit(std::shared_ptr<RateLimiter> limiter);

// 5. Caps the request body the server will consume.
Middleware bodyLimit(size_t bytes);

// 6. Gives the request a deadline; when the handler returns after it passed,
// the status becomes 504 (which only reaches the client when nothing was
// written yet).
Middleware deadline(Duration d);

}  // namespace vizo::api
