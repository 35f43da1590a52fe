// Series bookkeeping: registration checks, histogram buckets, stable cells,
// and updates racing each other and a scrape.
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/metrics.h"

namespace vizo::metrics {
namespace {

TEST(Registry, RejectsWhatTheDataModelForbids) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> labels;
    std::vector<double> bounds;
    const char* error;  // empty: accepted
  } cases[] = {
      {"ok", "ok_metric:sub", {"a", "b_2"}, {1, 2}, ""},
      {"trailing +Inf is implicit", "inf_ok", {}, {1, INFINITY}, ""},
      {"empty name", "", {}, {1}, "metrics: register \"\": invalid metric name"},
      {"leading digit", "1x", {}, {1}, "metrics: register \"1x\": invalid metric name"},
      {"dash", "a-b", {}, {1}, "metrics: register \"a-b\": invalid metric name"},
      {"label with colon",
       "x",
       {"a:b"},
       {1},
       "metrics: register \"x\": invalid label name \"a:b\""},
      {"reserved label",
       "x",
       {"__name"},
       {1},
       "metrics: register \"x\": invalid label name \"__name\""},
      {"duplicate label",
       "x",
       {"a", "a"},
       {1},
       "metrics: register \"x\": duplicate label name \"a\""},
      {"le on a histogram",
       "x",
       {"le"},
       {1},
       "metrics: register \"x\": label name \"le\" is reserved for histogram buckets"},
      {"unsorted buckets",
       "x",
       {},
       {1, 0.5},
       "metrics: register \"x\": histogram buckets must be strictly increasing"},
      {"repeated bucket",
       "x",
       {},
       {1, 1},
       "metrics: register \"x\": histogram buckets must be strictly increasing"},
      {"NaN bucket",
       "x",
       {},
       {NAN},
       "metrics: register \"x\": histogram buckets must be strictly increasing"},
  };
  for (const Case& c : cases) {
    Registry r;
    auto h = r.AddHistogramVec(c.name, "h", c.labels, c.bounds);
    if (*c.error == 0) {
      EXPECT_TRUE(h) << c.what << ": " << h.error().Text();
    } else {
      ASSERT_FALSE(h) << c.what;
      EXPECT_EQ(h.error().Text(), c.error) << c.what;
    }
  }

  // A second registration of the same name fails, whatever its type, so a
  // second RegisterCollectors into one registry cannot silently split series.
  Registry r;
  ASSERT_TRUE(RegisterCollectors(r));
  auto again = RegisterCollectors(r);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "metrics: register \"vizo_routes\": duplicate metric name");
  auto counter = r.AddCounter("vizo_rib_stale", "x");
  ASSERT_FALSE(counter);
  EXPECT_EQ(counter.error().Text(), "metrics: register \"vizo_rib_stale\": duplicate metric name");
}

TEST(Registry, HistogramBucketsAreUpperInclusive) {
  struct Case {
    double v;
    double first_le;  // smallest bound whose bucket counts v; +Inf for none
  } cases[] = {
      {0, 0.005},   {0.005, 0.005}, {0.0051, 0.01},   {0.3, 0.5},  {0.5, 0.5},
      {0.50001, 1}, {10, 10},       {10.5, INFINITY}, {-1, 0.005}, {NAN, INFINITY},
  };
  for (const Case& c : cases) {
    Registry r;
    auto h = r.AddHistogramVec("d", "d", {"vantage"}, DefaultBuckets());
    ASSERT_TRUE(h);
    h->Observe({"sw1"}, c.v);
    for (double le : DefaultBuckets()) {
      EXPECT_EQ(h->Bucket({"sw1"}, le), le >= c.first_le ? 1u : 0u) << c.v << " le=" << le;
    }
    EXPECT_EQ(h->Bucket({"sw1"}, INFINITY), 1u) << c.v;
    EXPECT_EQ(h->Count({"sw1"}), 1u);
  }
}

TEST(Registry, SeriesAppearOnFirstUseAndKeepTheirCell) {
  Registry r;
  Collectors c = *RegisterCollectors(r);
  EXPECT_FALSE(c.poll_errors_total.Has({"sw1", "parse"}));
  EXPECT_TRUE(std::isnan(c.routes.Value({"sw1", "loc-rib", "4"})));

  CounterCell& cached = c.poll_errors_total.With({"sw1", "transport"});
  c.poll_errors_total.Inc({"sw1", "transport"});
  cached.Inc();
  EXPECT_EQ(&cached, &c.poll_errors_total.With({"sw1", "transport"}));
  EXPECT_EQ(c.poll_errors_total.Value({"sw1", "transport"}), 2u);
  EXPECT_FALSE(c.poll_errors_total.Has({"sw1", "parse"})) << "sibling series created";

  // Label values are compared whole, not as a joined text.
  c.routes.Set({"a", "b", "c"}, 1);
  EXPECT_FALSE(c.routes.Has({"ab", "", "c"}));
  EXPECT_FALSE(c.routes.Has({"a", "bc", ""}));

  // A gauge keeps its last value; nothing deletes a series.
  c.peer_up.Set({"sw1", "192.0.2.1", "4"}, 1);
  c.peer_up.Set({"sw1", "192.0.2.1", "4"}, 0);
  EXPECT_TRUE(c.peer_up.Has({"sw1", "192.0.2.1", "4"}));
  EXPECT_EQ(c.peer_up.Value({"sw1", "192.0.2.1", "4"}), 0);

  EXPECT_DEBUG_DEATH(c.routes.Set({"only-one"}, 1), "wrong number of label values");
}

// Built by appending: g++ 12 warns falsely (-Wrestrict) on "literal" + string.
std::string vantageName(int i) {
  std::string v = "v";
  v += std::to_string(i);
  return v;
}

// Writers on shared and fresh series race each other and a scraper; every
// increment must land and every scrape must be well formed.
TEST(Registry, ConcurrentUpdatesAndScrapes) {
  Registry r;
  Collectors c = *RegisterCollectors(r);
  constexpr int kThreads = 4, kEvents = 20000, kVantages = 50;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    for (int i = 0; i < 200 && !done.load(); i++) {
      std::string text = r.Expose();
      ASSERT_TRUE(text.empty() || text.back() == '\n');
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      CounterCell& cached = c.bmp_messages_total.With({"shared", "add"});
      for (int i = 0; i < kEvents; i++) {
        std::string v = vantageName(i % kVantages);
        c.bmp_messages_total.Inc({v, "add"});
        cached.Inc();
        c.routes.Set({v, "loc-rib", "4"}, t);
        if (i % 100 == 0) c.poll_duration_seconds.Observe({v}, 0.3);
        c.parse_heuristic_rows_total.Inc();
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  scraper.join();

  EXPECT_EQ(c.bmp_messages_total.Value({"shared", "add"}), uint64_t{kThreads * kEvents});
  uint64_t per_vantage = 0, observed = 0;
  for (int v = 0; v < kVantages; v++) {
    std::string name = vantageName(v);
    per_vantage += c.bmp_messages_total.Value({name, "add"});
    observed += c.poll_duration_seconds.Count({name});
  }
  EXPECT_EQ(per_vantage, uint64_t{kThreads * kEvents});
  EXPECT_EQ(observed, uint64_t{kThreads * kEvents / 100});
  EXPECT_EQ(c.parse_heuristic_rows_total.Value(), uint64_t{kThreads * kEvents});
}

// A counter takes each thread's adds in a slot of its own while slots last,
// and in a shared atomic slot past them; a slot passes to a later thread
// when its thread ends. Every add must land in every arrangement: more
// threads at once than slots, threads that end and hand their slots on,
// and a reader summing while they add, which must never see the sum fall.
TEST(Registry, CounterSlotsCountEveryAddPastTheirNumber) {
  Registry r;
  Collectors c = *RegisterCollectors(r);
  CounterCell& cell = c.bmp_messages_total.With({"slots", "add"});
  constexpr int kConcurrent = 3 * static_cast<int>(detail::kOwnCounterSlots), kAdds = 5000;
  constexpr int kShortLived = 40;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load()) {
      const uint64_t now = cell.Get();
      ASSERT_GE(now, last);
      last = now;
    }
  });
  for (int i = 0; i < kShortLived; i++) {
    std::thread([&] { cell.Add(2); }).join();  // each takes and returns a slot
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kConcurrent; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; i++) cell.Inc();
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(cell.Get(), uint64_t{2 * kShortLived + kConcurrent * kAdds});
  EXPECT_EQ(c.bmp_messages_total.Value({"slots", "add"}), cell.Get());
}

}  // namespace
}  // namespace vizo::metrics
