// Parsing speed of a full table: a switch with a million paths answers "show
// ip bgp" with ~80 MB of text every poll, and the parse is the poller's main
// CPU cost. Targets on one core: ≥ 2 M rows/s for aligned rows (the column
// cut), ≥ 1 M rows/s when every row needs the token heuristic.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ingest/rpcapi/answer.h"
#include "ingest/rpcapi/parse.h"
#include "ingest/rpcapi/request.h"

namespace {

constexpr int kRows = 1'000'000;

// Two paths per prefix, the second with a blank Network column, as switches
// print multipath tables; AS paths of two or three hops.
std::string Table(bool aligned) {
  std::string t =
      "BGP table version is 1, local router ID is 10.0.0.1\n"
      "Status codes: s suppressed, d damped, h history, * valid, > best, i - internal,\n"
      "Origin codes: i - IGP, e - EGP, ? - incomplete\n\n"
      "   Network          Next Hop            Metric LocPrf Weight Path\n";
  char line[160];
  for (int i = 0; i < kRows; i++) {
    const int p = i / 2;
    char net[32];
    std::snprintf(net, sizeof net, "%d.%d.%d.0/24", 1 + (p >> 16) % 223, (p >> 8) & 255, p & 255);
    if (aligned) {
      if (i % 2 == 0) {
        std::snprintf(line, sizeof line, "*> %-17s%-19s%7s%7s%7s 65010 %d i\n", net, "192.0.2.1",
                      "0", "", "0", 64512 + p % 1000);
      } else {
        std::snprintf(line, sizeof line, "*  %-17s%-19s%7s%7s%7s 65030 65020 %d i\n", "",
                      "192.0.2.9", "100", "", "0", 64512 + p % 1000);
      }
    } else {
      // Single spaces everywhere: no row fits the columns.
      if (i % 2 == 0) {
        std::snprintf(line, sizeof line, "*> %s 192.0.2.1 0 100 0 65010 %d i\n", net,
                      64512 + p % 1000);
      } else {
        std::snprintf(line, sizeof line, "*   192.0.2.9 100 100 0 65030 65020 %d i\n",
                      64512 + p % 1000);
      }
    }
    t += line;
  }
  return t;
}

void Parse(benchmark::State& state, bool aligned) {
  const std::string text = Table(aligned);
  for (auto _ : state) {
    auto rows = vizo::rpcapi::ParseBGPTable(text);
    if (!rows || rows->size() != static_cast<size_t>(kRows)) {
      state.SkipWithError(rows ? "row count" : rows.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(rows->data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_ParseAligned1M(benchmark::State& s) {
  Parse(s, true);
}
void BM_ParseHeuristic1M(benchmark::State& s) {
  Parse(s, false);
}
// Decoding the switch's answer that carries the 1M-row text as one JSON
// string (~80 MB with a \n escape per line), as the client does per poll.
void BM_DecodeAnswer1M(benchmark::State& state) {
  std::string body = R"({"jsonrpc":"2.0","id":"1","result":[{"sourceDetails":)";
  vizo::rpcapi::appendJSONString(body, Table(true));
  body += "}]}";
  auto shared = std::make_shared<const std::string>(std::move(body));
  for (auto _ : state) {
    auto got = vizo::rpcapi::detail::decodeAnswer("http://bench", shared, std::nullopt, false);
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(shared->size()));
}

// The same answer decoded in place inside its body, as the poller has it
// (the body is copied afresh, untimed, before each run).
void BM_DecodeAnswerInPlace1M(benchmark::State& state) {
  std::string body = R"({"jsonrpc":"2.0","id":"1","result":[{"sourceDetails":)";
  vizo::rpcapi::appendJSONString(body, Table(true));
  body += "}]}";
  for (auto _ : state) {
    state.PauseTiming();
    vizo::rpcapi::detail::PageBuffer buf;
    if (!buf.Append(body)) {
      state.SkipWithError("no memory");
      return;
    }
    state.ResumeTiming();
    auto got =
        vizo::rpcapi::detail::decodeAnswerInPlace("http://bench", std::move(buf), std::nullopt);
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->Results().data());
    state.PauseTiming();
    got = vizo::Fail("freed");  // untimed: unmapping the body
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

BENCHMARK(BM_DecodeAnswer1M)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DecodeAnswerInPlace1M)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ParseAligned1M)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ParseHeuristic1M)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
