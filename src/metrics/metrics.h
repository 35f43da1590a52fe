// The daemon's metrics: a private registry and every vizo_ collector in one list.
//
// Updating code reaches each collector through Vizo() and passes all label
// values in the declared order:
//
//   metrics::Vizo().routes.Set({"edge1", "loc-rib", "4"}, 1042);
//   metrics::Vizo().bmp_messages_total.Inc({"edge1", "add"});
//
// A series exists from its first update; none is created in advance or ever
// deleted. Every operation is safe from any thread without a lock of the
// caller's. Hot paths may keep the handle from With() instead of looking the
// labels up per event.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vizo::metrics {

using Labels = std::initializer_list<std::string_view>;

// One series' value cell; stable for the life of the process.
class GaugeCell {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  double Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class CounterCell {
 public:
  void Inc() { v_.fetch_add(1, std::memory_order_relaxed); }
  void Add(uint64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Family;  // registry-internal

class GaugeVec {
 public:
  explicit GaugeVec(Family* f) : f_(f) {}
  GaugeCell& With(Labels values);
  void Set(Labels values, double v) { With(values).Set(v); }
  // The series' value, or nullopt-like NaN when it does not exist (tests).
  bool Has(Labels values) const;
  double Value(Labels values) const;

 private:
  Family* f_;
};

class CounterVec {
 public:
  explicit CounterVec(Family* f) : f_(f) {}
  CounterCell& With(Labels values);
  void Inc(Labels values) { With(values).Inc(); }
  bool Has(Labels values) const;
  uint64_t Value(Labels values) const;

 private:
  Family* f_;
};

class HistogramVec {
 public:
  explicit HistogramVec(Family* f) : f_(f) {}
  void Observe(Labels values, double seconds);
  bool Has(Labels values) const;
  uint64_t Count(Labels values) const;
  // Cumulative count of the bucket with upper bound `le` (tests).
  uint64_t Bucket(Labels values, double le) const;

 private:
  Family* f_;
};

class Counter {
 public:
  explicit Counter(Family* f) : f_(f) {}
  void Inc();
  uint64_t Value() const;

 private:
  Family* f_;
};

// The ten collectors of the daemon.
struct Collectors {
  GaugeVec routes;                      // vizo_routes{vantage,rib,afi}
  GaugeVec rib_updated_seconds;         // vizo_rib_updated_seconds{vantage,rib,afi}
  GaugeVec rib_stale;                   // vizo_rib_stale{vantage}
  HistogramVec poll_duration_seconds;   // vizo_poll_duration_seconds{vantage}
  CounterVec poll_errors_total;         // vizo_poll_errors_total{vantage,reason}
  GaugeVec peer_up;                     // vizo_peer_up{vantage,peer,afi}
  GaugeVec bmp_session_up;              // vizo_bmp_session_up{vantage}
  CounterVec bmp_reconnects_total;      // vizo_bmp_reconnects_total{vantage}
  CounterVec bmp_messages_total;        // vizo_bmp_messages_total{vantage,type}
  Counter parse_heuristic_rows_total;   // vizo_parse_heuristic_rows_total
};

// The process's collectors, created and registered on first use (the entry
// point calls it at start, before any task runs).
Collectors& Vizo();

// The Prometheus text exposition (format 0.0.4) of the whole registry:
// families sorted by name, families without series left out, the process
// collector and the run-time collector included.
std::string Expose();

}  // namespace vizo::metrics
