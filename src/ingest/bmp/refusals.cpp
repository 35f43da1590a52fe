/*
 * Counts a refused connection, decides under the mutex whether its address is due a log record,
 * and writes that record after unlocking, so logging never holds up other refusals.
 */
#include "ingest/bmp/refusals.h"

#include <iterator>

#include "metrics/metrics.h"

namespace vizo::bmp {

bool RefusalLog::due(const std::string& remote, Clock::time_point now) {
  if (auto it = last_.find(remote); it != last_.end()) {
    // The stored time is that of the last logged refusal and is not moved here: a router retrying
    // every 10 s is logged at 0 s and again at 60 s.
    if (now - it->second < kWindow) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= kRemembered) {
    // Only when full, so a steady trickle of refusals costs no walk.
    for (auto it = last_.begin(); it != last_.end();) {
      it = now - it->second >= kWindow ? last_.erase(it) : std::next(it);
    }
    if (last_.size() >= kRemembered) return false;
  }
  last_.emplace(remote, now);
  return true;
}

void RefusalLog::Refused(const std::string& remote, Clock::time_point now) {
  metrics::Vizo().bmp_refused_connections_total.Inc();
  bool log;
  {
    MutexLock lock(mu_);
    log = due(remote, now);
  }
  if (log) {
    log_.Warn("bmp connection from unknown source",
              {{"remote", remote}, {"hint", "add the address to a vantage's sources"}});
  }
}

}  // namespace vizo::bmp
