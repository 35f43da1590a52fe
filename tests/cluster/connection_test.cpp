// The connection's credentials: a token taken from the variable
// credentials_env names gets in, a wrong or missing one does not, and the
// value never reaches a log line; a server that is down at start is
// connected to once it comes up.
#include "cluster/connection.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "nats_server.h"

namespace vizo::cluster {
namespace {

using testing::NatsServer;
using testing::WaitFor;

constexpr const char* kToken = "t0ken-s3cret";

TEST(Connection, TokenFromTheEnvironmentAndNeverLogged) {
  NatsServer server({"--auth", kToken});
  ASSERT_TRUE(server.Start());
  setenv("VIZO_TEST_NATS_RIGHT", kToken, 1);
  setenv("VIZO_TEST_NATS_WRONG", "wr0ng-s3cret", 1);
  struct Case {
    std::string name, env;
    bool connects;
  };
  for (const Case& c :
       {Case{"right token", "VIZO_TEST_NATS_RIGHT", true},
        Case{"wrong token", "VIZO_TEST_NATS_WRONG", false}, Case{"no credentials", "", false}}) {
    auto sink = std::make_shared<MemoryLogSink>();
    config::ClusterConfig cfg;
    cfg.Servers = {server.URL()};
    cfg.Name = "col1";
    cfg.CredentialsEnv = c.env;
    auto conn = Connection::Open(cfg, Logger(sink, Level::kDebug, LogFormat::kJSON));
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().Text();
    if (c.connects) {
      EXPECT_TRUE(WaitFor([&] { return (*conn)->Connected(); })) << c.name;
    } else {
      // Refused and retried: never up, and the daemon says why it waits.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE((*conn)->Connected()) << c.name;
    }
    conn->reset();
    EXPECT_FALSE(sink->Text().empty()) << c.name;
    EXPECT_EQ(sink->Text().find("s3cret"), std::string::npos) << c.name << ": " << sink->Text();
  }
}

TEST(Connection, AServerDownAtStartIsConnectedToWhenItComesUp) {
  NatsServer server;
  config::ClusterConfig cfg;
  cfg.Servers = {server.URL()};
  cfg.Name = "col1";
  auto sink = std::make_shared<MemoryLogSink>();
  std::atomic<int> ups{0};  // before the connection, whose listener counts into it
  auto conn = Connection::Open(cfg, Logger(sink, Level::kInfo, LogFormat::kJSON));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_FALSE((*conn)->Connected());
  (*conn)->OnConnected([&ups] { ups++; });
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(WaitFor([&] { return (*conn)->Connected(); }));
  EXPECT_TRUE(WaitFor([&] { return ups == 1; }));
  EXPECT_NE(sink->Text().find("nats not reachable yet; retrying"), std::string::npos);
  EXPECT_NE(sink->Text().find("nats connected"), std::string::npos);
}

}  // namespace
}  // namespace vizo::cluster
