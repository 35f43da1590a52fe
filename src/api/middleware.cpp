/*
 * Builds handlers that wrap other handlers, joined by chain(). A middleware here does its work
 * around a call to next: some prepare the request before it, some inspect the outcome after it,
 * and the limiter may skip it. What must last across requests sits in the request counter, the
 * process-wide prefix and the shared RateLimiter. The limiter finds a client's bucket under the
 * table mutex and takes the token under the bucket's own mutex.
 */
#include "api/internal/middleware.h"

#include <execinfo.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <typeinfo>

#include "api/internal/json.h"

namespace vizo::api {

// Wraps from the back, so for {a, b} the result is a(b(h)) and a sees the request first. An empty
// list returns h as it came.
Handler chain(const std::vector<Middleware>& mws, Handler h) {
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// --- 1. request ID ---------------------------------------------------------

namespace {

// Encodes whole groups of three bytes; one or two left over would be dropped, so n must be a
// multiple of 3.
std::string base64(const unsigned char* p, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i + 2 < n; i += 3) {  // 12 bytes: no padding needed
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  return out;
}

std::string makePrefix() {
  char host[256] = {};
  std::string h;
  // The buffer is zeroed and its last byte withheld from the call, so even a cut-off name ends in
  // a NUL.
  if (gethostname(host, sizeof host - 1) == 0) h = host;
  if (h.empty()) h = "localhost";
  std::string rnd;
  // Twelve bytes give 16 characters, but removing '+' and '/' can leave fewer than ten; then a
  // fresh set is drawn.
  while (rnd.size() < 10) {
    unsigned char b[12];
    size_t got = 0;
    while (got < sizeof b) {
      // getrandom may deliver fewer bytes than asked for, so the rest is requested at the next
      // offset.
      ssize_t n = getrandom(b + got, sizeof b - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
    rnd = base64(b, sizeof b);
    std::erase_if(rnd, [](char c) { return c == '+' || c == '/'; });
  }
  return h + "/" + rnd.substr(0, 10);
}

std::atomic<uint64_t> g_request_counter{0};

}  // namespace

const std::string& requestIDPrefix() {
  // The language runs this initialiser once even when several threads arrive together; later calls
  // share the same string.
  static const std::string prefix = makePrefix();
  return prefix;
}

Middleware requestID() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      std::string_view given = req.headers.Get("X-Request-Id");
      if (!given.empty()) {
        req.id = std::string(given);
      } else {
        // Relaxed order is enough: the numbers must differ between requests but order no other
        // memory.
        uint64_t n = g_request_counter.fetch_add(1, std::memory_order_relaxed) + 1;
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, n);
        size_t len = static_cast<size_t>(r.ptr - digits);
        const std::string& prefix = requestIDPrefix();
        req.id.reserve(prefix.size() + 8 + len);
        req.id = prefix;
        req.id.push_back('-');
        // Pads to six digits: 42 becomes 000042, while 1234567 keeps its seven.
        if (len < 6) req.id.append(6 - len, '0');
        req.id.append(digits, len);
      }
      next(req, res);
    };
  };
}

// --- 2. access log ---------------------------------------------------------

Middleware logging(Logger log) {
  return [log = std::move(log)](Handler next) -> Handler {
    return [log, next = std::move(next)](Request& req, Response& res) {
      auto start = std::chrono::steady_clock::now();
      // If this throws, the lines below are skipped and no record is written.
      next(req, res);
      if (!log.Enabled(Level::kInfo)) return;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
      // The request's texts outlive the record: borrowed, not copied.
      log.Info("http", {{"id", std::string_view(req.id)},
                        {"method", std::string_view(req.method)},
                        {"path", std::string_view(req.path)},
                        {"status", res.Status()},
                        {"bytes", res.Body().size()},
                        {"dur_ms", static_cast<int64_t>(ms)},
                        {"remote", std::string_view(req.remote)}});
    };
  };
}

// --- 3. failure recovery ---------------------------------------------------

void reportToStderr(std::string_view text) {
  // One write so that concurrent reports do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace {

std::string describeFailure(std::string_view what) {
  std::string out = "recovered from failure in handler: ";
  out.append(what);
  out += "\n";
  // The stack at the point of recovery: the handler chain that was running.
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n; i++) {
    out += "  ";
    // backtrace_symbols returns null when it cannot allocate; the raw addresses are printed
    // instead.
    if (names != nullptr) {
      out += names[i];
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
    out += "\n";
  }
  std::free(names);  // NOLINT: backtrace_symbols allocates with malloc
  return out;
}

}  // namespace

Middleware recoverer(FailureReport report) {
  return [report = std::move(report)](Handler next) -> Handler {
    return [report, next = std::move(next)](Request& req, Response& res) {
      std::string what;
      try {
        next(req, res);
        return;
      } catch (const AbortHandler&) {
        throw;
      } catch (const std::exception& e) {
        what = std::string(typeid(e).name()) + ": " + e.what();
      } catch (...) {
        what = "unknown exception";
      }
      report(describeFailure(what));
      if (req.headers.Get("Connection") != "Upgrade") res.WriteHeader(500);
    };
  };
}

// --- 4. per-client rate limit ----------------------------------------------

bool RateLimiter::take(Bucket& b, Clock::time_point now) const {
  MutexLock lock(b.mu);
  // Callers read the clock before locking, so now may lie behind last; skipping the refill then
  // avoids a negative elapsed time and keeps last from moving back.
  if (now > b.last) {
    double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(static_cast<double>(burst_), b.tokens + elapsed * rate_);
    b.last = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// Keeps recency_ ordered from least to most recently used, with table_ pointing into it. A new
// client is appended with a full bucket; a known one is moved to the back.
bool RateLimiter::Allow(const std::string& key, Clock::time_point now) {
  std::shared_ptr<Bucket> bucket;
  {
    MutexLock lock(mu_);
    auto it = table_.find(std::string_view(key));
    if (it == table_.end()) {
      recency_.push_back(Entry{key, std::make_shared<Bucket>(burst_, now), now});
      auto pos = std::prev(recency_.end());
      it = table_.emplace(std::string_view(pos->key), pos).first;
    } else {
      // Splicing relinks the node without copying it, so the position stored in table_ stays
      // valid.
      recency_.splice(recency_.end(), recency_, it->second);
      // Clocks read before the lock can arrive out of order; seen never goes back.
      it->second->seen = std::max(it->second->seen, now);
    }
    // The shared pointer keeps the bucket alive after mu_ is released, even if another thread then
    // purges its entry.
    bucket = it->second->lim;
    purge(now);
  }
  return take(*bucket, now);
}

void RateLimiter::purge(Clock::time_point now) {
  // A sweep, once started above the threshold, goes on below it until every
  // idle client is gone, as a purge in one go would have left the table.
  if (table_.size() > kPurgeAbove) sweeping_ = true;
  // At most kPurgeStep entries are handled per call, which spreads a long sweep over many
  // requests; sweeping_ carries it from one to the next.
  for (size_t step = 0; sweeping_ && step < kPurgeStep; step++) {
    if (recency_.empty()) {
      sweeping_ = false;
      break;
    }
    visits_++;
    Entry& oldest = recency_.front();
    // The front is the least recently used entry, so the sweep ends at the first one that is not
    // idle. Idle for exactly kIdle still counts as in use.
    if (now - oldest.seen <= kIdle) {
      sweeping_ = false;
      break;
    }
    // Erase from the table first: the key it looks up lives in the list node that pop_front
    // destroys.
    table_.erase(std::string_view(oldest.key));
    recency_.pop_front();
  }
  // A hard cap, applied whether or not the clients are idle. An evicted client that returns starts
  // with a full bucket.
  while (table_.size() > kMaxClients) {
    visits_++;
    table_.erase(std::string_view(recency_.front().key));
    recency_.pop_front();
  }
}

size_t RateLimiter::Size() const {
  MutexLock lock(mu_);
  return table_.size();
}

uint64_t RateLimiter::PurgeVisits() const {
  MutexLock lock(mu_);
  return visits_;
}

// Reduces the remote text to its host so that connections from different ports share one bucket.
// "host:80" gives "host" and "[::1]:80" gives "::1".
std::string clientKey(std::string_view remote) {
  if (!remote.empty() && remote[0] == '[') {
    size_t close = remote.find(']');
    if (close != std::string_view::npos && close + 1 < remote.size() && remote[close + 1] == ':') {
      return std::string(remote.substr(1, close - 1));
    }
    return std::string(remote);
  }
  size_t colon = remote.rfind(':');
  // More than one colon without brackets leaves the port ambiguous, so "::1" is kept whole.
  if (colon == std::string_view::npos || remote.substr(0, colon).find(':') != std::string::npos) {
    return std::string(remote);
  }
  return std::string(remote.substr(0, colon));
}

Middleware perIPLimit(std::shared_ptr<RateLimiter> limiter) {
  return [limiter = std::move(limiter)](Handler next) -> Handler {
    return [limiter, next = std::move(next)](Request& req, Response& res) {
      if (!limiter->Allow(clientKey(req.remote), RateLimiter::Clock::now())) {
        res.Header().Set("Retry-After", std::to_string(limiter->RetryAfterSeconds()));
        writeError(res, 429, "rate_limited", "slow down");
        return;
      }
      next(req, res);
    };
  };
}

// --- 5. body limit ---------------------------------------------------------

Middleware bodyLimit(size_t bytes) {
  return [bytes](Handler next) -> Handler {
    return [bytes, next = std::move(next)](Request& req, Response& res) {
      // Taking the minimum means this layer can tighten a limit already set but not raise it.
      req.body_limit = std::min(req.body_limit, bytes);
      next(req, res);
    };
  };
}

// --- 6. deadline -----------------------------------------------------------

Middleware deadline(Duration d) {
  auto span = std::chrono::nanoseconds(d.ns);
  return [span](Handler next) -> Handler {
    return [span, next = std::move(next)](Request& req, Response& res) {
      auto start = std::chrono::steady_clock::now();
      // An earlier deadline already on the request stays in force.
      req.deadline = std::min(req.deadline, start + span);
      next(req, res);
      // The handler is not interrupted here; the time is compared once it has returned, and
      // reaching the deadline exactly counts as late.
      if (std::chrono::steady_clock::now() >= req.deadline) res.WriteHeader(504);
    };
  };
}

}  // namespace vizo::api
