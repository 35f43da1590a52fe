// Package-private: what the receiver does with a BMP message the listener
// could not use whole (listener.h, MalformedMessage). Each one is counted in
// vizo_bmp_decode_errors_total{vantage,action}; the first of a vantage is
// logged at WARN ("bmp message malformed", with "vantage", "type", "action",
// "err" and "suppressed"), and after that at most one per vantage per
// period, whose "suppressed" says how many of that vantage went unlogged
// since the record before. A router that sends a malformed message with
// every UPDATE thus costs one record a minute, not one per message.
//
// Threading: Report may be called from every connection's task at once; mu_
// guards the per-vantage state and is a leaf (the record is written after
// it is released).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "base/logger.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "ingest/bmp/listener.h"

namespace vizo::bmp {

class decodeErrors {
 public:
  static constexpr Duration kPeriod = Duration::Seconds(60);

  // `now` empty: Timestamp::Now.
  decodeErrors(Logger log, std::function<Timestamp()> now, Duration period = kPeriod);
  void Report(const std::string& vantage, const MalformedMessage& m);

 private:
  struct Seen {
    Timestamp logged;  // the last record; zero: none yet
    uint64_t suppressed = 0;
  };
  Logger log_;
  std::function<Timestamp()> now_;
  const Duration period_;
  Mutex mu_;
  std::unordered_map<std::string, Seen> by_vantage_ VIZO_GUARDED_BY(mu_);
};

}  // namespace vizo::bmp
