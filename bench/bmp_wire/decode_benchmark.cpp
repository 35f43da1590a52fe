// How fast the BMP receiver turns bytes into sink calls, with sinks that only
// count: the ceiling the receiver library puts on BMP ingest before the
// store does any work. An operator cares because a router's table dump after
// a reconnect must be in before the quiet timer fires and the API answers
// with stale data; the end-to-end target (with the store) is 2.5 M prefixes/s.
//
//   BM_Decode/1     table dump shape: one prefix per Route Monitoring message
//   BM_Decode/20    live shape: twenty prefixes per UPDATE
//   BM_Loopback/1   the same dump through the listener over 127.0.0.1
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "ingest/bmp/listener.h"
#include "ingest/bmp/listener_conn.h"
#include "ingest/bmp/wire/builder.h"

namespace {

using namespace vizo;
using namespace vizo::bmp;
using namespace vizo::bmp::wire;
using namespace vizo::bmp::wire::build;

constexpr size_t kV4 = 200000;
constexpr size_t kV6 = 45000;  // about the full table's IPv4:IPv6 ratio

// A peer's table with realistic attributes: AS paths of 2-7 hops, a few
// communities, sometimes a large community, MED on a third.
Bytes MakeStream(size_t per_update) {
  std::mt19937 gen(42);
  auto rng = [&] { return static_cast<uint32_t>(gen()); };
  Peer peer{.addr = IPAddr::MustParse("192.0.2.1"), .as = 65001, .ts_sec = 1700000000};
  Bytes s = Initiation("bench", "");
  Append(s, PeerUp(peer, IPAddr::MustParse("192.0.2.254"), 179, 40000, OpenMsg({.as = 65000}),
                   OpenMsg({.as = 65001})));
  auto attrs = [&](bool v6, const std::vector<NLRI>& mp) {
    std::vector<uint32_t> path = {65001};
    for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i)
      path.push_back(1000 + rng() % 60000);
    std::vector<build::Attr> a = {Origin(static_cast<uint8_t>(rng() % 3)),
                                  ASPath({{kASSequence, path}})};
    if (!v6) a.push_back(NextHop(IPAddr::MustParse("192.0.2.1")));
    if (rng() % 3 == 0) a.push_back(MED(rng() % 1000));
    a.push_back(Communities({0xFDE80000u | (rng() % 1000), 0xFDE90000u | (rng() % 1000)}));
    if (rng() % 4 == 0) a.push_back(LargeCommunities({{65001, rng() % 100, rng() % 100}}));
    if (v6) {
      a.push_back(MPReach(kAFIIPv6, kSAFIUnicast, IPAddr::MustParse("2001:db8::1"),
                          IPAddr::MustParse("fe80::1"), mp));
    }
    return a;
  };
  std::vector<NLRI> batch;
  auto flush = [&](bool v6) {
    if (batch.empty()) return;
    Append(s, RouteMonitoring(peer, v6 ? Update({}, attrs(true, batch), {})
                                       : Update({}, attrs(false, {}), batch)));
    batch.clear();
  };
  for (size_t i = 0; i < kV4; ++i) {
    uint32_t a = (1u << 24) + static_cast<uint32_t>(i) * 256;
    batch.push_back({IPPrefix::From(IPAddr::From4(a), 24)});
    if (batch.size() == per_update) flush(false);
  }
  flush(false);
  for (size_t i = 0; i < kV6; ++i) {
    std::array<uint8_t, 16> b{0x20,
                              0x01,
                              0x0d,
                              0xb8,
                              static_cast<uint8_t>(i >> 16),
                              static_cast<uint8_t>(i >> 8),
                              static_cast<uint8_t>(i)};
    batch.push_back({IPPrefix::From(IPAddr::From16(b), 48)});
    if (batch.size() == per_update) flush(true);
  }
  flush(true);
  Append(s, RouteMonitoring(peer, EndOfRIB4()));
  Append(s, RouteMonitoring(peer, EndOfRIB6()));
  return s;
}

class CountingFactory : public SinkFactory {
 public:
  std::atomic<uint64_t> paths{0};
  std::unique_ptr<Sink> New(const SessionAttrs&) override { return std::make_unique<S>(this); }

 private:
  struct S : Sink {
    explicit S(CountingFactory* f) : f(f) {}
    Status AddPath(const WirePrefix&, const WirePath* p) override {
      benchmark::DoNotOptimize(p->attrs->serial);
      ++n;
      return Ok();
    }
    bool RemovePath(const WirePrefix&, const WirePath*) override { return false; }
    void Flush() override {
      f->paths += n;
      n = 0;
    }
    CountingFactory* f;
    uint64_t n = 0;
  };
};

const Bytes& Stream(int per_update) {
  static const Bytes one = MakeStream(1);
  static const Bytes twenty = MakeStream(20);
  return per_update == 1 ? one : twenty;
}

void BM_Decode(benchmark::State& state) {
  const Bytes& s = Stream(static_cast<int>(state.range(0)));
  CountingFactory f;
  for (auto _ : state) {
    RouterRecord router({192, 0, 2, 254});
    RouterConn conn(router, f, Logger());
    // As the listener reads: 256 KiB chunks, the unfinished message carried over.
    std::vector<uint8_t> buf;
    for (size_t off = 0; off < s.size(); off += 256 << 10) {
      size_t n = std::min<size_t>(256 << 10, s.size() - off);
      buf.insert(buf.end(), s.begin() + static_cast<long>(off),
                 s.begin() + static_cast<long>(off + n));
      auto p = conn.Consume(buf);
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(p.consumed));
    }
    conn.End();
  }
  if (f.paths != (kV4 + kV6) * state.iterations()) state.SkipWithError("prefixes lost");
  state.counters["prefixes/s"] =
      benchmark::Counter(static_cast<double>(f.paths.load()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(s.size()) * state.iterations());
}
BENCHMARK(BM_Decode)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

// Sends the whole stream from `src`; false when the listener refused the
// connection (its router still had one).
bool SendFrom(const char* src, uint16_t port, const Bytes& s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, src, &a.sin_addr);
  sockaddr_in d{};
  d.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &d.sin_addr);
  d.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof d) == 0;
  for (size_t off = 0; ok && off < s.size();) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  ::close(fd);  // the connection's end flushes the sinks, which publishes the count
  return ok;
}

void BM_Loopback(benchmark::State& state) {
  const Bytes& s = Stream(static_cast<int>(state.range(0)));
  CountingFactory f;
  Listener l(ListenerOptions{.factory = &f, .threads = 2});
  // Two routers taking turns: a router's next connection is refused while
  // its previous one is still winding down.
  const char* sources[] = {"127.0.0.1", "127.0.0.2"};
  (void)l.AddRouter(std::vector<uint8_t>{127, 0, 0, 1});
  (void)l.AddRouter(std::vector<uint8_t>{127, 0, 0, 2});
  if (!l.Listen("127.0.0.1:0")) return state.SkipWithError("listen failed");
  std::thread serve([&] { (void)l.Serve(); });
  std::string bound = l.BoundAddr();
  auto port = static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
  uint64_t want = 0;
  size_t turn = 0;
  for (auto _ : state) {
    want += kV4 + kV6;
    bool sent = false;
    for (int attempt = 0; attempt < 100 && !sent; ++attempt) {
      sent = SendFrom(sources[turn++ % 2], port, s);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (f.paths < want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (!sent || f.paths < want) {
      state.SkipWithError("prefixes lost");
      break;
    }
  }
  state.counters["prefixes/s"] =
      benchmark::Counter(static_cast<double>(f.paths.load()), benchmark::Counter::kIsRate);
  l.Close();
  serve.join();
}
BENCHMARK(BM_Loopback)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
