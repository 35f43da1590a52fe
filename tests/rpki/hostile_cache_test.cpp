// The client against a cache of our own that speaks RTR by hand, to send
// what no real cache would: lying lengths, unknown PDUs, withdrawals of
// records never announced, stalls, transfers that never end and sets over
// the cap. Whatever the cache does, the last complete set stays in use, the
// cache shows as failed with a clear error, and the failure is logged once
// however often RTRlib retries.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "metrics/metrics.h"
#include "rpki/client.h"
#include "wait_for.h"

namespace vizo::rpki {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kSession = 42;

void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// A PDU header (RFC 8210 §5.1) with the length it claims, true or not.
Bytes Header(uint8_t type, uint16_t session, uint32_t length) {
  Bytes b = {1, type, static_cast<uint8_t>(session >> 8), static_cast<uint8_t>(session)};
  Put32(b, length);
  return b;
}

Bytes CacheResponse() {
  return Header(3, kSession, 8);
}

Bytes SerialNotify(uint32_t serial) {
  Bytes b = Header(0, kSession, 12);
  Put32(b, serial);
  return b;
}

Bytes IPv4(bool announce, uint32_t addr, uint8_t len, uint8_t max, uint32_t asn) {
  Bytes b = Header(4, 0, 20);
  b.insert(b.end(), {static_cast<uint8_t>(announce), len, max, 0});
  Put32(b, addr);
  Put32(b, asn);
  return b;
}

Bytes EndOfData(uint32_t serial) {
  Bytes b = Header(7, kSession, 24);
  Put32(b, serial);
  Put32(b, 600);  // refresh: no polling while the test runs
  Put32(b, 1);    // retry: RTRlib comes back every second
  Put32(b, 600);  // expire: the set outlives the test
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Head(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// 192.0.2.0/24 AS64500 and 198.51.100.0/24 AS64501.
Bytes GoodSet() {
  return Cat({CacheResponse(), IPv4(true, 0xC0000200, 24, 24, 64500),
              IPv4(true, 0xC6336400, 24, 24, 64501), EndOfData(1)});
}

// Answers the first query of the first connection with `first`, and every
// later query, on any connection, with `bad`; then either closes or goes
// silent. Bounded: every wait polls with a timeout and checks `stop_`.
class HostileCache {
 public:
  HostileCache(Bytes first, Bytes bad, bool close_after)
      : first_(std::move(first)), bad_(std::move(bad)), close_after_(close_after) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 4);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostileCache() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_; }
  // Sends a Serial Notify on the first connection, so that RTRlib asks for
  // the next serial and gets the bad bytes.
  void Notify() { notify_ = true; }

 private:
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 50) > 0;
  }

  void Serve() {
    while (!stop_) {
      if (!Readable(listen_)) continue;
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      const int n = ++connections_;
      Talk(fd, n == 1);
      close(fd);
    }
  }

  // One connection: each query (8 or 12 bytes) gets its answer.
  void Talk(int fd, bool first_connection) {
    bool answered_first = false;
    bool silent = false;
    while (!stop_) {
      if (first_connection && notify_.exchange(false)) Send(fd, SerialNotify(2));
      if (!Readable(fd)) continue;
      uint8_t buf[256];
      const ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return;
      if (silent) continue;  // reads what RTRlib sends, answers nothing
      const uint8_t type = buf[1];
      if (type != 1 && type != 2) continue;  // an Error Report of RTRlib's
      const bool good = first_connection && !answered_first;
      answered_first = true;
      Send(fd, good ? first_ : bad_);
      if (good) continue;
      if (close_after_) return;
      silent = true;
    }
  }

  void Send(int fd, const Bytes& b) { send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

  Bytes first_, bad_;
  bool close_after_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> notify_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

size_t CountLines(const MemoryLogSink& sink, std::string_view needle) {
  size_t n = 0;
  for (const std::string& l : sink.Lines()) n += l.find(needle) != std::string::npos;
  return n;
}

TEST(HostileCacheTest, PreviousSetStaysAndTheFailureIsLoggedOnce) {
  struct Case {
    const char* name;
    Bytes bad;         // the answer to every query after the first
    bool close_after;  // or stall with the connection open
    int64_t max_vrps;
    bool first_loads;    // the good set fits the cap
    const char* reason;  // vizo_rpki_errors_total's label
    const char* error;   // in last_error
  };
  const IPPrefix good = IPPrefix::MustParse("192.0.2.0/24");
  const std::vector<Case> cases = {
      {"a length beyond any PDU", Cat({CacheResponse(), Header(4, 0, 0xFFFFFF00)}), false, 100,
       true, "protocol", "PDU length beyond"},
      {"a length short of its type",
       Cat({CacheResponse(), Header(4, 0, 12), Bytes{1, 24, 24, 0}, EndOfData(2)}), true, 100, true,
       "protocol", "protocol error"},
      {"an unknown PDU type", Cat({CacheResponse(), Header(99, 0, 8), EndOfData(2)}), true, 100,
       true, "protocol", "protocol error"},
      {"a withdrawal of a VRP not held",
       Cat({CacheResponse(), IPv4(false, 0xCB007100, 24, 24, 64999), EndOfData(2)}), true, 100,
       true, "protocol", "protocol error"},
      {"a stall mid-PDU", Cat({CacheResponse(), Head(IPv4(true, 0xCB007100, 24, 24, 64502), 10)}),
       false, 100, true, "timeout", "stalled mid-transfer"},
      {"no End of Data, the connection held",
       Cat({CacheResponse(), IPv4(true, 0xCB007100, 24, 24, 64502)}), false, 100, true, "timeout",
       "stalled mid-transfer"},
      {"no End of Data, the connection closed",
       Cat({CacheResponse(), IPv4(true, 0xCB007100, 24, 24, 64502)}), true, 100, true, "transport",
       "closed the connection mid-transfer"},
      {"an update that takes the set over the cap",
       Cat({CacheResponse(), IPv4(true, 0xCB007100, 24, 24, 1), IPv4(true, 0xCB007200, 24, 24, 2),
            IPv4(true, 0xCB007300, 24, 24, 3), EndOfData(2)}),
       true, 4, true, "too_many_vrps", "more than 4 VRPs"},
      {"a first set over the cap", GoodSet(), true, 1, false, "too_many_vrps", "more than 1 VRPs"},
  };

  struct Run {
    std::unique_ptr<HostileCache> cache;
    std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
    std::unique_ptr<Client> client;
  };
  // All at once: each case waits for RTRlib's retries, and they overlap.
  std::vector<Run> runs(cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    runs[i].cache = std::make_unique<HostileCache>(GoodSet(), c.bad, c.close_after);
    config::RPKIConfig cfg;
    cfg.Caches = {{runs[i].cache->Address(), 1}};
    cfg.Timeout = Duration::Seconds(1);
    cfg.MaxVRPs = c.max_vrps;
    auto started = Client::Start(cfg, Logger(runs[i].sink, Level::kInfo, LogFormat::kJSON));
    ASSERT_TRUE(started) << c.name << ": " << started.error().Text();
    runs[i].client = std::move(*started);
  }
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    Run& r = runs[i];
    if (!c.first_loads) continue;
    ASSERT_TRUE(
        WaitFor([&] { return r.client->Current()->Count4() == 2; }, std::chrono::seconds(10)))
        << c.name;
    r.cache->Notify();
  }
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    Run& r = runs[i];
    const std::string addr = r.cache->Address();
    // A failure, and for a cache that had a session at least one retry
    // that fails the same way.
    const int connections = c.first_loads ? 2 : 1;
    if (!WaitFor(
            [&] {
              return r.cache->Connections() >= connections &&
                     r.client->Snapshot().caches[0].state == "failed" &&
                     metrics::Vizo().rpki_errors_total.Value({addr, c.reason}) >=
                         size_t(connections);
            },
            std::chrono::seconds(20))) {
      ADD_FAILURE() << c.name << ": " << r.client->Snapshot().caches[0].state << " "
                    << r.client->Snapshot().caches[0].last_error;
      continue;
    }
    const CacheStatus st = r.client->Snapshot().caches[0];
    EXPECT_NE(st.last_error.find(c.error), std::string::npos) << c.name << ": " << st.last_error;
    if (c.first_loads) {
      EXPECT_EQ(r.client->Current()->Count4(), 2u) << c.name;
      EXPECT_EQ(r.client->Current()->Validate(good, 64500), State::kValid) << c.name;
      EXPECT_EQ(CountLines(*r.sink, "rpki session down"), 1u) << c.name << "\n" << r.sink->Text();
    } else {
      EXPECT_EQ(r.client->Current()->Count4(), 0u) << c.name;
      EXPECT_EQ(CountLines(*r.sink, "rpki cache failed"), 1u) << c.name << "\n" << r.sink->Text();
    }
    EXPECT_FALSE(r.client->Snapshot().expired) << c.name;
  }
}

}  // namespace
}  // namespace vizo::rpki
