// A router that dies without closing its connection, in two network
// namespaces this test makes (collector and router, joined by a veth pair on
// 198.18.0.0/30, the benchmarking range): the router's link goes down, so
// nothing it sends or answers arrives, and the collector's keep-alive must
// end the session and take the router's next connection. Needs root and
// iproute2; skipped otherwise.
//
// Built twice: with the listener's default timings (55 s idle, 3 probes 10 s
// apart; labelled slow, about 88 s), which must free the slot and take the
// next connection within 90 s of the router's death, and with 1 s × 3
// probes for a quick run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "ingest/bmp/listener.h"
#include "ingest/bmp/wire/builder.h"
#include "recorder.h"

namespace vizo::bmp {
namespace {

using namespace wire;
using namespace wire::build;
using Clock = std::chrono::steady_clock;

bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Two namespaces joined by a veth pair; removed with the object.
class NetnsPair {
 public:
  NetnsPair() {
    const std::string id = std::to_string(getpid());
    collector_ = "vizo-ka-c" + id;
    router_ = "vizo-ka-r" + id;
    ok_ = sh("ip netns add " + collector_) && sh("ip netns add " + router_) &&
          sh("ip link add vkc" + id + " netns " + collector_ + " type veth peer name vkr" + id +
             " netns " + router_) &&
          sh(in(collector_, "ip addr add 198.18.0.1/30 dev vkc" + id)) &&
          sh(in(router_, "ip addr add 198.18.0.2/30 dev vkr" + id)) &&
          sh(in(collector_, "ip link set vkc" + id + " up")) &&
          sh(in(router_, "ip link set vkr" + id + " up")) &&
          sh(in(collector_, "ip link set lo up"));
    router_link_ = "vkr" + id;
  }
  ~NetnsPair() {
    sh("ip netns del " + collector_);
    sh("ip netns del " + router_);
  }
  bool ok() const { return ok_; }
  const std::string& collector() const { return collector_; }
  const std::string& router() const { return router_; }
  bool RouterLink(bool up) {
    return sh(in(router_, "ip link set " + router_link_ + (up ? " up" : " down")));
  }

 private:
  static std::string in(const std::string& ns, const std::string& cmd) {
    return "ip netns exec " + ns + " " + cmd;
  }
  std::string collector_, router_, router_link_;
  bool ok_ = false;
};

// Runs `fn` on a thread that has entered network namespace `ns`: sockets it
// creates belong there for good, whichever thread uses them later.
bool runIn(const std::string& ns, const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

// The router's side: a connection from 198.18.0.2 to the collector.
int connectRouter(const std::string& ns, uint16_t port) {
  int fd = -1;
  runIn(ns, [&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(port);
    ::inet_pton(AF_INET, "198.18.0.1", &d.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof d) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

bool sendAll(int fd, const Bytes& b) {
  return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

Bytes stream(const std::string& sys_name) {
  const Peer p{.addr = IPAddr::MustParse("192.0.2.1"), .as = 65001, .ts_sec = 1700000000};
  Bytes s = Initiation(sys_name, "lab");
  Append(s, PeerUp(p, IPAddr::MustParse("192.0.2.254"), 179, 40000, OpenMsg({.as = 65000}),
                   OpenMsg({.as = 65001})));
  return s;
}

// Whether `pred` holds within `limit`, polled every 50 ms.
bool within(Clock::duration limit, const std::function<bool()>& pred) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

#ifdef VIZO_KEEPALIVE_DEFAULTS
#define KEEPALIVE_SUITE KeepaliveDefaultTimings
#else
#define KEEPALIVE_SUITE Keepalive
#endif

TEST(KEEPALIVE_SUITE, DeadRouterIsDroppedAndItsNextConnectionAccepted) {
  if (geteuid() != 0 || !sh("command -v ip")) GTEST_SKIP() << "needs root and iproute2";
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << "cannot make network namespaces here";

  testing::Recorder rec;
  ListenerOptions opts{.factory = &rec};
#ifndef VIZO_KEEPALIVE_DEFAULTS
  opts.keepalive = Duration::Seconds(1);
  opts.keepalive_interval = Duration::Seconds(1);
  opts.keepalive_count = 3;
#endif
  const auto deadline = std::chrono::nanoseconds(opts.keepalive.ns +
                                                 opts.keepalive_interval.ns * opts.keepalive_count);
#ifdef VIZO_KEEPALIVE_DEFAULTS
  const Clock::duration back_within = std::chrono::seconds(90);
#else
  // A little slack over the probes' schedule for the timer's granularity.
  const Clock::duration back_within = deadline + std::chrono::seconds(5);
#endif
  Listener listener(opts);
  ASSERT_TRUE(listener.AddRouter(std::vector<uint8_t>{198, 18, 0, 2}));
  Status listened;
  ASSERT_TRUE(runIn(net.collector(), [&] { listened = listener.Listen("198.18.0.1:0"); }));
  ASSERT_TRUE(listened) << listened.error().Text();
  const std::string bound = listener.BoundAddr();
  const auto port = static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
  Status served;
  std::thread serve([&] { served = listener.Serve(); });

  int first = connectRouter(net.router(), port);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(sendAll(first, stream("before")));
  ASSERT_TRUE(
      within(std::chrono::seconds(5), [&] { return listener.Routers()[0].sys_name == "before"; }));

  // The router vanishes: its socket stays open, so it never sends a FIN or
  // a reset, and nothing reaches it any more.
  ASSERT_TRUE(net.RouterLink(false));
  const auto died = Clock::now();
  const auto unregistered = [&] {
    for (const auto& t : rec.Trace()) {
      if (t == "unregister s1") return true;
    }
    return false;
  };
  EXPECT_TRUE(within(back_within - (Clock::now() - died), unregistered));
  const double dropped_after = std::chrono::duration<double>(Clock::now() - died).count();
  std::printf("session ended %.1f s after the router died\n", dropped_after);
  EXPECT_GE(dropped_after, 0.5 * std::chrono::duration<double>(deadline).count());

  // It comes back: its new connection is taken and read.
  ASSERT_TRUE(net.RouterLink(true));
  int second = connectRouter(net.router(), port);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(sendAll(second, stream("after")));
  EXPECT_TRUE(within(back_within - (Clock::now() - died),
                     [&] { return listener.Routers()[0].sys_name == "after"; }));
  const double back_after = std::chrono::duration<double>(Clock::now() - died).count();
  std::printf("new connection accepted %.1f s after the router died\n", back_after);
  EXPECT_LE(back_after, std::chrono::duration<double>(back_within).count());

  ::close(first);
  ::close(second);
  listener.Close();
  serve.join();
}

}  // namespace
}  // namespace vizo::bmp
