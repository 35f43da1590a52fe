// Figures of a full poll: a switch with a 1M-row "show ip bgp" (the fake
// switch on loopback) is polled while a reader thread keeps looking up
// addresses in the same table, as /v1 clients would.
//
// What an operator cares about, printed as medians over the polls:
//   - how long a poll of a full table takes end to end, and the CPU time the
//     poller's thread spends on it;
//   - how long lookups take while a poll runs, next to the same without a
//     poll (latency distribution), and what the slow ones were doing: a
//     lookup that slept (a voluntary context switch) waited for the table's
//     lock; one that was preempted (an involuntary switch) waited for a core,
//     which no lock explains. Readers must never wait for the parse or the
//     build, only for the Replace swap;
//   - the swap as a reader sees it: the latency of the first lookup that
//     finds the new table (a reader that hit the write lock is that one) and
//     the longest lookup during Replace calls made by hand;
//   - the peak memory a poll adds on top of the installed table (target:
//     at most twice the table).
//
// The machine is shared and small (2 cores: the poller, the reader and the
// fake switch compete for them), so the maxima are scheduling noise as much
// as anything; the split by cause says which.
//
// Usage: rpcapi_poll_figures [rows=1000000] [polls=5]
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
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

double ThreadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Lookup latencies in log-linear buckets (16 per power of two, so a
// percentile is within 1/16 of the truth), with the slow ones by cause.
struct Latencies {
  static constexpr int64_t kSlowNs = 100'000;
  std::array<uint64_t, 64 * 16> buckets{};
  uint64_t n = 0;
  int64_t max = 0;
  uint64_t slow = 0, slept = 0, preempted = 0;

  static size_t Index(uint64_t ns) {
    if (ns < 16) return ns;
    const int e = 63 - std::countl_zero(ns);
    return static_cast<size_t>(e - 3) * 16 + ((ns >> (e - 4)) & 15);
  }
  static double Upper(size_t i) {  // the bucket's upper bound
    if (i < 16) return static_cast<double>(i);
    const int e = static_cast<int>(i / 16) + 3;
    return static_cast<double>((16 + i % 16 + 1) << (e - 4));
  }
  void Add(int64_t ns, bool sleptHere, bool preemptedHere) {
    buckets[Index(static_cast<uint64_t>(ns))]++;
    n++;
    max = std::max(max, ns);
    if (ns >= kSlowNs) {
      slow++;
      if (sleptHere) {
        slept++;
      } else if (preemptedHere) {
        preempted++;
      }
    }
  }
  double PercentileUs(double p) const {
    const auto want = static_cast<uint64_t>(p * static_cast<double>(n));
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets.size(); i++) {
      seen += buckets[i];
      if (seen > want) return Upper(i) / 1000;
    }
    return static_cast<double>(max) / 1000;
  }
  void Print(const char* what) const {
    std::printf("  %-22s %9llu lookups  p50 %6.2f  p99 %7.2f  p99.9 %8.1f  max %8.1f us\n", what,
                static_cast<unsigned long long>(n), PercentileUs(0.5), PercentileUs(0.99),
                PercentileUs(0.999), static_cast<double>(max) / 1000);
    std::printf("  %-22s %9llu over %lld us: %llu slept (lock), %llu preempted, %llu neither\n", "",
                static_cast<unsigned long long>(slow), static_cast<long long>(kSlowNs / 1000),
                static_cast<unsigned long long>(slept), static_cast<unsigned long long>(preempted),
                static_cast<unsigned long long>(slow - slept - preempted));
  }
};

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
  std::vector<std::string> args = {
      "python3",      script,   "--listen",          "127.0.0.1:0",
      "--port-file",  portFile, "--auth-env",        "VIZO_BENCH_SWITCH_AUTH",
      "--table-rows", nrows,    "--exit-with-parent"};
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

  // The reader: lookups of addresses inside the table, timing each, in
  // the phase the main thread has set. Its figures are read after it ends.
  enum Phase : int { kNone, kIdle, kPoll, kReplace, kPhases };
  std::atomic<bool> done{false};
  std::atomic<int> phase{kNone};
  std::array<Latencies, kPhases> lat;
  // Per swap: the latency of the first lookup to find the new contents and
  // what it went through, for the polls' swaps and for those made by hand
  // (byHand says which kind the last swap was).
  struct firstNew {
    double us;
    const char* how;
  };
  std::array<std::vector<firstNew>, 2> firstNewUs;
  std::atomic<bool> byHand{false};
  std::atomic<uint64_t> lookups{0};
  std::thread reader([&] {
    uint32_t x = 12345;
    Timestamp seen;  // Received of the contents last seen
    while (!done) {
      x = x * 1664525u + 1013904223u;
      const uint32_t p = (x >> 8) % static_cast<uint32_t>(std::max(rows / 2, 1));
      const IPAddr a = IPAddr::From4(((1 + (p >> 16) % 223) << 24) | (((p >> 8) & 255) << 16) |
                                     ((p & 255) << 8) | 7);
      const int ph = phase.load(std::memory_order_relaxed);
      rusage r0{}, r1{};
      getrusage(RUSAGE_THREAD, &r0);
      const auto t0 = Clock::now();
      auto r = table->Lookup(a);
      const int64_t ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      getrusage(RUSAGE_THREAD, &r1);
      lookups++;
      const bool slept = r1.ru_nvcsw > r0.ru_nvcsw, preempted = r1.ru_nivcsw > r0.ru_nivcsw;
      lat[ph].Add(ns, slept, preempted);
      if (r && !r->Paths.empty()) {
        const Timestamp got = r->Paths.front().Received;
        if (got != seen) {
          // The first lookup to find new contents: had it met the write
          // lock, it waited right up to this swap.
          if (!seen.IsZero()) {
            // A switch may also fall into the getrusage calls around a fast
            // lookup, so only a slow one is given a cause.
            const char* how = ns < 10'000 ? "" : slept ? "slept" : preempted ? "preempted" : "";
            firstNewUs[byHand.load()].push_back({static_cast<double>(ns) / 1000, how});
          }
          seen = got;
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
  phase = kIdle;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  phase = kNone;

  std::vector<double> pollMs, pollCPUms, peakKB;
  for (int i = 0; i < polls; i++) {
    const long before = StatusKB("VmRSS:");
    ResetPeak();
    phase = kPoll;
    const double cpu0 = ThreadCPUms();
    const auto t0 = Clock::now();
    auto st = poller.PollOnce({});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double cpu = ThreadCPUms() - cpu0;
    phase = kNone;
    if (!st) {
      std::fprintf(stderr, "poll failed: %s\n", st.error().Text().c_str());
      break;
    }
    pollMs.push_back(ms);
    pollCPUms.push_back(cpu);
    peakKB.push_back(static_cast<double>(StatusKB("VmHWM:") - before));
  }

  // The swap alone: the same rows, built outside, installed with Replace.
  // Where a poll's time goes: the request (switch side included), the parse
  // and the build, each alone.
  std::vector<double> swapUs, execMs, parseMs, buildMs;
  byHand = true;
  {
    rpcapi::Client c(url, "bench:bench", hc);
    for (int i = 0; i < polls; i++) {
      auto t0 = Clock::now();
      auto res = c.ExecInPlace({}, "text", rpcapi::pollCommands());
      execMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!res) break;
      t0 = Clock::now();
      auto parsed = rpcapi::ParseBGPTable(res->Results()[0].SourceDetails);
      parseMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!parsed) break;
      res = Fail("done");
      t0 = Clock::now();
      rib::Trie t = rpcapi::detail::buildTable(*parsed, Timestamp::Now());
      buildMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      parsed = Fail("done");
      phase = kReplace;
      t0 = Clock::now();
      table->Replace(std::move(t));
      swapUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      phase = kNone;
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
  std::printf("poll, end to end:               %.0f ms (poller thread CPU %.0f ms)\n",
              Median(pollMs), Median(pollCPUms));
  std::printf("  request (switch + transfer + decode): %.0f ms\n", Median(execMs));
  std::printf("  parse of the IPv4 table:              %.0f ms\n", Median(parseMs));
  std::printf("  build of the IPv4 table:              %.0f ms\n", Median(buildMs));
  std::printf("lookup latency (all lookups of each phase):\n");
  lat[kIdle].Print("no poll (3 s)");
  lat[kPoll].Print("during polls");
  lat[kReplace].Print("during Replace calls");
  std::printf("swap as a reader sees it:\n");
  for (int hand = 0; hand < 2; hand++) {
    std::printf("  first lookup finding the new table, %s (us):",
                hand ? "Replace by hand" : "polls          ");
    for (const auto& f : firstNewUs[hand]) {
      std::printf(" %.1f%s%s%s", f.us, *f.how ? " (" : "", f.how, *f.how ? ")" : "");
    }
    std::printf("\n");
  }
  std::printf("  Replace call (swap; old freed after unlocking): %.1f ms\n", Median(swapUs) / 1000);
  std::printf("lookups done meanwhile:         %llu\n",
              static_cast<unsigned long long>(lookups.load()));
  std::printf("installed tables (heap held):  %.1f MB\n", tableMB);
  std::printf("peak extra RSS during a poll:   %.1f MB (%.2fx the tables)\n",
              Median(peakKB) / 1024.0, tableMB > 0 ? Median(peakKB) / 1024.0 / tableMB : 0.0);
  return 0;
}
