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
using bmp::testing::StreamBMP;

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
  const int a = StreamBMP("127.0.0.2", d.BmpPort(), tools::DemoStream());
  const int b = StreamBMP("127.0.0.3", d.BmpPort(), tools::DemoStream2());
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
