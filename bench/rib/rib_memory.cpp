// Memory of the route store: how much resident memory a full table costs, per
// prefix with one path, and per additional path when ten peers hold paths for
// the same prefixes (a route server or a vantage with many BMP peers). This
// is what decides how many vantages and peers a host can carry.
//
// Each scenario runs several times, each run in a forked child, so that
// memory the allocator keeps from one run cannot hide the next one's growth.
// The synthetic table and its interned texts are built before the baseline
// reading: texts are shared by all tables and counted separately.
//   rib_memory [runs]     (default 5; prints each run and the median)
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fulltable.h"
#include "rib/intern.h"
#include "rib/table.h"

namespace vizo::rib::bench {
namespace {

size_t RSS() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

struct Result {
  double first;  // bytes per prefix after the first peer
  double more;   // bytes per additional path (ten-peer scenario only)
};

// Runs in the child: load `peers` full dumps of one family into one table.
Result Measure(int afi, int peers) {
  const FullTable& ft = GetFullTable();
  const auto& pfx = afi == 4 ? ft.v4 : ft.v6;
  const auto& paths = afi == 4 ? ft.paths4 : ft.paths6;
  malloc_trim(0);
  const size_t base = RSS();
  Table t;
  size_t after_first = 0;
  for (int peer = 0; peer < peers; peer++) {
    for (size_t i = 0; i < pfx.size(); i++) t.Upsert(pfx[i], ft.ForPeer(paths[i], peer));
    // Settled, as the daemon keeps its tables: the lookup index counts.
    t.Settle();
    if (peer == 0) after_first = RSS();
  }
  const size_t end = RSS();
  const double n = static_cast<double>(pfx.size());
  Result r{static_cast<double>(after_first - base) / n, 0};
  if (peers > 1) r.more = static_cast<double>(end - after_first) / (n * (peers - 1));
  return r;
}

Result InChild(int afi, int peers) {
  int fd[2];
  if (pipe(fd) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    const Result r = Measure(afi, peers);
    if (write(fd[1], &r, sizeof r) != sizeof r) _exit(1);
    _exit(0);
  }
  close(fd[1]);
  Result r{};
  if (read(fd[0], &r, sizeof r) != sizeof r) std::fprintf(stderr, "child failed\n");
  close(fd[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace
}  // namespace vizo::rib::bench

int main(int argc, char** argv) {
  using namespace vizo::rib::bench;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const FullTable& ft = GetFullTable();  // before forking: shared by every child
  std::printf("synthetic table: %zu IPv4, %zu IPv6 prefixes; interned texts: %zu, %.1f MiB\n",
              ft.v4.size(), ft.v6.size(), vizo::rib::InternedCount(),
              static_cast<double>(vizo::rib::InternedBytes()) / (1 << 20));
  struct Scenario {
    const char* name;
    int afi, peers;
  };
  for (const Scenario& s : {Scenario{"IPv4, one peer", 4, 1}, Scenario{"IPv6, one peer", 6, 1},
                            Scenario{"IPv4, ten peers", 4, 10}}) {
    std::vector<double> first, more;
    for (int i = 0; i < runs; i++) {
      const Result r = InChild(s.afi, s.peers);
      first.push_back(r.first);
      more.push_back(r.more);
      std::printf("  %-16s run %d: %.1f bytes/prefix", s.name, i + 1, r.first);
      if (s.peers > 1) std::printf(", %.1f bytes per additional path", r.more);
      std::printf("\n");
    }
    std::printf("%-16s median: %.1f bytes per single-path prefix", s.name, Median(first));
    if (s.peers > 1) std::printf(", %.1f bytes per additional path", Median(more));
    std::printf("\n");
  }
  return 0;
}
