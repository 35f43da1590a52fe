// The listener over loopback: who gets in, one connection per router, the
// factory calls end to end, flushing at connection end and at destruction,
// and Serve/Close. Routers are told apart by source address (127.0.0.x).
#include "ingest/bmp/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ingest/bmp/wire/builder.h"
#include "recorder.h"

namespace vizo::bmp {
namespace {

using namespace wire;
using namespace wire::build;
using testing::Recorder;

IPAddr A(const char* s) {
  return IPAddr::MustParse(s);
}

const Peer kP1{.addr = A("192.0.2.1"), .as = 65001, .ts_sec = 1700000000};

Bytes Stream() {
  Bytes s = Initiation("edge1", "lab");
  Append(s,
         PeerUp(kP1, A("192.0.2.254"), 179, 40000, OpenMsg({.as = 65000}), OpenMsg({.as = 65001})));
  Append(s, RouteMonitoring(kP1, Update({}, {Origin(0), NextHop(A("192.0.2.1"))},
                                        {{IPPrefix::MustParse("10.0.0.0/8")}})));
  Append(s, RouteMonitoring(kP1, EndOfRIB4()));
  return s;
}

// A TCP client bound to `src`, connected to the listener.
class Client {
 public:
  Client(const std::string& bound, const char* src) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, src, &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in d{};
    d.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &d.sin_addr);
    d.sin_port = htons(static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1))));
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&d), sizeof d), 0);
  }
  ~Client() { Close(); }
  void Send(const Bytes& b) {
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Whether the server closes within the limit (end of stream or reset).
  bool ClosedByServer(int limit_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
};

class ListenerTest : public ::testing::Test {
 protected:
  void Start(std::initializer_list<std::vector<uint8_t>> routers) {
    listener_ = std::make_unique<Listener>(ListenerOptions{.factory = &rec_});
    for (const auto& r : routers) ASSERT_TRUE(listener_->AddRouter(r));
    ASSERT_TRUE(listener_->Listen("127.0.0.1:0"));
    serve_ = std::thread([this] { served_ = listener_->Serve(); });
  }
  void Stop() {
    if (!listener_) return;
    listener_->Close();
    serve_.join();
    EXPECT_FALSE(served_);
    EXPECT_TRUE(served_.error().Is(ErrListenerClosed));
    listener_.reset();
  }
  void TearDown() override { Stop(); }
  std::string Bound() { return listener_->BoundAddr(); }

  Recorder rec_;
  std::unique_ptr<Listener> listener_;
  std::thread serve_;
  Status served_;
};

TEST_F(ListenerTest, RegisteredRouterEndToEnd) {
  Start({{127, 0, 0, 1}, {127, 0, 0, 9}});
  auto before = listener_->Routers();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].ready4.error().Text(), "no neighbor present");
  {
    Client c(Bound(), "127.0.0.1");
    c.Send(Stream());
    ASSERT_TRUE(rec_.WaitFor(5));
    auto rs = listener_->Routers();
    EXPECT_EQ(rs[0].addr, (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(rs[0].sys_name, "edge1");
    // The End-of-RIB is the last message; poll (bounded) until it is seen.
    for (int i = 0; i < 500 && !listener_->Routers()[0].ready4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(listener_->Routers()[0].ready4);
    EXPECT_EQ(listener_->Routers()[0].ready6.error().Text(), "end of rib not yet received");
    EXPECT_EQ(listener_->Routers()[1].sys_name, "");
  }
  // Connection end: every peer flushed, IPv4 sink then IPv6 sink.
  ASSERT_TRUE(rec_.WaitFor(9));
  auto t = rec_.Trace();
  EXPECT_EQ(std::vector<std::string>(t.begin() + 4, t.end()),
            (std::vector<std::string>{"add s0 10.0.0.0/8", "flush s0", "unregister s0", "flush s1",
                                      "unregister s1"}));
  EXPECT_EQ(rec_.Sessions()[0].router_addr, (std::vector<uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(listener_->Routers()[0].sys_name, "edge1");  // kept after the connection
  EXPECT_EQ(listener_->Routers()[0].ready4.error().Text(), "no neighbor present");
}

TEST_F(ListenerTest, StrangersAndSecondConnectionsAreClosed) {
  Start({{127, 0, 0, 1}, {127, 0, 0, 3}});
  Client stranger(Bound(), "127.0.0.2");
  stranger.Send(Stream());
  EXPECT_TRUE(stranger.ClosedByServer());

  Client first(Bound(), "127.0.0.1");
  first.Send(Initiation("first", ""));
  for (int i = 0; i < 500 && listener_->Routers()[0].sys_name.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Client second(Bound(), "127.0.0.1");
  EXPECT_TRUE(second.ClosedByServer());

  // Garbage from one router ends its connection and nobody else's.
  Client garbage(Bound(), "127.0.0.3");
  garbage.Send(Bytes{9, 9, 9, 9, 9, 9});
  EXPECT_TRUE(garbage.ClosedByServer());

  // A router stalled in the middle of a message that claims the maximum
  // length holds its own connection only.
  Client stalled(Bound(), "127.0.0.3");
  stalled.Send(Bytes{3, 0x01, 0, 0, 0, kRouteMonitoring, 0, 0, 0, 0});

  first.Send(Stream());
  ASSERT_TRUE(rec_.WaitFor(5));
  EXPECT_EQ(rec_.Sessions().size(), 2u);  // only the first connection's peer
  EXPECT_FALSE(first.ClosedByServer(50));
}

TEST_F(ListenerTest, DestructionFlushesLiveConnections) {
  Start({{127, 0, 0, 1}});
  Client c(Bound(), "127.0.0.1");
  c.Send(Stream());
  ASSERT_TRUE(rec_.WaitFor(5));
  Stop();  // the client is still connected
  EXPECT_EQ(rec_.Live(), 0);
  EXPECT_EQ(rec_.Trace().back(), "unregister s1");
}

TEST(Listener, RegistrationAndListenErrors) {
  Recorder rec;
  Listener l(ListenerOptions{.factory = &rec});
  ASSERT_TRUE(l.AddRouter(std::vector<uint8_t>{127, 0, 0, 1}));
  std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  auto dup = l.AddRouter(mapped);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "router 127.0.0.1 already configured,");

  EXPECT_FALSE(l.Serve());  // not listening yet
  EXPECT_EQ(l.BoundAddr(), "");
  EXPECT_EQ(l.Listen("no-port").error().Text(), "address no-port: missing port in address");
  ASSERT_TRUE(l.Listen("127.0.0.1:0"));
  Listener other(ListenerOptions{.factory = &rec});
  auto busy = other.Listen(l.BoundAddr());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "listen tcp " + l.BoundAddr() + ": bind: address already in use");

  // Close before Serve: Serve returns at once.
  l.Close();
  auto s = l.Serve();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrListenerClosed));
}

}  // namespace
}  // namespace vizo::bmp
