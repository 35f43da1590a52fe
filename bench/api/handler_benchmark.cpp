// The query API's own CPU per request, without the network: the whole
// middleware stack and handler for an lpm, a fan-out and 1000-row pages of
// routes, search and diff, over a synthetic 200k-prefix store (access log
// formatted and written to /dev/null, limiter off). Next to run.sh's wrk
// figures, which include the kernel's loopback TCP work, this shows what our
// code costs and what a change to the JSON writer or the router buys.
//
// The /rpki variants answer with route origin validation against 600,000
// VRPs (table_vrps.h) that cover half the store's routes, one in twenty
// with another origin: what the rpki key adds to every path of an answer.
// Compare them with the plain ones run alternately, or by instructions
// (valgrind --tool=callgrind), on a noisy machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "api/internal/json.h"
#include "api/internal/stack.h"
#include "api/service.h"
#include "rib/store.h"
#include "table_vrps.h"

namespace vizo::api {
namespace {

struct Fixture {
  std::unique_ptr<rib::Store> store = rib::NewStore();
  Handler handler, validating;
  std::vector<std::string> addrs;

  Fixture() {
    const Timestamp now = Timestamp::Now();
    std::vector<rib::IStr> as_paths;
    for (int i = 0; i < 2000; i++) {
      as_paths.push_back(rib::Intern("65000 3356 " + std::to_string(1000 + i * 7)));
    }
    std::vector<std::pair<IPPrefix, uint32_t>> routes;
    for (int v = 0; v < 10; v++) {
      std::string id = std::string("v").append(std::to_string(v));
      store->Register(id, "bmp");
      rib::Trie t;
      for (uint32_t i = 0; i < 200000; i++) {
        if (v >= 2 && i % 10 != static_cast<uint32_t>(v)) continue;
        uint32_t addr = 0x0B000000u + (i << 8);  // 11.0.0.0/24, 11.0.1.0/24, ...
        rib::Path p;
        p.Peer = IPAddr::From4(0xC0000201u);
        // v1 reaches every prefix through another next hop than v0: a diff
        // of the two lists every prefix, both sides.
        p.NextHop = IPAddr::From4(0xC6336400u + (i + (v == 1 ? 1 : 0)) % 200);
        p.ASPath = as_paths[i % as_paths.size()];
        p.Communities = rib::Intern("65000:100 65000:200");
        p.Origin = rib::Intern("i");
        p.LocalPref = 100;
        p.Best = true;
        p.Received = now;
        t.Append(IPPrefix::From(IPAddr::From4(addr), 24), p);
        if (v == 0) {
          routes.push_back({IPPrefix::From(IPAddr::From4(addr), 24),
                            1000 + static_cast<uint32_t>(i % as_paths.size()) * 7});
        }
      }
      store->Table({id, rib::RibKind::kLocRib, 4})->Replace(std::move(t));
    }
    for (uint32_t i = 0; i < 4096; i++) {
      addrs.push_back(IPAddr::From4(0x0B000000u + ((i * 2654435761u) % 200000 << 8) + 7).String());
    }
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Logger log(std::make_shared<FdLogSink>(devnull), Level::kInfo, LogFormat::kJSON);
    Options opts;
    opts.rate_limit = 0;
    handler = buildHandler(*store, log, opts);
    std::shared_ptr<const rpki::VRPSet> vrps =
        rpki::VRPSet::Build(rpki::bench::TableVRPs(routes, 2, 20));
    opts.vrps = [vrps] { return vrps; };
    validating = buildHandler(*store, log, opts);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void serve(benchmark::State& state, auto target_of) {
  Fixture& f = fixture();
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    Request req;
    req.method = "GET";
    std::string target = target_of(f, i++);
    size_t q = target.find('?');
    req.raw_path = req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.headers.Add("Host", "bench");
    req.remote = "127.0.0.1:40000";
    Response res;
    (state.range(0) ? f.validating : f.handler)(req, res);
    bytes += res.Body().size();
    if (res.Status() != 200) state.SkipWithError("unexpected status");
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Lpm(benchmark::State& state) {
  serve(state, [](Fixture& f, size_t i) {
    return "/v1/vantages/v" + std::to_string(i % 2) + "/lpm?ip=" + f.addrs[i % f.addrs.size()];
  });
}
BENCHMARK(BM_Lpm)->ArgName("rpki")->Arg(0)->Arg(1);

void BM_Fanout(benchmark::State& state) {
  serve(state, [](Fixture& f, size_t i) { return "/v1/prefix/" + f.addrs[i % f.addrs.size()]; });
}
BENCHMARK(BM_Fanout)->ArgName("rpki")->Arg(0)->Arg(1);

void BM_Routes1000(benchmark::State& state) {
  serve(state, [](Fixture&, size_t i) {
    return "/v1/vantages/v0/routes?limit=1000&prefix=11." + std::to_string(4 * (i % 8)) + ".0.0/14";
  });
}
BENCHMARK(BM_Routes1000)->ArgName("rpki")->Arg(0)->Arg(1);

void BM_Search1000(benchmark::State& state) {
  serve(state, [](Fixture&, size_t i) {
    return "/v1/search?vantage=v0&limit=1000&prefix=11." + std::to_string(4 * (i % 8)) + ".0.0/14";
  });
}
BENCHMARK(BM_Search1000)->ArgName("rpki")->Arg(0)->Arg(1);

// 1000 rows of two paths each, one from either side.
void BM_Diff1000(benchmark::State& state) {
  serve(state, [](Fixture&, size_t i) {
    return "/v1/diff?a=v0&b=v1&limit=1000&prefix=11." + std::to_string(4 * (i % 8)) + ".0.0/14";
  });
}
BENCHMARK(BM_Diff1000)->ArgName("rpki")->Arg(0)->Arg(1);

}  // namespace
}  // namespace vizo::api

BENCHMARK_MAIN();
