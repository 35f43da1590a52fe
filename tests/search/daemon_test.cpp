// The daemon binary with the two demo routers streaming BMP on loopback,
// asked the outage questions over real HTTP as the README shows them.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "../bmp/daemon_proc.h"
#include "demo_stream.h"

namespace vizo::search {
namespace {

using bmp::testing::DaemonProc;
using bmp::testing::HttpGet;

// A BMP connection from `source` (a 127/8 address) carrying `bytes`; the
// connection stays open so that the router stays up.
int Stream(const std::string& source, int port, const std::vector<uint8_t>& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  return fd;
}

boost::json::value Json(const bmp::testing::HttpReply& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  return ec ? boost::json::value() : v;
}

TEST(SearchDaemon, DemoQuestionsOverHTTP) {
  auto dir = std::filesystem::temp_directory_path() / ("vizo-search-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  DaemonProc d(dir, "edge1.demo.example", "127.0.0.2", {{"edge2.demo.example", "127.0.0.3"}});
  ASSERT_TRUE(d.Start());
  const int a = Stream("127.0.0.2", d.BmpPort(), tools::DemoStream());
  const int b = Stream("127.0.0.3", d.BmpPort(), tools::DemoStream2());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Loaded once each router's whole Loc-RIB compares equal to itself.
  auto loaded_as = [&](const std::string& v, int prefixes) {
    auto r = Json(HttpGet(d.ApiPort(), "/v1/diff?a=" + v + "&b=" + v + "&count=true"));
    return r.is_object() && r.at("counts").at("same").as_int64() == prefixes;
  };
  bool loaded = false;
  for (int i = 0; i < 100 && !loaded; i++) {
    loaded = loaded_as("edge1.demo.example", tools::DemoStreamCounts().loc4) &&
             loaded_as("edge2.demo.example", tools::DemoStream2Counts().loc4);
    if (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(loaded);

  // Blackholed addresses: only demo-r2 has them, in both families.
  auto r = HttpGet(d.ApiPort(), "/v1/search?community=BLACKHOLE");
  ASSERT_EQ(r.status, 200) << r.body;
  auto hits = Json(r).at("results").as_array();
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& h : hits) EXPECT_EQ(h.at("vantage").as_string(), "edge2.demo.example");
  EXPECT_EQ(hits[2].at("afi").as_int64(), 6);

  // Who originates through 3356, page by page.
  r = HttpGet(d.ApiPort(), "/v1/search?aspath=%5E64501+3356&vantage=edge1.demo.example&limit=2");
  ASSERT_EQ(r.status, 200);
  auto page = Json(r);
  EXPECT_EQ(page.at("results").as_array().size(), 2u);
  ASSERT_TRUE(page.at("more").as_bool());
  r = HttpGet(d.ApiPort(),
              "/v1/search?aspath=%5E64501+3356&vantage=edge1.demo.example&limit=2&cursor=" +
                  std::string(page.at("next").as_string()));
  EXPECT_EQ(r.status, 200);

  // The two routers differ in every kind of way; the import policy of
  // demo-r1 dropped routes.
  r = HttpGet(d.ApiPort(), "/v1/diff?a=edge1.demo.example&b=edge2.demo.example&count=true");
  ASSERT_EQ(r.status, 200);
  auto counts = Json(r).at("counts");
  EXPECT_GT(counts.at("changed").as_int64(), 0);
  EXPECT_GT(counts.at("only_a").as_int64(), 0);
  EXPECT_GT(counts.at("only_b").as_int64(), 0);
  r = HttpGet(
      d.ApiPort(),
      "/v1/diff?a=edge1.demo.example&b=edge1.demo.example&rib_a=adj-in-pre&rib_b=adj-in-post"
      "&mode=paths");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(Json(r).at("results").as_array().empty());

  r = HttpGet(d.ApiPort(), "/v1/vantages/edge1.demo.example/covering?prefix=198.18.8.1/32");
  ASSERT_EQ(r.status, 200);
  auto rows = Json(r).at("rows").as_array();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows.back().at("prefix").as_string(), "198.18.0.0/15");

  r = HttpGet(d.ApiPort(), "/v1/search?vantage=nope&origin=1");
  EXPECT_EQ(r.status, 404);
  close(a);
  close(b);
  EXPECT_EQ(d.Stop(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vizo::search
