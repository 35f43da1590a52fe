// The log of BMP connections refused because no vantage lists their source
// address: the most common setup mistake (the router connects from another
// interface's address than the one configured), which would otherwise show
// only as a table that never fills.
//
// Every refusal is counted (vizo_bmp_refused_connections_total, no label:
// the addresses are outside input). Each address is logged at WARN at most
// once per window; the set of remembered addresses is bounded, and while it
// is full of addresses seen within the window a new one is counted but not
// logged, so a flood of sources can neither grow memory nor the log.
//
// Safe from any thread; one mutex guards the remembered set.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "base/logger.h"
#include "base/thread_annotations.h"

namespace vizo::bmp {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kRemembered = 1024;
  static constexpr Clock::duration kWindow = std::chrono::minutes(1);

  explicit RefusalLog(Logger log) : log_(std::move(log)) {}

  // One refused connection from `remote` (an address text) at `now`.
  void Refused(const std::string& remote, Clock::time_point now = Clock::now());

 private:
  // Whether `remote` is due a record at `now`; remembers it when so.
  bool due(const std::string& remote, Clock::time_point now) VIZO_REQUIRES(mu_);

  Logger log_;
  Mutex mu_;
  std::unordered_map<std::string, Clock::time_point> last_ VIZO_GUARDED_BY(mu_);
};

}  // namespace vizo::bmp
