// The registry behind Vizo(): metric families with their series, collectors
// that produce families at scrape time, and the text exposition.
//
// A Registry owns its families for its whole life, so the handles and cells
// it hands out never dangle while it lives. Registration checks what the
// Prometheus data model requires (valid and unique names, "le" reserved for
// histogram buckets, ascending bounds) and fails with an error value; the
// daemon registers a fixed list at start and aborts on failure. Everything
// here is safe from any thread.
//
//   Registry r;
//   auto g = r.AddGaugeVec("x_size", "entries per shard", {"shard"});
//   g->Set({"a"}, 3);
//   r.Expose();  // "# HELP x_size entries per shard\n# TYPE x_size gauge\nx_size{shard=\"a\"} 3\n"
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "metrics/metrics.h"

namespace vizo::metrics {

enum class Type { kCounter, kGauge, kHistogram };

// One series as a scrape sees it.
struct SeriesSnapshot {
  std::vector<std::string> values;  // label values, in the family's label order
  double value = 0;                 // counter or gauge
  HistogramCell::Reading histogram;
};

// One family as a scrape sees it; the exposition's input.
struct FamilySnapshot {
  std::string name;
  std::string help;
  Type type = Type::kGauge;
  std::vector<std::string> label_names;
  std::vector<double> bounds;  // histogram upper bounds without +Inf
  std::vector<SeriesSnapshot> series;
};

// A family of series of one type and label set.
class Family {
 public:
  Family(std::string name, std::string help, Type type, std::vector<std::string> label_names,
         std::vector<double> bounds);
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const std::string& name() const { return name_; }

  struct Series {
    std::vector<std::string> values;
    GaugeCell gauge;
    CounterCell counter;
    std::unique_ptr<HistogramCell> histogram;
  };
  // The series of `values`, created on first use; stable for the family's life.
  Series& With(Labels values);
  // The series of `values`, or nullptr when it was never used.
  const Series* Find(Labels values) const;
  const std::vector<double>& bounds() const { return bounds_; }

  FamilySnapshot Snapshot() const;

 private:
  using Key = std::vector<std::string>;
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const Key& k) const;
    size_t operator()(Labels k) const;
  };
  struct KeyEq {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return a.size() == b.size() &&
             std::equal(a.begin(), a.end(), b.begin(), [](auto& x, auto& y) {
               return std::string_view(x) == std::string_view(y);
             });
    }
  };

  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> label_names_;
  const std::vector<double> bounds_;
  Series discard_;  // sink of updates with the wrong number of values

  mutable SharedMutex mu_;
  std::unordered_map<Key, std::unique_ptr<Series>, KeyHash, KeyEq> series_ VIZO_GUARDED_BY(mu_);
};

class Registry {
 public:
  using Collect = std::function<void(std::vector<FamilySnapshot>& out)>;

  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Result<GaugeVec> AddGaugeVec(std::string name, std::string help,
                               std::vector<std::string> label_names);
  Result<CounterVec> AddCounterVec(std::string name, std::string help,
                                   std::vector<std::string> label_names);
  Result<HistogramVec> AddHistogramVec(std::string name, std::string help,
                                       std::vector<std::string> label_names,
                                       std::vector<double> bounds);
  Result<Counter> AddCounter(std::string name, std::string help);
  // A collector run at every scrape; it appends whole families and reports
  // nothing on failure (what it cannot read it leaves out).
  void AddCollector(Collect collect);

  // Every family of the registry and its collectors, unsorted.
  std::vector<FamilySnapshot> Gather() const;
  // The text exposition of Gather().
  std::string Expose() const;

 private:
  Result<Family*> add(std::string name, std::string help, Type type,
                      std::vector<std::string> label_names, std::vector<double> bounds);

  mutable Mutex mu_;
  std::vector<std::unique_ptr<Family>> families_ VIZO_GUARDED_BY(mu_);
  std::vector<Collect> collectors_ VIZO_GUARDED_BY(mu_);
};

// Registers every vizo_ collector into `r`: the nine labelled vectors of the
// tables, pollers and BMP, vizo_parse_heuristic_rows_total, then the build,
// HTTP and refused-connection collectors.
Result<Collectors> RegisterCollectors(Registry& r);

// Prometheus's default histogram buckets, in seconds.
const std::vector<double>& DefaultBuckets();

}  // namespace vizo::metrics
