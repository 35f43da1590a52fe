// One prefix's history as the handler answers it, among 10M events of
// realistic churn (bench/history/churn.h): the prefix has 100 events spread
// over the whole ring, so each is far from the others in memory, as in a
// journal that ran for a day. Also the same question over every vantage, a
// match=longer question over a /16 of churned prefixes, and what a polled
// table's Replace costs its poller when the journal records the difference.
#include <benchmark/benchmark.h>

#include <memory>

#include "api/internal/history_handlers.h"
#include "churn.h"
#include "history/feed.h"
#include "rib/store.h"

namespace vizo::bench {
namespace {

const IPPrefix kWatched = IPPrefix::MustParse("10.0.0.0/24");

struct Held {
  std::unique_ptr<rib::Store> store = rib::NewStore();
  history::Journal journal{history::Options{.max_events = 10'000'000, .max_age = {}}};
  Held() {
    Churn churn(journal);
    for (int t = 0; t < 4; t++) store->Register("r" + std::to_string(t), "bmp");
    const uint32_t r0 = churn.Tables()[0];
    const Timestamp start = Timestamp::FromUnixSeconds(1'800'000'000);
    for (int i = 0; i < 100; i++) {
      churn.Run(99'999, start);
      history::Change c{
          r0, kWatched, i % 2 ? history::Kind::kWithdraw : history::Kind::kAnnounce, {}};
      c.path.Peer = IPAddr::From4(0xC0000201u);
      c.path.ASPath = rib::Intern("3356 64600");
      c.path.Origin = rib::Intern("i");
      journal.Record(std::span<const history::Change>(&c, 1), start);
    }
    // The first longer question sorts every chain in; not part of a request.
    (void)journal.History({.tables = churn.Tables(),
                           .prefix = IPPrefix::MustParse("0.0.0.0/0"),
                           .match = history::Match::kLonger});
  }
};

Held& held() {
  static Held* h = new Held();
  return *h;
}

void ask(benchmark::State& state, const std::string& query, bool every_vantage, size_t want) {
  Held& h = held();
  for (auto _ : state) {
    api::Request req;
    req.method = "GET";
    req.raw_query = query;
    req.params.emplace_back("v", "r0");
    api::Response res;
    if (every_vantage) {
      api::allHistory(h.journal, nullptr, req, res);
    } else {
      api::vantageHistory(*h.store, h.journal, nullptr, req, res);
    }
    if (res.Status() != 200 || res.Body().size() < want * 100) {
      state.SkipWithError("unexpected answer");
      break;
    }
    benchmark::DoNotOptimize(res.Body().data());
  }
}

void BM_PrefixHistory(benchmark::State& state) {
  ask(state, "prefix=10.0.0.0/24&rib=adj-in-pre&limit=100", false, 100);
}
BENCHMARK(BM_PrefixHistory)->Unit(benchmark::kMicrosecond);

void BM_PrefixHistoryEveryVantage(benchmark::State& state) {
  ask(state, "prefix=10.0.0.0/24&rib=adj-in-pre&limit=100", true, 100);
}
BENCHMARK(BM_PrefixHistoryEveryVantage)->Unit(benchmark::kMicrosecond);

// 256 churned /24s in each of four tables.
void BM_LongerHistory(benchmark::State& state) {
  ask(state, "prefix=11.0.0.0/16&match=longer&rib=adj-in-pre&limit=100", true, 100);
}
BENCHMARK(BM_LongerHistory)->Unit(benchmark::kMicrosecond);

// A 1M-row polled table replaced by one that differs in 1% of its rows,
// without a sink (journal off) and with the journal's: the time the
// poller's Replace call takes. Readers see the new contents after the
// swap, at the start of the call, either way.
void BM_ReplaceMillionRows(benchmark::State& state) {
  const bool journal_on = state.range(0) != 0;
  history::Journal j(history::Options{.max_events = journal_on ? 10'000'000 : 0, .max_age = {}});
  rib::Store store;
  store.SetChangeSinks([&j](const rib::Key& k) { return history::NewTableFeed(j, k); });
  auto table = store.Table({"sw1", rib::RibKind::kLocRib, 4});
  std::vector<rib::IStr> paths;
  for (int i = 0; i < 5000; i++) paths.push_back(rib::Intern("65000 " + std::to_string(64512 + i)));
  const rib::IStr origin = rib::Intern("i");
  auto contents = [&](int round) {
    rib::Trie t;
    for (uint32_t i = 0; i < 1'000'000; i++) {
      rib::Path p;
      p.NextHop = IPAddr::From4(0x0A000001u + i % 16);
      p.ASPath = paths[(i + (i % 100 == 0 ? round : 0)) % paths.size()];
      p.Origin = origin;
      p.LocalPref = 100;
      p.Best = true;
      p.Received = Timestamp::FromUnixSeconds(round);
      t.Append(Churn::Prefix(i), p);
    }
    return t;
  };
  table->Replace(contents(0));
  int round = 1;
  for (auto _ : state) {
    state.PauseTiming();
    rib::Trie next = contents(round++);
    state.ResumeTiming();
    table->Replace(std::move(next));
  }
  state.counters["events"] = static_cast<double>(j.Snapshot().recorded);
}
BENCHMARK(BM_ReplaceMillionRows)->Arg(0)->Arg(1)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vizo::bench

BENCHMARK_MAIN();
