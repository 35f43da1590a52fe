// The middlewares every request passes, each a small wrapper around the next
// handler. The order is written once, in buildHandler (stack.h, service.cpp):
//
//   requestID → logging → recoverer → perIPLimit → bodyLimit → deadline → router
//
// logging sits outside the recovery, the limiter and the deadline so that the
// access log records their 500, 429 and 504 outcomes with the request's
// identifier.
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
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
Middleware recoverer(FailureReport report);
void reportToStderr(std::string_view text);

// 4. Per-client token buckets keyed by the host part of the remote address.
//
// One mutex guards the table for the look-up, the update of `seen` and the
// purge; it is released before the bucket is asked for a token, and each
// bucket guards itself, so clients do not wait on each other's token checks.
//
// The table keeps its clients in the order they were last seen. Once it
// holds more than kPurgeAbove clients, a sweep drops the clients idle for
// more than kIdle from the least recently seen end, up to kPurgeStep per
// request until none is left, so a
// request's cost stays constant however many clients there are (a flood of
// distinct source addresses must not slow every other client down), and a
// wave of idle clients drains kPurgeStep times faster than new ones can
// arrive. Beyond kMaxClients the least recently seen client goes, idle or
// not: the table's memory is bounded, and a flood evicts itself first.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kPurgeAbove = 10'000;
  static constexpr size_t kPurgeStep = 64;
  static constexpr size_t kMaxClients = 100'000;
  static constexpr Clock::duration kIdle = std::chrono::seconds(600);

  // `rate` tokens per second, capacity `burst`; a new bucket starts full.
  RateLimiter(double rate, int burst) : rate_(rate), burst_(burst) {}

  // Takes one token from `key`'s bucket at `now`, without waiting.
  bool Allow(const std::string& key, Clock::time_point now);
  size_t Size() const;
  // Whole seconds until an emptied bucket holds a token again, at least 1:
  // the Retry-After of a refusal.
  int RetryAfterSeconds() const {
    return rate_ >= 1 ? 1 : static_cast<int>(std::min(86400.0, std::ceil(1.0 / rate_)));
  }
  // Clients the purge and the bound have looked at since construction: the
  // work behind the table's size, for tests and benchmarks.
  uint64_t PurgeVisits() const;

 private:
  struct Bucket {
    Bucket(double full, Clock::time_point now) : tokens(full), last(now) {}
    Mutex mu;
    double tokens VIZO_GUARDED_BY(mu);
    Clock::time_point last VIZO_GUARDED_BY(mu);
  };
  struct Entry {
    std::string key;
    std::shared_ptr<Bucket> lim;
    Clock::time_point seen;
  };
  using Recency = std::list<Entry>;  // least recently seen first
  bool take(Bucket& b, Clock::time_point now) const;
  void purge(Clock::time_point now) VIZO_REQUIRES(mu_);

  const double rate_;
  const int burst_;
  mutable Mutex mu_;
  Recency recency_ VIZO_GUARDED_BY(mu_);
  // Keys view the strings of recency_'s entries, which never move.
  std::unordered_map<std::string_view, Recency::iterator> table_ VIZO_GUARDED_BY(mu_);
  bool sweeping_ VIZO_GUARDED_BY(mu_) = false;
  uint64_t visits_ VIZO_GUARDED_BY(mu_) = 0;
};

// The host part of "host:port" ("[v6]:port" without brackets); the whole
// text when it cannot be split.
std::string clientKey(std::string_view remote);

// 429 {"error": {"code": "rate_limited", "message": "slow down"}} for a client
// over its budget, with Retry-After. The key is the host part of req.remote,
// which forwardedFor (forwarded.h) may have set from X-Forwarded-For.
Middleware perIPLimit(std::shared_ptr<RateLimiter> limiter);

// 5. Caps the request body the server will consume.
Middleware bodyLimit(size_t bytes);

// 6. Gives the request a deadline; when the handler returns after it passed,
// the status becomes 504 (which only reaches the client when nothing was
// written yet).
Middleware deadline(Duration d);

}  // namespace vizo::api
