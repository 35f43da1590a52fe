// A query API server over a synthetic store, for load tests with wrk (see
// run.sh). What an operator cares about: how many lookups per second the
// daemon answers with a full Internet table loaded, and at what CPU cost.
//
// The store holds --prefixes distinct IPv4 prefixes (Internet-like lengths,
// mostly /24) in the loc-rib of --full vantages v0, v1, ..., and a tenth of
// them in each further vantage up to --vantages, so that the fan-out has ten
// tables to consult. The rate limiter is off: wrk is one client. The access
// log is formatted as in the daemon and written to /dev/null.
//
//   api_bench_server --addr 127.0.0.1:18080 --prefixes 1040000 --full 2 --vantages 10
//
// Prints "ready <port>" once serving; stops on SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "api/server.h"
#include "rib/store.h"

using namespace vizo;

namespace {

uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::vector<IPPrefix> internetLikePrefixes(size_t n) {
  std::vector<IPPrefix> out;
  out.reserve(n);
  std::unordered_set<IPPrefix> seen;
  seen.reserve(n * 2);
  uint64_t s = 42;
  while (out.size() < n) {
    uint64_t r = splitmix(s);
    int pick = static_cast<int>(r % 100);
    int len = pick < 60   ? 24
              : pick < 70 ? 23
              : pick < 80 ? 22
              : pick < 95 ? 16 + pick % 6
                          : 8 + pick % 8;
    uint32_t addr = static_cast<uint32_t>(r >> 32);
    uint32_t first = addr >> 24;
    if (first == 0 || first == 10 || first == 127 || first >= 224) continue;
    IPPrefix p = IPPrefix::From(IPAddr::From4(addr), len).Masked();
    if (seen.insert(p).second) out.push_back(p);
  }
  return out;
}

rib::Path syntheticPath(uint64_t& s, int vantage, Timestamp now) {
  static std::vector<rib::IStr> as_paths, communities;
  if (as_paths.empty()) {
    uint64_t t = 7;
    for (int i = 0; i < 5000; i++) {
      as_paths.push_back(rib::Intern("65000 3356 " + std::to_string(1000 + splitmix(t) % 60000) +
                                     " " + std::to_string(1000 + splitmix(t) % 60000)));
    }
    for (int i = 0; i < 200; i++) {
      communities.push_back(rib::Intern("65000:" + std::to_string(i) +
                                        " 3356:" + std::to_string(splitmix(t) % 1000)));
    }
  }
  uint64_t r = splitmix(s);
  rib::Path p;
  p.Peer = IPAddr::From4(0xC0000200u + static_cast<uint32_t>(vantage % 250) + 1);  // 192.0.2.x
  p.NextHop = IPAddr::From4(0xC6336400u + static_cast<uint32_t>(r % 200));         // 198.51.100.x
  p.ASPath = as_paths[(r >> 8) % as_paths.size()];
  p.Communities = communities[(r >> 24) % communities.size()];
  p.LocalPref = 100;
  p.Origin = rib::Intern("i");
  p.Best = true;
  p.Received = now;
  return p;
}

const char* arg(int argc, char** argv, const char* name, const char* def) {
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string addr = arg(argc, argv, "--addr", "127.0.0.1:18080");
  const size_t n = std::strtoul(arg(argc, argv, "--prefixes", "1040000"), nullptr, 10);
  const int full = std::atoi(arg(argc, argv, "--full", "2"));
  const int vantages = std::atoi(arg(argc, argv, "--vantages", "10"));
  const int threads = std::atoi(arg(argc, argv, "--threads", "2"));
  const char* sample = arg(argc, argv, "--sample", "");

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto store = rib::NewStore();
  const std::vector<IPPrefix> prefixes = internetLikePrefixes(n);
  const Timestamp now = Timestamp::Now();
  uint64_t s = 1;
  for (int v = 0; v < vantages; v++) {
    std::string id = std::string("v").append(std::to_string(v));
    store->Register(id, "bmp");
    rib::Trie t;
    for (size_t i = 0; i < prefixes.size(); i++) {
      if (v >= full && i % 10 != static_cast<size_t>(v) % 10) continue;
      t.Append(prefixes[i], syntheticPath(s, v, now));
    }
    store->Table({id, rib::RibKind::kLocRib, 4})->Replace(std::move(t));
  }
  // As the daemon's settling task does within a second of a load.
  store->Settle();

  // Addresses that lie inside stored prefixes, for wrk to draw from: a lookup
  // benchmark that mostly misses would measure the 404 path instead.
  if (*sample != '\0') {
    FILE* f = std::fopen(sample, "w");
    if (f == nullptr) {
      std::perror(sample);
      return 1;
    }
    uint64_t r = 99;
    for (int i = 0; i < 65536; i++) {
      const IPPrefix& p = prefixes[splitmix(r) % prefixes.size()];
      uint32_t host = static_cast<uint32_t>(splitmix(r)) & (p.Bits() == 0 ? ~0u : ~0u >> p.Bits());
      std::fprintf(f, "%s\n", IPAddr::From4(p.Addr().V4() | host).String().c_str());
    }
    std::fclose(f);
  }

  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  Logger log(std::make_shared<FdLogSink>(devnull), Level::kInfo, LogFormat::kJSON);
  api::Options opts;
  opts.rate_limit = 0;
  opts.threads = threads;
  auto srv = api::Server::New(*store, log, opts);
  Status result;
  std::thread serving([&] { result = srv->Start(addr); });
  uint16_t port = srv->WaitListening(std::chrono::seconds(10));
  if (port == 0) {
    serving.join();
    std::fprintf(stderr, "api_bench_server: %s\n",
                 result ? "not listening" : result.error().Text().c_str());
    return 1;
  }
  std::printf("ready %u\n", port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  Status st = srv->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving.join();
  return st ? 0 : 1;
}
