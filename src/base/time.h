// Duration and Timestamp: the daemon's two time values.
//
// Duration is a signed count of nanoseconds with Go's text forms, because
// configuration files and messages use them: "1m30s", "500ms", "-10s", "0s".
// ParseDuration accepts Go's syntax (optional sign, decimal numbers with
// optional fractions, units ns us µs ms s m h, sequences like 1h2m3.5s); a bare
// number other than "0" is rejected with Go's message.
//
// Timestamp is a wall-clock instant in nanoseconds since the Unix epoch, or the
// distinct zero value meaning "never". Text forms are RFC 3339 in the host's
// local zone ("Z" when its offset is zero); the zero value is written as
// 0001-01-01T00:00:00Z.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vizo {

struct Duration {
  int64_t ns = 0;

  static constexpr Duration Nanoseconds(int64_t n) { return {n}; }
  static constexpr Duration Milliseconds(int64_t n) { return {n * 1'000'000}; }
  static constexpr Duration Seconds(int64_t n) { return {n * 1'000'000'000}; }
  double SecondsF() const { return static_cast<double>(ns) / 1e9; }

  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// Go's Duration.String.
std::string FormatDuration(Duration d);
// Go's time.ParseDuration, with its error texts, e.g.
// time: missing unit in duration "30"
Result<Duration> ParseDuration(std::string_view s);

class Timestamp {
 public:
  constexpr Timestamp() = default;  // the zero timestamp: never
  static Timestamp Now();
  static Timestamp FromUnixNanos(int64_t ns) { return Timestamp(ns); }
  static Timestamp FromUnixSeconds(int64_t s) { return Timestamp(s * 1'000'000'000); }

  bool IsZero() const { return ns_ == kZero; }
  int64_t UnixNanos() const { return IsZero() ? 0 : ns_; }
  int64_t UnixSeconds() const;  // floor division; 0 for the zero timestamp

  // The zero timestamp sorts before every other.
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend Duration operator-(const Timestamp& a, const Timestamp& b) {
    return Duration{a.ns_ - b.ns_};
  }

 private:
  static constexpr int64_t kZero = INT64_MIN;
  explicit Timestamp(int64_t ns) : ns_(ns == kZero ? kZero + 1 : ns) {}
  int64_t ns_ = kZero;  // 8 bytes: kZero stands for "never"
};

// RFC 3339 with up to nine fractional digits, trailing zeros (and the point)
// dropped, in the local zone: 2026-12-15T07:06:59.5+01:00.
std::string FormatRFC3339(Timestamp t);
void AppendRFC3339(std::string& out, Timestamp t);
// Exactly three fractional digits: the form of text log lines.
std::string FormatRFC3339Millis(Timestamp t);
// Accepts what FormatRFC3339 writes and any numeric offset or "Z".
Result<Timestamp> ParseRFC3339(std::string_view s);

}  // namespace vizo
