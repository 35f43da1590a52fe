// The receiver over real loopback sockets: its start-up errors, a clean stop,
// the bundled demo stream from a configured router through listener, sinks
// and watcher into the store, a connection whose writer fills up, and a
// vantage fed from two source addresses.
#include "ingest/bmp/receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <thread>
#include <tuple>

#include "demo_stream.h"
#include "ingest/bmp/write/lanes.h"
#include "metrics/metrics.h"
#include "streams.h"

namespace vizo::bmp {
namespace {

using namespace std::chrono_literals;
using rib::RibKind;

// Polls `cond` every 10 ms for at most `limit`.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that came true during the final 10 ms sleep
  // still counts.
  return cond();
}

// A TCP connection from `source` (a 127/8 address) to the receiver.
int Dial(const std::string& source, const std::string& bound) {
  const uint16_t port = static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(port);
  // Binding before connecting fixes the source address, by which the receiver tells one router
  // from another. The source port stays 0, so the kernel picks a free one.
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the buffer, so the loop advances by what was accepted. MSG_NOSIGNAL
// turns a connection closed by the receiver into a false return instead of a SIGPIPE that would
// end the test process.
bool SendAll(int fd, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Runs a receiver on its own thread with a private store and an in-memory log. The destructor
// joins the thread before any member is destroyed, and the store is declared ahead of the receiver
// that points to it, so it is destroyed after it. The thread writes `result` when Run returns, so
// read it only after Stop().
struct Running {
  std::unique_ptr<rib::Store> store = rib::NewStore();
  std::shared_ptr<MemoryLogSink> logs = std::make_shared<MemoryLogSink>();
  std::unique_ptr<Receiver> r;
  std::stop_source stop;
  std::thread th;
  Status result;

  // The vantages are registered first, because the next statement moves `sources` away. Port 0 in
  // the default address lets the kernel choose a free port, which Addr() then reports.
  Running(Sources sources, WatchTiming timing, const std::string& listen = "127.0.0.1:0") {
    for (const auto& [a, v] : sources) store->Register(v, "bmp");
    r = NewReceiver(listen, std::move(sources), store.get(),
                    Logger(logs, Level::kInfo, LogFormat::kJSON), timing);
    th = std::thread([this] { result = r->Run(stop.get_token()); });
  }
  ~Running() { Stop(); }
  void Stop() {
    stop.request_stop();
    // The joinable test lets a test call Stop() itself and the destructor call it again.
    if (th.joinable()) th.join();
  }
  // Counts log lines holding the text, not occurrences: a line with it twice adds one.
  size_t Count(const std::string& needle) {
    size_t n = 0;
    for (const auto& l : logs->Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// Run is called on the test's own thread with a stop token that nobody triggers, so each case has
// to fail during start-up for the test to move on.
TEST(Receiver, StartUpErrors) {
  struct Case {
    const char* name;
    Sources sources;
    std::string listen;  // "$BUSY" = an address another socket holds
    std::string want_prefix;
    std::string want_cause;
  };
  // Bound with port 0, then asked for its name to learn the port the kernel gave. The socket stays
  // open until the loop is over, so the address remains taken.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof a;
  getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string busy_addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  // In the last case the plain and the IPv4-mapped address are two separate entries in the map but
  // name one router, so the clash comes up only when the receiver adds them.
  const Case cases[] = {
      {"address in use",
       {},
       busy_addr,
       "bmp: listen " + busy_addr + ": ",
       "address already in use"},
      {"no port", {}, "127.0.0.1", "bmp: listen 127.0.0.1: ", "missing port"},
      {"one router under two forms",
       {{IPAddr::MustParse("10.0.0.1"), "a"}, {IPAddr::MustParse("::ffff:10.0.0.1"), "b"}},
       "127.0.0.1:0",
       "bmp: add router ",
       "router 10.0.0.1 already configured,"},
  };
  for (const auto& c : cases) {
    auto store = rib::NewStore();
    auto r = NewReceiver(c.listen, c.sources, store.get(), Logger());
    std::stop_source stop;
    Status st = r->Run(stop.get_token());
    ASSERT_FALSE(st) << c.name;
    // rfind with position 0 is a starts-with test: the outer text names the step that failed, and
    // the cause checked below holds the reason.
    EXPECT_EQ(st.error().Text().rfind(c.want_prefix, 0), 0u) << c.name << ": " << st.error().Text();
    ASSERT_NE(st.error().Cause(), nullptr) << c.name;
    EXPECT_NE(st.error().Cause()->Text().find(c.want_cause), std::string::npos)
        << c.name << ": " << st.error().Text();
    EXPECT_EQ(r->Addr(), "") << c.name;
  }
  close(busy);
}

TEST(Receiver, ListensAndStopsCleanly) {
  Running run({}, WatchTiming{});
  // Run works on another thread, so the address is empty until the listener is up.
  ASSERT_TRUE(Eventually([&] { return !run.r->Addr().empty(); }));
  const std::string addr = run.r->Addr();
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  // The address is recorded just before the record is written.
  EXPECT_TRUE(Eventually(
      [&] { return run.Count(R"("msg":"bmp listening","addr":")" + addr + "\"") == 1; }));
  // No sources: any router is closed at once and nothing reaches the store.
  int fd = Dial("127.0.0.5", addr);
  ASSERT_GE(fd, 0);
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);  // closed by the listener
  close(fd);
  run.Stop();
  EXPECT_TRUE(run.result) << run.result.error().Text();
  EXPECT_TRUE(run.store->Tables("x").empty());
}

// The committed demo streams are what the generator writes today.
TEST(Receiver, DemoStreamFileIsCurrent) {
  const auto churn = tools::DemoStreamChurn();
  const std::pair<const char*, bmp::wire::build::Bytes> files[] = {
      {"examples/demo.bmp", tools::DemoStream()},
      {"examples/demo2.bmp", tools::DemoStream2()},
      {"examples/demo-churn-withdraw.bmp", churn.withdraw},
      {"examples/demo-churn-announce.bmp", churn.reannounce},
  };
  const char* how =
      "; run vizo-demo-stream examples/demo.bmp examples/demo2.bmp "
      "examples/demo-churn-withdraw.bmp examples/demo-churn-announce.bmp";
  for (const auto& [name, want] : files) {
    std::ifstream in(std::string(VIZO_SOURCE_DIR "/") + name, std::ios::binary);
    ASSERT_TRUE(in) << name << " missing" << how;
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    EXPECT_TRUE(file == want) << name << " is stale" << how;
  }
}

TEST(Receiver, DemoStreamEndToEnd) {
  WatchTiming timing;
  timing.tick = Duration::Milliseconds(20);
  Running run({{IPAddr::MustParse("127.0.0.2"), "demo-e2e"}}, timing);
  ASSERT_TRUE(Eventually([&] { return !run.r->Addr().empty(); }));
  const auto want = tools::DemoStreamCounts();
  ASSERT_GT(want.pre4, 20);  // a few dozen routes, not a vacuous comparison
  ASSERT_GT(want.loc6, 10);
  auto size = [&](RibKind k, int afi) {
    auto t = run.store->FindTable(rib::Key{"demo-e2e", k, afi});
    return t ? t->Size() : -1;
  };

  // An unconfigured source is closed before anything is read.
  int stranger = Dial("127.0.0.3", run.r->Addr());
  ASSERT_GE(stranger, 0);
  SendAll(stranger, tools::DemoStream());
  close(stranger);
  // ... and the operator is told which address it came from.
  EXPECT_TRUE(Eventually([&] {
    return run.Count(
               R"("level":"WARN","msg":"bmp connection from unknown source","remote":"127.0.0.3")") ==
           1;
  })) << run.logs->Text();

  int fd = Dial("127.0.0.2", run.r->Addr());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, tools::DemoStream()));
  ASSERT_TRUE(Eventually([&] { return run.Count(R"("afi":6,"ready":true)") == 1; }))
      << run.logs->Text();
  EXPECT_EQ(run.Count(R"("msg":"bmp session","vantage":"demo-e2e","sysname":"demo-r1","up":true)"),
            1u);
  EXPECT_EQ(run.Count(R"("msg":"dump complete","vantage":"demo-e2e","afi":4,"ready":true)"), 1u);
  EXPECT_EQ(size(RibKind::kAdjInPre, 4), want.pre4);
  EXPECT_EQ(size(RibKind::kAdjInPre, 6), want.pre6);
  EXPECT_EQ(size(RibKind::kAdjInPost, 4), want.post4);
  EXPECT_EQ(size(RibKind::kAdjInPost, 6), want.post6);
  EXPECT_EQ(size(RibKind::kLocRib, 4), want.loc4);
  EXPECT_EQ(size(RibKind::kLocRib, 6), want.loc6);
  for (const auto& [k, t] : run.store->Tables("demo-e2e")) {
    EXPECT_TRUE(t->EOR());
    EXPECT_FALSE(t->Stale());
  }
  auto& m = metrics::Vizo();
  EXPECT_EQ(m.routes.Value({"demo-e2e", "loc-rib", "4"}), want.loc4);
  EXPECT_EQ(m.bmp_session_up.Value({"demo-e2e"}), 1);
  // The Loc-RIB paths are best paths from the unspecified peer.
  auto loc = run.store->FindTable(rib::Key{"demo-e2e", RibKind::kLocRib, 6})
                 ->Subnets(IPPrefix::MustParse("::/0"), IPPrefix(), -1);
  ASSERT_FALSE(loc.Rows.empty());
  for (const auto& row : loc.Rows) {
    ASSERT_EQ(row.Paths.size(), 1u);
    EXPECT_TRUE(row.Paths[0].Best);
    EXPECT_EQ(row.Paths[0].Peer, IPAddr::MustParse("0.0.0.0"));
  }
  EXPECT_EQ(run.store->Peers("demo-e2e").size(), 6u);  // 3 sessions × 2 families

  // The router goes away: every sink is flushed, the session goes down.
  close(fd);
  ASSERT_TRUE(Eventually([&] { return m.bmp_session_up.Value({"demo-e2e"}) == 0; }));
  EXPECT_EQ(m.rib_stale.Value({"demo-e2e"}), 1);
  for (const auto& [k, t] : run.store->Tables("demo-e2e")) {
    EXPECT_EQ(t->Size(), 0) << rib::RibKindName(k.Rib) << k.AFI;
    EXPECT_TRUE(t->Stale());
  }
  EXPECT_FALSE(run.r->factory().SessionUp("demo-e2e"));
}

// The demo's churn: demo-r1's eBGP neighbour withdraws its three prefixes
// from both views, the Loc-RIB falls back to the iBGP neighbour's route or
// loses the prefix, and the announcements put every table back as it was.
TEST(Receiver, DemoChurnWithdrawsAndRestores) {
  WatchTiming timing;
  timing.tick = Duration::Milliseconds(20);
  Running run({{IPAddr::MustParse("127.0.0.2"), "demo-churn"}}, timing);
  ASSERT_TRUE(Eventually([&] { return !run.r->Addr().empty(); }));
  // Every table's rows, receive times and sessions left out, each prefix's
  // paths by peer (a path announced again comes after those that stayed).
  auto contents = [&] {
    std::map<std::string, std::vector<std::pair<IPPrefix, rib::PathList>>> out;
    for (const auto& [k, t] : run.store->Tables("demo-churn")) {
      auto& rows = out[std::string(rib::RibKindName(k.Rib)) + std::to_string(k.AFI)];
      for (auto& row :
           t->Subnets(IPPrefix::MustParse(k.AFI == 4 ? "0.0.0.0/0" : "::/0"), IPPrefix(), -1)
               .Rows) {
        for (auto& p : row.Paths) p.Received = Timestamp(), p.Gen = 0;
        std::sort(row.Paths.begin(), row.Paths.end(), [](const rib::Path& a, const rib::Path& b) {
          return std::tie(a.Peer, a.PathID) < std::tie(b.Peer, b.PathID);
        });
        rows.emplace_back(row.Prefix, std::move(row.Paths));
      }
    }
    return out;
  };
  auto peers = [&](RibKind k, std::string_view prefix) {
    std::vector<std::string> out;
    const IPPrefix p = IPPrefix::MustParse(prefix);
    auto t = run.store->FindTable(rib::Key{"demo-churn", k, p.Addr().Is4() ? 4 : 6});
    for (const auto& path : t->Get(p).value_or(rib::PathList{})) {
      out.push_back(path.NextHop.String());
    }
    return out;
  };
  int fd = Dial("127.0.0.2", run.r->Addr());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, tools::DemoStream()));
  ASSERT_TRUE(Eventually([&] { return run.Count(R"("afi":6,"ready":true)") == 1; }));
  const auto before = contents();
  ASSERT_EQ(peers(RibKind::kAdjInPre, "203.0.113.128/25").size(), 2u);

  const auto churn = tools::DemoStreamChurn();
  ASSERT_TRUE(SendAll(fd, churn.withdraw));
  ASSERT_TRUE(Eventually([&] { return peers(RibKind::kLocRib, "203.0.113.128/25").empty(); }));
  using V = std::vector<std::string>;
  EXPECT_EQ(peers(RibKind::kAdjInPre, "203.0.113.128/25"), V{"192.0.2.2"});
  EXPECT_EQ(peers(RibKind::kAdjInPre, "198.51.100.0/26"), V{"192.0.2.2"});
  EXPECT_EQ(peers(RibKind::kAdjInPost, "198.51.100.0/26"), V{"192.0.2.2"});
  EXPECT_EQ(peers(RibKind::kAdjInPre, "2001:db8:1010::/48"), V{"2001:db8:ffff::2"});
  EXPECT_EQ(peers(RibKind::kLocRib, "2001:db8:1010::/48"), V{"2001:db8:ffff::2"});
  EXPECT_EQ(peers(RibKind::kLocRib, "203.0.113.128/25"), V{});  // the other is policy-dropped
  EXPECT_EQ(peers(RibKind::kLocRib, "198.51.100.0/26"), V{"192.0.2.2"});

  ASSERT_TRUE(SendAll(fd, churn.reannounce));
  ASSERT_TRUE(Eventually([&] { return contents() == before; }));
  close(fd);
}

// A router that stops sending in the middle of its dump: what it sent is
// stored without any further input, and the connection stays up.
TEST(Receiver, PausedStreamIsStoredWithoutMoreInput) {
  constexpr int kN = 1300, kN6 = 150;  // a partial write batch left at the pause
  Running run({{IPAddr::MustParse("127.0.0.2"), "paused"}}, WatchTiming{});
  ASSERT_TRUE(Eventually([&] { return !run.r->Addr().empty(); }));
  const wire::build::Peer p{.addr = IPAddr::MustParse("192.0.2.1"), .as = 65001};
  std::vector<uint8_t> stream = testing::Up(p);
  wire::build::Append(stream, testing::Announcements(p, 0, kN, kN6));
  int fd = Dial("127.0.0.2", run.r->Addr());
  ASSERT_GE(fd, 0);
  // The stream ends without an End-of-RIB and the socket stays open, so neither a marker nor a
  // disconnect can prompt the last write.
  ASSERT_TRUE(SendAll(fd, stream));
  auto size = [&](int afi) {
    auto t = run.store->FindTable(rib::Key{"paused", RibKind::kAdjInPre, afi});
    return t ? t->Size() : -1;
  };
  EXPECT_TRUE(Eventually([&] { return size(4) == kN && size(6) == kN6; }))
      << size(4) << " " << size(6);
  EXPECT_TRUE(run.r->factory().SessionUp("paused"));
  close(fd);
}

// Several routers stream at once while readers use the tables as the API
// does; every router's tables end up complete and exact. Run under
// ThreadSanitizer as well.
TEST(Receiver, SeveralRoutersIngestWhileTablesAreRead) {
  constexpr int kRouters = 3, kN = 2500, kN6 = 600, kWithdrawn = 100;
  Sources sources;
  for (int i = 0; i < kRouters; ++i) {
    sources[IPAddr::MustParse("127.0.0." + std::to_string(2 + i))] = "busy" + std::to_string(i);
  }
  WatchTiming timing;
  timing.tick = Duration::Milliseconds(20);
  Running run(sources, timing);
  ASSERT_TRUE(Eventually([&] { return !run.r->Addr().empty(); }));

  const wire::build::Peer p{.addr = IPAddr::MustParse("192.0.2.1"), .as = 65001};
  std::vector<uint8_t> stream = testing::Up(p);
  wire::build::Append(stream, testing::Announcements(p, 0, kN, kN6));
  std::vector<wire::build::NLRI> gone;
  // Withdraws every seventh prefix, from index 0 to 99 * 7 = 693. That is below kN, so each one
  // was announced earlier in the same stream.
  for (int i = 0; i < kWithdrawn; ++i) gone.emplace_back(testing::V4(i * 7));
  wire::build::Append(stream, wire::build::RouteMonitoring(p, wire::build::Update(gone, {}, {})));
  wire::build::Append(stream, wire::build::RouteMonitoring(p, wire::build::EndOfRIB4()));
  wire::build::Append(stream, wire::build::RouteMonitoring(p, wire::build::EndOfRIB6()));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      const auto end = std::chrono::steady_clock::now() + 30s;
      // Besides the flag, a count and a 30-second deadline bound the loop, so a reader ends even
      // if the flag is never set.
      for (int i = 0; !stop && i < 2'000'000 && std::chrono::steady_clock::now() < end; ++i) {
        // The offset r starts the two readers on different vantages, and each then cycles through
        // all three.
        const std::string v = "busy" + std::to_string((i + r) % kRouters);
        if (auto t = run.store->FindTable(rib::Key{v, RibKind::kAdjInPre, 4})) {
          (void)t->Lookup(IPAddr::MustParse("10.3.4.5"));
          (void)t->Get(testing::V4(i % kN));
          (void)t->Subnets(IPPrefix::MustParse("10.0.0.0/8"), IPPrefix(), 50);
        }
        (void)run.store->Vantages();
        ++reads;
      }
    });
  }
  std::vector<int> fds;
  std::vector<std::thread> senders;
  for (int i = 0; i < kRouters; ++i) {
    fds.push_back(Dial("127.0.0." + std::to_string(2 + i), run.r->Addr()));
    ASSERT_GE(fds.back(), 0);
    // The descriptor is captured by value because `fds` may reallocate as it grows. The stream is
    // shared by reference, is only read, and outlives the senders joined below.
    senders.emplace_back([fd = fds.back(), &stream] { SendAll(fd, stream); });
  }
  for (auto& s : senders) s.join();
  // Joined senders have only handed their bytes to the kernel, so the test waits for one IPv6
  // ready record per router. The readers are stopped after that, which keeps them reading
  // throughout the ingest.
  EXPECT_TRUE(Eventually([&] { return run.Count(R"("afi":6,"ready":true)") == kRouters; }, 30s))
      << run.logs->Text();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0u);
  for (int i = 0; i < kRouters; ++i) {
    const std::string v = "busy" + std::to_string(i);
    auto t4 = run.store->FindTable(rib::Key{v, RibKind::kAdjInPre, 4});
    auto t6 = run.store->FindTable(rib::Key{v, RibKind::kAdjInPre, 6});
    ASSERT_TRUE(t4 && t6) << v;
    // 2500 announced less 100 withdrawn leaves 2400. Index 7, looked up below, is the second of
    // the withdrawn prefixes.
    EXPECT_EQ(t4->Size(), kN - kWithdrawn) << v;
    EXPECT_EQ(t6->Size(), kN6) << v;
    EXPECT_FALSE(t4->Get(testing::V4(7)).has_value()) << v;
    EXPECT_TRUE(t4->EOR()) << v;
  }
  // Closed only after the checks, since a router that disconnects has its tables emptied.
  for (int fd : fds) close(fd);
}

// A vantage with two sources, one router connecting from each in turn: each
// session carries its own router's sysName and completes on that router's
// End-of-RIB, whichever of the two the listener lists first.
TEST(Receiver, TwoSourcesOfOneVantage) {
  constexpr int kN = 120, kN6 = 40;
  WatchTiming timing;
  timing.tick = Duration::Milliseconds(20);
  timing.quiet = Duration::Seconds(3600);  // only End-of-RIB completes a dump here
  Running run(
      {{IPAddr::MustParse("127.0.0.2"), "two-src"}, {IPAddr::MustParse("127.0.0.3"), "two-src"}},
      timing);
  ASSERT_TRUE(Eventually([&] { return !run.r->Addr().empty(); }));
  const wire::build::Peer p{.addr = IPAddr::MustParse("192.0.2.1"), .as = 65001};
  auto& m = metrics::Vizo();
  int round = 0;
  for (const std::string source : {"127.0.0.2", "127.0.0.3"}) {
    ++round;
    const std::string name = "r-" + source;
    std::vector<uint8_t> stream = wire::build::Initiation(name, "test router");
    wire::build::Append(stream, testing::Up(p));
    wire::build::Append(stream, testing::Announcements(p, 0, kN, kN6));
    wire::build::Append(stream, wire::build::RouteMonitoring(p, wire::build::EndOfRIB4()));
    wire::build::Append(stream, wire::build::RouteMonitoring(p, wire::build::EndOfRIB6()));
    int fd = Dial(source, run.r->Addr());
    ASSERT_GE(fd, 0) << source;
    ASSERT_TRUE(SendAll(fd, stream));
    ASSERT_TRUE(Eventually([&] {
      return run.Count(R"("vantage":"two-src","afi":6,"ready":true)") == static_cast<size_t>(round);
    })) << source
        << "\n"
        << run.logs->Text();
    EXPECT_EQ(run.Count(R"("msg":"bmp session","vantage":"two-src","sysname":")" + name +
                        R"(","up":true)"),
              1u)
        << run.logs->Text();
    EXPECT_EQ(run.Count(R"("vantage":"two-src","afi":4,"ready":true)"), static_cast<size_t>(round));
    for (const auto& [k, t] : run.store->Tables("two-src")) {
      EXPECT_EQ(t->Size(), k.AFI == 4 ? kN : kN6) << source;
      EXPECT_TRUE(t->EOR()) << source;
      EXPECT_FALSE(t->Stale()) << source;
    }
    close(fd);
    ASSERT_TRUE(Eventually([&] { return m.bmp_session_up.Value({"two-src"}) == 0; })) << source;
  }
}

// A malformed message reaches the operator: counted for its vantage and
// logged at WARN, while the stream goes on.
TEST(Receiver, MalformedMessagesAreCountedAndLogged) {
  using namespace wire::build;
  Running run({{IPAddr::MustParse("127.0.0.3"), "malformed"}}, WatchTiming{});
  ASSERT_TRUE(Eventually([&] { return !run.r->Addr().empty(); }));
  const Peer p{.addr = IPAddr::MustParse("192.0.2.1"), .as = 65001};
  const std::vector<Attr> base = {Origin(0), ASPath({{wire::kASSequence, {65001}}})};
  std::vector<Attr> bad = base, good = base;
  bad.push_back(Raw(0x40, wire::kAttrNextHop, {}));  // next hop of length 0
  good.push_back(NextHop(IPAddr::MustParse("192.0.2.1")));
  std::vector<uint8_t> stream = testing::Up(p);
  Append(stream, RouteMonitoring(p, Update({}, bad, {{IPPrefix::MustParse("10.1.0.0/16")}})));
  Append(stream, RouteMonitoring(p, Update({}, good, {{IPPrefix::MustParse("10.2.0.0/16")}})));
  metrics::CounterCell& withdrawn =
      metrics::Vizo().bmp_decode_errors_total.With({"malformed", "treat-as-withdraw"});
  const uint64_t before = withdrawn.Get();
  int fd = Dial("127.0.0.3", run.r->Addr());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, stream));
  auto t = [&] { return run.store->FindTable(rib::Key{"malformed", RibKind::kAdjInPre, 4}); };
  ASSERT_TRUE(Eventually([&] { return t() && t()->Size() == 1; }));
  EXPECT_FALSE(t()->Get(IPPrefix::MustParse("10.1.0.0/16")).has_value());
  EXPECT_EQ(withdrawn.Get() - before, 1u);
  EXPECT_EQ(run.Count(R"("level":"WARN","msg":"bmp message malformed","vantage":"malformed",)"
                      R"("type":"route monitoring","action":"treat-as-withdraw",)"
                      R"("err":"malformed path attribute 3","suppressed":0)"),
            1u)
      << run.logs->Text();
  close(fd);
}

// The back-pressure pause: while the writers apply nothing, the connection
// stops taking messages once its writer holds `cap` batches; when they run
// again the writer wakes the connection, which reads on to the end of the
// stream and stores every path.
TEST(ListenerBackpressure, AFullWriterStopsTheConnectionUntilItDrains) {
  constexpr int kN = 6000;  // 150 messages of 40 prefixes
  constexpr size_t kBatch = 64, kCap = 2;
  auto store = rib::NewStore();
  store->Register("held", "bmp");
  Factory factory(
      store.get(), [](const IPAddr&) { return std::optional<std::string>("held"); }, Logger(),
      WriterOptions{.batch = kBatch, .cap = kCap, .settle = nullptr});
  // Holds the pool's only thread from the moment the connection opens.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  struct Gated : SinkFactory {
    Factory& f;
    std::shared_future<void> gate;
    Gated(Factory& f, std::shared_future<void> g) : f(f), gate(std::move(g)) {}
    std::unique_ptr<Sink> New(const SessionAttrs& s) override { return f.New(s); }
    std::unique_ptr<ConnectionSinks> Open(LanePool* pool) override {
      if (pool != nullptr) pool->NewLane()->Post([g = gate] { g.wait(); });
      return f.Open(pool);
    }
  } gated(factory, gate);

  Listener listener(ListenerOptions{.factory = &gated, .threads = 1, .writers = 1});
  ASSERT_TRUE(listener.AddRouter(std::vector<uint8_t>{127, 0, 0, 2}));
  ASSERT_TRUE(listener.Listen("127.0.0.1:0"));
  std::thread serve([&] { (void)listener.Serve(); });

  const wire::build::Peer p{.addr = IPAddr::MustParse("192.0.2.1"), .as = 65001};
  std::vector<uint8_t> stream = testing::Up(p);
  wire::build::Append(stream, testing::Announcements(p, 0, kN));
  // Read before the first byte is sent: the connection may take all it can
  // before this thread runs again.
  metrics::CounterCell& adds = metrics::Vizo().bmp_messages_total.With({"held", "add"});
  const uint64_t before = adds.Get();
  auto taken = [&] { return adds.Get() - before; };
  int fd = Dial("127.0.0.2", listener.BoundAddr());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, stream));
  // Paused: the writer's cap, the batch being filled and one message at most.
  ASSERT_TRUE(Eventually([&] { return taken() >= kCap * kBatch; })) << taken();
  std::this_thread::sleep_for(200ms);
  const uint64_t paused_at = taken();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(taken(), paused_at);
  EXPECT_LE(paused_at, (kCap + 1) * kBatch + 40);
  auto size = [&] {
    auto t = store->FindTable(rib::Key{"held", RibKind::kAdjInPre, 4});
    return t ? t->Size() : -1;
  };
  EXPECT_LE(size(), 0);  // nothing applied while the writers are held

  release.set_value();
  EXPECT_TRUE(Eventually([&] { return size() == kN; })) << size() << " of " << kN;
  EXPECT_EQ(taken(), static_cast<uint64_t>(kN));
  auto t = store->FindTable(rib::Key{"held", RibKind::kAdjInPre, 4});
  ASSERT_TRUE(t);
  for (int i = 0; i < kN; i += 97) EXPECT_TRUE(t->Get(testing::V4(i)).has_value()) << i;
  EXPECT_TRUE(factory.SessionUp("held"));

  close(fd);
  listener.Close();
  serve.join();
}

}  // namespace
}  // namespace vizo::bmp
