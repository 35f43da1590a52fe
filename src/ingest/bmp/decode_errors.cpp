/*
 * Counts a report before the rate limit is applied, so the metric covers the messages the log
 * leaves out, and takes the log decision under the lock but writes the record from copies.
 */
#include "ingest/bmp/internal/decode_errors.h"

#include "metrics/metrics.h"

namespace vizo::bmp {

decodeErrors::decodeErrors(Logger log, std::function<Timestamp()> now, Duration period)
    : log_(std::move(log)), now_(std::move(now)), period_(period) {
  if (!now_) now_ = [] { return Timestamp::Now(); };
}

void decodeErrors::Report(const std::string& vantage, const MalformedMessage& m) {
  metrics::Vizo().bmp_decode_errors_total.Inc({vantage, std::string(m.action)});
  const Timestamp now = now_();
  uint64_t suppressed;
  {
    MutexLock l(mu_);
    Seen& s = by_vantage_[vantage];
    // The window runs from the last logged record. With 60 s, reports at 0, 10, 59 and 60 s log at
    // 0 and again at 60 with suppressed 2.
    if (!s.logged.IsZero() && now - s.logged < period_) {
      ++s.suppressed;
      return;
    }
    suppressed = s.suppressed;
    s.logged = now;
    s.suppressed = 0;
  }
  log_.Warn("bmp message malformed", {{"vantage", vantage},
                                      {"type", m.type},
                                      {"action", m.action},
                                      {"err", m.reason},
                                      {"suppressed", suppressed}});
}

}  // namespace vizo::bmp
