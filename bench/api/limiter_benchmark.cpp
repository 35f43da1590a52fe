// What a crowd of client addresses costs every other client: /health through
// the whole middleware stack with the rate limiter on, while the limiter's
// table holds Arg(0) client keys (a flood of distinct sources, as one IPv6
// /64 can send). The requests come from the flood's addresses in turn, so
// every one is admitted and pays the table's look-up, update and purge. An
// operator's question: does a scan from many addresses slow the API for
// everyone? Compare items_per_second at 0 and at 30,000 keys.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "api/internal/stack.h"
#include "api/service.h"
#include "rib/store.h"

namespace vizo::api {
namespace {

std::string addr(int i) {
  return "[2001:db8::" + std::to_string(i / 65536) + ":" + std::to_string(i % 65536) + "]:40000";
}

void BM_HealthWithClientKeys(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  std::unique_ptr<rib::Store> store = rib::NewStore();
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  Logger log(std::make_shared<FdLogSink>(devnull), Level::kInfo, LogFormat::kJSON);
  Options opts;
  // High enough that no request of the run is refused.
  opts.rate_limit = 1e9;
  opts.rate_burst = 1'000'000'000;
  Handler h = buildHandler(*store, log, opts);
  std::vector<std::string> remotes;
  for (int i = 0; i < std::max(keys, 1); i++) remotes.push_back(addr(i));
  auto serve = [&](const std::string& remote) {
    Request req;
    req.method = "GET";
    req.raw_path = req.path = "/health";
    req.remote = remote;
    Response res;
    h(req, res);
    return res.Status();
  };
  for (const std::string& r : remotes) serve(r);
  size_t i = 0;
  for (auto _ : state) {
    if (serve(remotes[i++ % remotes.size()]) != 200) state.SkipWithError("unexpected status");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  close(devnull);
}
BENCHMARK(BM_HealthWithClientKeys)->Arg(0)->Arg(30'000)->Arg(100'000);

}  // namespace
}  // namespace vizo::api

BENCHMARK_MAIN();
