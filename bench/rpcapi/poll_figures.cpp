// Figures of a full poll: a switch with a 1M-row "show ip bgp" (the fake
// switch on loopback) is polled while a reader thread keeps looking up
// addresses in the same table, as /v1 clients would.
//
// What an operator cares about, printed as medians over the polls:
//   - how long a poll of a full table takes end to end;
//   - the longest a lookup had to wait during a poll, next to the time the
//     Replace swap itself holds the table (readers must never wait for the
//     parse or the build, only for the swap);
//   - the peak memory a poll adds on top of the installed table (target:
//     at most twice the table).
//
// Usage: rpcapi_poll_figures [rows=1000000] [polls=5]
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ingest/rpcapi/poller.h"
#include "rib/store.h"

extern char** environ;

using namespace vizo;
using Clock = std::chrono::steady_clock;

namespace {

long StatusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string k;
  long v = 0;
  while (f >> k) {
    if (k == key) {
      f >> v;
      return v;
    }
  }
  return -1;
}

// Bytes the allocator has handed out and not had back: what the program
// holds, without the pages malloc keeps for reuse.
double HeldMB() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd) / (1 << 20);
}

void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  const int polls = argc > 2 ? std::atoi(argv[2]) : 5;

  // The fake switch, with a generated table.
  const auto dir =
      std::filesystem::temp_directory_path() / ("vizo-pollfig-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("VIZO_BENCH_SWITCH_AUTH", "bench:bench", 1);
  std::string script = std::string(VIZO_SOURCE_DIR) + "/tools/fake_switch/fake_switch.py";
  std::string portFile = (dir / "port").string(), nrows = std::to_string(rows);
  std::vector<std::string> args = {"python3",      script,   "--listen",   "127.0.0.1:0",
                                   "--port-file",  portFile, "--auth-env", "VIZO_BENCH_SWITCH_AUTH",
                                   "--table-rows", nrows};
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t sw = -1;
  if (posix_spawnp(&sw, "python3", nullptr, nullptr, cargs.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start the fake switch\n");
    return 1;
  }
  int port = 0;
  for (int i = 0; i < 1200 && port == 0; i++) {  // at most 60 s
    std::ifstream f(portFile);
    if (!(f >> port)) port = 0;
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (port == 0) {
    std::fprintf(stderr, "fake switch did not start\n");
    kill(sw, SIGTERM);
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/command-api";

  auto store = rib::NewStore();
  store->Register("bench", "rpcapi");
  auto table = store->Table({"bench", rib::RibKind::kLocRib, 4});
  auto hc = std::make_shared<rpcapi::HTTPClient>(rpcapi::HTTPOptions{Duration::Seconds(120), ""});
  rpcapi::Poller poller("bench", rpcapi::NewClient(url, "bench:bench", hc), Duration::Seconds(60),
                        *store, Logger());

  // The reader: lookups of addresses inside the table, timing each.
  std::atomic<bool> done{false}, measuring{false};
  std::atomic<int64_t> maxWaitNs{0};
  std::atomic<uint64_t> lookups{0};
  std::thread reader([&] {
    uint32_t x = 12345;
    while (!done) {
      x = x * 1664525u + 1013904223u;
      const uint32_t p = (x >> 8) % static_cast<uint32_t>(std::max(rows / 2, 1));
      const IPAddr a = IPAddr::From4(((1 + (p >> 16) % 223) << 24) | (((p >> 8) & 255) << 16) |
                                     ((p & 255) << 8) | 7);
      const auto t0 = Clock::now();
      auto r = table->Lookup(a);
      const int64_t ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      (void)r;
      lookups++;
      if (measuring) {
        int64_t cur = maxWaitNs.load();
        while (ns > cur && !maxWaitNs.compare_exchange_weak(cur, ns)) {
        }
      }
    }
  });

  // Poll 1 installs the table: its size is the installed table's memory.
  const double held0 = HeldMB();
  if (auto st = poller.PollOnce({}); !st) {
    std::fprintf(stderr, "first poll failed: %s\n", st.error().Text().c_str());
    done = true;
    reader.join();
    kill(sw, SIGTERM);
    return 1;
  }
  const double tableMB = HeldMB() - held0;

  // The same reader over a quiet stretch: on a shared machine a lookup also
  // "waits" whenever its thread is not scheduled, which no lock explains.
  maxWaitNs = 0;
  measuring = true;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  measuring = false;
  const double idleWaitUs = static_cast<double>(maxWaitNs.load()) / 1000;

  std::vector<double> pollMs, waitUs, peakKB;
  for (int i = 0; i < polls; i++) {
    const long before = StatusKB("VmRSS:");
    ResetPeak();
    maxWaitNs = 0;
    measuring = true;
    const auto t0 = Clock::now();
    auto st = poller.PollOnce({});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    measuring = false;
    if (!st) {
      std::fprintf(stderr, "poll failed: %s\n", st.error().Text().c_str());
      break;
    }
    pollMs.push_back(ms);
    waitUs.push_back(static_cast<double>(maxWaitNs.load()) / 1000);
    peakKB.push_back(static_cast<double>(StatusKB("VmHWM:") - before));
  }

  // The swap alone: the same rows, built outside, installed with Replace.
  // Where a poll's time goes: the request (switch side included), the parse
  // and the build, each alone.
  std::vector<double> swapUs, execMs, parseMs, buildMs;
  {
    rpcapi::Client c(url, "bench:bench", hc);
    for (int i = 0; i < polls; i++) {
      auto t0 = Clock::now();
      auto res = c.Exec({}, "text", rpcapi::pollCommands());
      execMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!res) break;
      t0 = Clock::now();
      auto parsed = rpcapi::ParseBGPTable((*res)[0].SourceDetails);
      parseMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!parsed) break;
      t0 = Clock::now();
      rib::Trie t = rpcapi::buildTable(*parsed, Timestamp::Now());
      buildMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      t0 = Clock::now();
      table->Replace(std::move(t));
      swapUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  done = true;
  reader.join();
  kill(sw, SIGTERM);
  int wst;
  waitpid(sw, &wst, 0);
  std::filesystem::remove_all(dir);

  std::printf("rows per table:                 %d (%lld prefixes installed)\n", rows,
              static_cast<long long>(table->Size()));
  std::printf("polls measured:                 %zu (medians below)\n", pollMs.size());
  std::printf("poll, end to end:               %.0f ms\n", Median(pollMs));
  std::printf("  request (switch + transfer + decode): %.0f ms\n", Median(execMs));
  std::printf("  parse of the IPv4 table:              %.0f ms\n", Median(parseMs));
  std::printf("  build of the IPv4 table:              %.0f ms\n", Median(buildMs));
  std::printf("longest lookup wait in a poll:  %.1f us\n", Median(waitUs));
  std::printf("longest lookup wait, no poll:   %.1f us (3 s)\n", idleWaitUs);
  std::printf("Replace call (swap; old freed after unlocking): %.1f us\n", Median(swapUs));
  std::printf("lookups done meanwhile:         %llu\n",
              static_cast<unsigned long long>(lookups.load()));
  std::printf("installed tables (heap held):  %.1f MB\n", tableMB);
  std::printf("peak extra RSS during a poll:   %.1f MB (%.2fx the tables)\n",
              Median(peakKB) / 1024.0, tableMB > 0 ? Median(peakKB) / 1024.0 / tableMB : 0.0);
  return 0;
}
