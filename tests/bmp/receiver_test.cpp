// The receiver over real loopback sockets: its start-up errors, a clean stop,
// and the bundled demo stream from a configured router through listener,
// sinks and watcher into the store.
#include "ingest/bmp/receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "demo_stream.h"
#include "metrics/metrics.h"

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
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

struct Running {
  std::unique_ptr<rib::Store> store = rib::NewStore();
  std::shared_ptr<MemoryLogSink> logs = std::make_shared<MemoryLogSink>();
  std::unique_ptr<Receiver> r;
  std::stop_source stop;
  std::thread th;
  Status result;

  Running(Sources sources, WatchTiming timing, const std::string& listen = "127.0.0.1:0") {
    for (const auto& [a, v] : sources) store->Register(v, "bmp");
    r = NewReceiver(listen, std::move(sources), store.get(),
                    Logger(logs, Level::kInfo, LogFormat::kJSON), timing);
    th = std::thread([this] { result = r->Run(stop.get_token()); });
  }
  ~Running() { Stop(); }
  void Stop() {
    stop.request_stop();
    if (th.joinable()) th.join();
  }
  size_t Count(const std::string& needle) {
    size_t n = 0;
    for (const auto& l : logs->Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
};

TEST(Receiver, StartUpErrors) {
  struct Case {
    const char* name;
    Sources sources;
    std::string listen;  // "$BUSY" = an address another socket holds
    std::string want_prefix;
    std::string want_cause;
  };
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof a;
  getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string busy_addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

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

// The committed demo stream is what the generator writes today.
TEST(Receiver, DemoStreamFileIsCurrent) {
  std::ifstream in(VIZO_SOURCE_DIR "/examples/demo.bmp", std::ios::binary);
  ASSERT_TRUE(in) << "examples/demo.bmp missing; run vizo-demo-stream examples/demo.bmp";
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  EXPECT_TRUE(file == tools::DemoStream())
      << "examples/demo.bmp is stale; run vizo-demo-stream examples/demo.bmp";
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

}  // namespace
}  // namespace vizo::bmp
