// Full-table BMP ingest with the journal on, without and with clients of
// the change stream following every event, in alternating runs: a NOC
// watching changes live must not slow the load a router's reconnect causes.
//
//   bmp_stream_ingest [--runs N] [--clients C] [--v4 N] [--v6 N]
//                     [--cpus 0,1] [--client-cpus 2,3] [--query 'afi=6&...']
//
// --query gives the clients a filter (default: none, every event).
//
// --cpus pins the daemon's side (ingest, journal, stream reader, HTTP
// loops) and --client-cpus the readers, so that the clients, which would
// run on other machines, do not take the daemon's cores. Each run prints
// one line; the last line has the medians and their ratio (with / without).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "full_table.h"
#include "history/feed.h"
#include "history/journal.h"
#include "metrics/metrics.h"
#include "replay_load.h"
#include "rib/store.h"

using namespace vizo;

namespace {

cpu_set_t parseCPUs(const char* list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* p = list; *p;) {
    CPU_SET(std::atoi(p), &set);
    while (*p && *p != ',') p++;
    if (*p == ',') p++;
  }
  return set;
}

// One client, as a browser's EventSource behaves: it reads until told to
// stop, and when the daemon drops it (overflow) it reconnects with the id
// of the last event it got, so it misses nothing. Counts the events.
struct Follower {
  int fd = -1;
  uint16_t port = 0;
  std::string query;
  std::atomic<uint64_t> events{0};
  std::atomic<uint64_t> reconnects{0};
  std::atomic<bool> done{false};
  uint64_t last_id = 0;  // 0: none yet
  std::thread t;

  bool Open() {
    if (fd >= 0) close(fd);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    std::string req = "GET /v1/stream" + query + " HTTP/1.1\r\nHost: b\r\n";
    if (last_id != 0) req += "Last-Event-ID: " + std::to_string(last_id) + "\r\n";
    req += "\r\n";
    if (send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return false;
    // The head: the stream is registered once it is sent.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
    timeval tv{0, 200'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return head.rfind("HTTP/1.1 200", 0) == 0;
  }
  void Run(const cpu_set_t* cpus) {
    t = std::thread([this, cpus] {
      if (cpus) pthread_setaffinity_np(pthread_self(), sizeof *cpus, cpus);
      std::vector<char> buf(1 << 16);
      std::string line;
      while (!done.load()) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n == 0) {
          reconnects++;
          line.clear();
          while (!done.load() && !Open())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        if (n < 0) continue;  // the receive timeout: look at `done`
        uint64_t got = 0;
        for (ssize_t i = 0; i < n; i++) {
          if (buf[i] != '\n') {
            line.push_back(buf[i]);
            continue;
          }
          if (line.rfind("id: ", 0) == 0) {
            last_id = std::strtoull(line.c_str() + 4, nullptr, 10);
            got++;
          }
          line.clear();
        }
        events.fetch_add(got, std::memory_order_relaxed);
      }
    });
  }
  ~Follower() {
    done = true;
    if (t.joinable()) t.join();
    if (fd >= 0) close(fd);
  }
};

struct Run {
  double seconds = 0, paths_per_s = 0;
  uint64_t events = 0, min_events = 0;  // recorded; got by the client with the fewest
  uint64_t overflows = 0, reconnects = 0;
  double catch_up_seconds = 0;  // after the load, until every client had every event
};

Run once(const bench::FullTable& t, int clients, const cpu_set_t* client_cpus,
         const std::string& query) {
  auto journal = std::make_shared<history::Journal>(history::Options{.max_events = 10'000'000});
  std::unique_ptr<api::Server> srv;
  std::thread serving;
  std::vector<std::unique_ptr<Follower>> followers;
  const uint64_t overflows_before = metrics::Vizo().stream_overflows_total.Value({});
  bench::LoadResult r = bench::ReplayLoad(t.bytes, t.paths, 1, [&](rib::Store& s) {
    s.SetChangeSinks([j = journal](const rib::Key& k) { return history::NewTableFeed(*j, k); });
    if (clients == 0) return;
    api::Options o;
    o.journal = journal;
    o.rate_limit = 0;
    srv = api::Server::New(s, Logger(), o);
    serving = std::thread([&] { (void)srv->Start("127.0.0.1:0"); });
    const uint16_t port = srv->WaitListening(std::chrono::seconds(5));
    for (int i = 0; i < clients; i++) {
      auto f = std::make_unique<Follower>();
      f->port = port;
      f->query = query;
      if (!f->Open()) {
        std::fprintf(stderr, "stream %d did not open\n", i);
        std::exit(1);
      }
      f->Run(client_cpus);
      followers.push_back(std::move(f));
    }
  });
  Run out;
  out.seconds = r.seconds;
  out.paths_per_s = static_cast<double>(r.paths) / r.seconds;
  out.events = journal->Snapshot().recorded;
  if (clients > 0) {
    // The followers catch up after the load; the figure that matters is
    // the load's, this only shows that they got everything.
    const auto loaded = std::chrono::steady_clock::now();
    const auto until = loaded + std::chrono::seconds(120);
    auto behind = [&] {
      for (auto& f : followers) {
        if (f->events.load() < out.events && query.empty()) return true;
      }
      return false;
    };
    while (behind() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    out.catch_up_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - loaded).count();
    out.min_events = UINT64_MAX;
    for (auto& f : followers) {
      out.min_events = std::min(out.min_events, f->events.load());
      out.reconnects += f->reconnects.load();
    }
    followers.clear();
    srv->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    serving.join();
  }
  out.overflows = metrics::Vizo().stream_overflows_total.Value({}) - overflows_before;
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bench::FullTableOptions o;
  int runs = 5, clients = 10;
  const char* cpus = nullptr;
  const char* client_cpus = nullptr;
  std::string query;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) {
      runs = std::atoi(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--clients")) {
      clients = std::atoi(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--v4")) {
      o.v4 = std::atoi(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--v6")) {
      o.v6 = std::atoi(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--query")) {
      query = std::string("?") + argv[i + 1];
    } else if (!std::strcmp(argv[i], "--cpus")) {
      cpus = argv[i + 1];
    } else if (!std::strcmp(argv[i], "--client-cpus")) {
      client_cpus = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  cpu_set_t client_set;
  if (client_cpus) client_set = parseCPUs(client_cpus);
  if (cpus) {
    cpu_set_t set = parseCPUs(cpus);
    sched_setaffinity(0, sizeof set, &set);  // inherited by every thread made after
  }
  const bench::FullTable t = bench::MakeFullTable(o);
  std::vector<double> without, with;
  for (int i = 0; i < runs; i++) {
    for (int c : {0, clients}) {
      Run r = once(t, c, client_cpus ? &client_set : nullptr, query);
      (c == 0 ? without : with).push_back(r.paths_per_s);
      std::printf(
          "{\"run\":%d,\"clients\":%d,\"seconds\":%.3f,\"paths_per_s\":%.0f,\"events\":%llu,"
          "\"min_events_per_client\":%llu,\"overflows\":%llu,\"reconnects\":%llu,"
          "\"catch_up_seconds\":%.2f}\n",
          i, c, r.seconds, r.paths_per_s, static_cast<unsigned long long>(r.events),
          static_cast<unsigned long long>(c ? r.min_events : 0),
          static_cast<unsigned long long>(r.overflows),
          static_cast<unsigned long long>(r.reconnects), r.catch_up_seconds);
      std::fflush(stdout);
    }
  }
  std::printf(
      "{\"median_paths_per_s_without\":%.0f,\"median_paths_per_s_with\":%.0f,"
      "\"ratio\":%.3f}\n",
      median(without), median(with), median(with) / median(without));
  return 0;
}
