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
// caller's. Label lookup takes a shared lock on the family's map (an exclusive
// one only the first time a series is seen); the cells themselves are atomics.
// Hot paths may keep the cell from With(), which stays valid for the life of
// the process, instead of looking the labels up per event:
//
//   metrics::CounterCell& adds = metrics::Vizo().bmp_messages_total.With({vantage, "add"});
//   adds.Inc();  // per path, no lookup
//
// Passing the wrong number of label values is a bug of the caller: debug
// builds assert, release builds drop the update into a cell nobody exposes.
//
// Expose() renders the registry, the process collector and the run-time
// collector in the Prometheus text format 0.0.4.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace vizo::metrics {

using Labels = std::initializer_list<std::string_view>;

// The Content-Type of Expose()'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// One series' value cell; stable for the life of the process.
class GaugeCell {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  double Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

namespace detail {
// The slot this thread owns in every counter cell, or kSharedCounterSlot when
// all are taken. A slot goes back to the pool when its thread ends.
inline constexpr unsigned kOwnCounterSlots = 15;
inline constexpr unsigned kSharedCounterSlot = kOwnCounterSlots;
unsigned CounterSlot();
}  // namespace detail

// A counter series. Each thread adds into a slot of its own with a plain
// load and store: a locked add waits for the core's pending stores to drain,
// which on a table dump cost as much as the rest of storing a path. Threads
// beyond the owned slots share one atomic slot. Get sums the slots, so it
// never goes backwards.
class CounterCell {
 public:
  void Inc() { Add(1); }
  void Add(uint64_t n) {
    const unsigned s = detail::CounterSlot();
    std::atomic<uint64_t>& c = slots_[s];
    if (s < detail::kOwnCounterSlots) {
      c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    } else {
      c.fetch_add(n, std::memory_order_relaxed);
    }
  }
  uint64_t Get() const {
    uint64_t sum = 0;
    for (const auto& c : slots_) sum += c.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  std::atomic<uint64_t> slots_[detail::kOwnCounterSlots + 1] = {};
};

// A histogram series. Observations are rare (one per poll), so a small mutex
// buys a scrape that always sees buckets, sum and count of the same moment.
class HistogramCell {
 public:
  // `bounds`: ascending upper bounds without +Inf, owned by the family.
  explicit HistogramCell(const std::vector<double>* bounds);
  void Observe(double v);
  struct Reading {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (= count)
    double sum = 0;
  };
  Reading Read() const;

 private:
  const std::vector<double>* bounds_;
  mutable Mutex mu_;
  std::vector<uint64_t> counts_ VIZO_GUARDED_BY(mu_);  // per bucket, +Inf last, not cumulative
  double sum_ VIZO_GUARDED_BY(mu_) = 0;
};

class Family;  // registry-internal, see registry.h

class GaugeVec {
 public:
  explicit GaugeVec(Family* f) : f_(f) {}
  GaugeCell& With(Labels values);
  void Set(Labels values, double v) { With(values).Set(v); }
  // Whether the series exists, and its value or NaN when it does not (tests).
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
  uint64_t Value(Labels values) const;  // 0 when absent

 private:
  Family* f_;
};

class HistogramVec {
 public:
  explicit HistogramVec(Family* f) : f_(f) {}
  HistogramCell& With(Labels values);
  void Observe(Labels values, double seconds) { With(values).Observe(seconds); }
  bool Has(Labels values) const;
  uint64_t Count(Labels values) const;
  // Cumulative count of the bucket with upper bound `le` (+Inf for all);
  // 0 when the series is absent or `le` is not a bound (tests).
  uint64_t Bucket(Labels values, double le) const;

 private:
  Family* f_;
};

// A counter without labels; its one series exists from registration, so it
// is exposed at 0 before the first event.
class Counter {
 public:
  explicit Counter(Family* f);
  void Inc() { cell_->Inc(); }
  uint64_t Value() const { return cell_->Get(); }

 private:
  CounterCell* cell_;
};

// The collectors of the daemon; the rpki ones get series only when validation
// is configured, the history ones only when the journal is on.
struct Collectors {
  GaugeVec routes;                     // vizo_routes{vantage,rib,afi}
  GaugeVec rib_updated_seconds;        // vizo_rib_updated_seconds{vantage,rib,afi}
  GaugeVec rib_stale;                  // vizo_rib_stale{vantage}
  HistogramVec poll_duration_seconds;  // vizo_poll_duration_seconds{vantage}
  CounterVec poll_errors_total;        // vizo_poll_errors_total{vantage,reason}
  GaugeVec peer_up;                    // vizo_peer_up{vantage,peer,afi}
  GaugeVec bmp_session_up;             // vizo_bmp_session_up{vantage}
  CounterVec bmp_reconnects_total;     // vizo_bmp_reconnects_total{vantage}
  CounterVec bmp_messages_total;       // vizo_bmp_messages_total{vantage,type}
  Counter parse_heuristic_rows_total;  // vizo_parse_heuristic_rows_total
  // vizo_bmp_decode_errors_total{vantage,action}
  CounterVec bmp_decode_errors_total;
  GaugeVec build_info;  // vizo_build_info{version}, always 1
  // Per matched route pattern, so the label set stays bounded whatever
  // paths clients send; requests no route matched share one value.
  CounterVec http_requests_total;              // vizo_http_requests_total{route,code}
  HistogramVec http_request_duration_seconds;  // vizo_http_request_duration_seconds{route}
  Counter bmp_refused_connections_total;       // vizo_bmp_refused_connections_total
  GaugeVec rpki_vrps;                          // vizo_rpki_vrps{afi}
  GaugeVec rpki_cache_up;                      // vizo_rpki_cache_up{cache}
  GaugeVec rpki_serial;                        // vizo_rpki_serial{cache}
  CounterVec rpki_updates_total;               // vizo_rpki_updates_total{cache}
  CounterVec rpki_errors_total;                // vizo_rpki_errors_total{cache,reason}
  // The change journal's, without labels; they get their one series only
  // when the journal is on.
  CounterVec history_events_recorded_total;          // vizo_history_events_recorded_total
  CounterVec history_reannouncements_skipped_total;  // vizo_history_reannouncements_skipped_total
  GaugeVec history_events;                           // vizo_history_events
  GaugeVec history_bytes;                            // vizo_history_bytes
  GaugeVec history_oldest_event_age_seconds;         // vizo_history_oldest_event_age_seconds
  // The change stream's, without labels; their series exist once the
  // stream is served (the journal is on), so a daemon without it shows none.
  GaugeVec stream_clients;            // vizo_stream_clients
  CounterVec stream_overflows_total;  // vizo_stream_overflows_total
  // The cluster's; series only when the cluster section is configured.
  GaugeVec cluster_connected;                   // vizo_cluster_connected
  CounterVec cluster_reconnects_total;          // vizo_cluster_reconnects_total
  CounterVec export_events_published_total;     // vizo_export_events_published_total
  CounterVec export_events_acknowledged_total;  // vizo_export_events_acknowledged_total
  CounterVec export_events_dropped_total;       // vizo_export_events_dropped_total
  CounterVec export_errors_total;               // vizo_export_errors_total
  GaugeVec export_events_pending;               // vizo_export_events_pending
  // Questions between members; series only in cluster mode.
  HistogramVec cluster_queries_served_seconds;  // vizo_cluster_queries_served_seconds
  HistogramVec cluster_queries_sent_seconds;    // vizo_cluster_queries_sent_seconds
  CounterVec cluster_query_misses_total;        // vizo_cluster_query_misses_total{member,reason}
  GaugeVec cluster_members;                     // vizo_cluster_members
};

// The process's collectors, created and registered on first use (the entry
// point calls it at start, before any task runs).
Collectors& Vizo();

// The Prometheus text exposition (format 0.0.4) of the whole registry:
// families sorted by name, families without series left out, the process
// collector and the run-time collector included.
std::string Expose();

// Figures of the interning set, which lives above this library. The entry
// point installs the probe once at start; until then the run-time collector
// leaves the interning families out. The probe runs on the scraping thread.
struct InternFigures {
  size_t texts = 0;
  size_t bytes = 0;
};
void SetInternProbe(std::function<InternFigures()> probe);

// Runs at the start of every Expose(), on the scraping thread, before the
// families are read: lets the entry point set gauges whose truth lives in
// the tables (a BMP table's prefix count changes with every withdrawal, not
// only at a sweep). Installed once at start; replaces any earlier hook.
void SetScrapeHook(std::function<void()> hook);

}  // namespace vizo::metrics
