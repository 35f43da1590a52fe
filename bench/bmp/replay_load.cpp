/*
 * Runs a BMP receiver on a loopback port inside this process, feeds it from one sender thread per
 * router, and polls from the calling thread until both the counters and the tables reach the
 * expected total. ReplayLoad only makes and prepares a store; ReplayLoadInto does the whole run on
 * whichever store it is given. Routers are told apart by source address, so the map given to the
 * receiver and the addresses dialled must agree. Senders and receiver share the process, so the
 * CPU and memory figures cover both.
 */
#include "replay_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

#include "base/logger.h"
#include "ingest/bmp/receiver.h"
#include "metrics/metrics.h"

namespace vizo::bench {

namespace {

int dial(const std::string& source, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int sndbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(port);
  // Binding before connecting fixes the source address the receiver sees; the source port stays
  // zero, so the kernel picks one.
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The key must include its colon, as it is compared with a whole word. The file gives kB, so a
// value of 2048 returns 2097152; a key that is not found gives 0.
uint64_t statusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  uint64_t v = 0;
  while (in >> k) {
    if (k == key) {
      in >> v;
      return v * 1024;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

// Numbers the runs of this process, so each gets new vantage names and its counters do not include
// paths from an earlier run.
std::atomic<int> g_run{0};

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

uint64_t RSSBytes() {
  return statusField("VmRSS:");
}
uint64_t PeakRSSBytes() {
  return statusField("VmHWM:");
}

LoadResult ReplayLoad(const std::vector<uint8_t>& stream, uint64_t paths_per_router, int routers,
                      const std::function<void(rib::Store&)>& prepare) {
  auto store = rib::NewStore();
  if (prepare) prepare(*store);
  return ReplayLoadInto(*store, stream, paths_per_router, routers);
}

LoadResult ReplayLoadInto(rib::Store& store_ref, const std::vector<uint8_t>& stream,
                          uint64_t paths_per_router, int routers) {
  LoadResult res;
  rib::Store* store = &store_ref;
  const int run = g_run++;
  bmp::Sources sources;
  std::vector<std::string> vantages;
  for (int i = 0; i < routers; ++i) {
    vantages.push_back("bench" + std::to_string(run) + "-r" + std::to_string(i));
    store->Register(vantages.back(), "bmp");
    sources[IPAddr::MustParse("127.0.0." + std::to_string(2 + i))] = vantages.back();
  }
  auto receiver = bmp::NewReceiver("127.0.0.1:0", sources, store, Logger());
  std::stop_source stop;
  std::thread serve([&] { (void)receiver->Run(stop.get_token()); });
  // The port is known only once the serving thread has bound it, hence the polling, 5000 tries 1
  // ms apart.
  for (int i = 0; i < 5000 && receiver->Addr().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string addr = receiver->Addr();
  const uint16_t port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  std::vector<metrics::CounterCell*> adds;
  for (const auto& v : vantages)
    adds.push_back(&metrics::Vizo().bmp_messages_total.With({v, "add"}));
  std::vector<int> fds;
  // Connecting before the clock starts keeps connection set-up out of the timed window.
  for (int i = 0; i < routers; ++i) fds.push_back(dial("127.0.0." + std::to_string(2 + i), port));

  const uint64_t want = paths_per_router * static_cast<uint64_t>(routers);
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpuSeconds();
  std::vector<std::thread> senders;
  for (int fd : fds) {
    senders.emplace_back([fd, &stream] {
      pthread_setname_np(pthread_self(), "bench-send");
      size_t off = 0;
      // A failed dial (-1) sends nothing, so its paths stay missing and the wait below runs to its
      // limit.
      while (fd >= 0 && off < stream.size()) {
        ssize_t n = send(fd, stream.data() + off, std::min<size_t>(stream.size() - off, 1 << 20),
                         MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    });
  }
  // Sinks count a path when they take it; the writers may store it a little
  // later, so the load is done when the tables hold every prefix as well
  // (each view of the stream announces every prefix once).
  auto stored = [&] {
    uint64_t n = 0;
    for (const auto& v : vantages) {
      for (const auto& [k, t] : store->Tables(v)) n += static_cast<uint64_t>(t->Size());
    }
    return n;
  };
  uint64_t got = 0;
  bool in = false;
  const auto limit = t0 + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < limit) {
    got = 0;
    for (auto* c : adds) got += c->Get();
    // The cheap counter sum is tested first, so the tables are walked only once it reaches the
    // target.
    if (got >= want && stored() >= want) {
      in = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto t1 = std::chrono::steady_clock::now();
  res.seconds = std::chrono::duration<double>(t1 - t0).count();
  res.window_begin = std::chrono::duration<double>(t0.time_since_epoch()).count();
  res.window_end = std::chrono::duration<double>(t1.time_since_epoch()).count();
  res.cpu_seconds = cpuSeconds() - c0;
  res.paths = got;
  res.complete = in;
  // The senders read the caller's stream and use the descriptors, so they must end before either
  // goes away.
  for (auto& s : senders) s.join();
  res.rss_after = RSSBytes();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  res.rss_settled = RSSBytes();
  for (const auto& v : vantages) {
    for (const auto& [k, t] : store->Tables(v)) res.prefixes += static_cast<uint64_t>(t->Size());
  }

  // The serving thread uses the receiver until Run returns, so it is stopped and joined before the
  // receiver is destroyed.
  stop.request_stop();
  serve.join();
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  receiver.reset();
  return res;
}

}  // namespace vizo::bench
