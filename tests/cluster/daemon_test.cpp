// The daemon with a cluster section against a real nats-server: a router's
// changes reach the stream, a history question reaching back before the
// journal's oldest event is answered from it, the metrics say so, and the
// daemon stops cleanly.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "../bmp/daemon_proc.h"
#include "../bmp/streams.h"
#include "nats_server.h"

namespace vizo::cluster {
namespace {

using bmp::testing::DaemonProc;
using bmp::testing::HttpGet;
using bmp::testing::StreamBMP;
using testing::NatsServer;
using testing::StreamMessages;
using testing::WaitFor;

TEST(ClusterDaemon, ExportsAndAnswersHistoryFromTheStream) {
  NatsServer nats;
  ASSERT_TRUE(nats.Start());
  auto dir = std::filesystem::temp_directory_path() / ("vizo-cluster-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  DaemonProc d(dir, "edge1.ams", "127.0.0.2");
  // A journal of 30 events: the first of the 40 below end up only in the
  // stream.
  d.ExtraConfig("history:\n  max_events: 30\ncluster:\n  servers: [" + nats.URL() +
                "]\n  name: col1\n  stream: E2E\n");
  ASSERT_TRUE(d.Start()) << "see " << d.LogPath();

  using namespace bmp::wire::build;
  Peer peer{.addr = IPAddr::MustParse("192.0.2.1"), .as = 65001, .bgp_id = 1};
  Bytes stream = Initiation("edge1", "test router");
  Append(stream, bmp::testing::Up(peer));
  Append(stream, bmp::testing::Announcements(peer, 0, 20));
  const int fd = StreamBMP("127.0.0.2", d.BmpPort(), stream);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitFor([&] { return StreamMessages(nats.URL(), "E2E") >= 20; }))
      << StreamMessages(nats.URL(), "E2E") << "; see " << d.LogPath();
  Bytes more = bmp::testing::Announcements(peer, 20, 20);
  ASSERT_EQ(send(fd, more.data(), more.size(), MSG_NOSIGNAL), static_cast<ssize_t>(more.size()));
  ASSERT_TRUE(WaitFor([&] { return StreamMessages(nats.URL(), "E2E") >= 40; }))
      << StreamMessages(nats.URL(), "E2E") << "; see " << d.LogPath();

  const std::string q = "/v1/vantages/edge1.ams/history?rib=adj-in-pre&prefix=10.0.0.0/24";
  auto journal_only = HttpGet(d.ApiPort(), q);
  ASSERT_EQ(journal_only.status, 200) << journal_only.body;
  EXPECT_TRUE(boost::json::parse(journal_only.body).at("events").as_array().empty());
  auto older = HttpGet(d.ApiPort(), q + "&since=2000-01-01T00:00:00Z");
  ASSERT_EQ(older.status, 200) << older.body;
  const auto events = boost::json::parse(older.body).at("events").as_array();
  ASSERT_EQ(events.size(), 1u) << older.body;
  EXPECT_EQ(events[0].at("seq").as_int64(), 1);
  EXPECT_EQ(events[0].at("kind").as_string(), "announce");

  auto metrics = HttpGet(d.ApiPort(), "/metrics");
  EXPECT_NE(metrics.body.find("vizo_cluster_connected 1\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("vizo_export_events_acknowledged_total 40\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("vizo_export_events_dropped_total"), std::string::npos);

  close(fd);
  EXPECT_EQ(d.Stop(), 0);
  EXPECT_EQ(d.Count(R"("msg":"nats connected")"), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vizo::cluster
