// Integration with real router software: the prefix counts of the peer list
// (/v1/vantages/{v}/peers) against what gobgpd itself holds of each
// neighbour and in its Loc-RIB, through a live start, a withdrawal and a
// neighbour going down. Skipped when gobgpd is not installed.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>

#include "daemon_proc.h"
#include "gobgp_lab.h"

namespace vizo::bmp {
namespace {

namespace json = boost::json;
using testing::DaemonProc;
using testing::GoBGPLab;
using testing::HttpGet;

// The number of prefixes in one of gobgp's JSON views of a RIB
// ({"prefix": [path, ...]}); -1 when the CLI fails.
int64_t RouterCount(GoBGPLab& lab, const std::string& args) {
  std::string out;
  if (!lab.Cli("r", args, &out)) return -1;
  return static_cast<int64_t>(json::parse(out.empty() ? "{}" : out).as_object().size());
}

TEST(GoBGPIntegration, PeerCountsFollowTheRouter) {
  GoBGPLab lab;
  if (!lab.Available()) GTEST_SKIP() << "gobgpd/gobgp not installed";
  const std::string v = "lab-r1";
  DaemonProc daemon(lab.Dir(), v, "127.0.0.1");
  ASSERT_TRUE(daemon.Start()) << "see " << daemon.LogPath();
  const int api = daemon.ApiPort();
  ASSERT_TRUE(lab.StartNeighbours()) << "see " << lab.Dir();
  const std::pair<const char*, std::string> routes[] = {
      {"n1", "-a ipv4 198.51.100.0/24 nexthop 192.0.2.2 aspath 64512"},
      {"n1", "-a ipv4 203.0.113.0/24 nexthop 192.0.2.2 aspath 64512"},
      // Rejected by the router's import policy: counted before it.
      {"n1", "-a ipv4 192.0.2.0/26 nexthop 192.0.2.2 aspath 64520 community 64999:666"},
      {"n1", "-a ipv6 2001:db8:1::/48 nexthop 2001:db8::2 aspath 64512"},
      {"n2", "-a ipv4 198.51.100.0/24 nexthop 192.0.2.3 aspath 64600"},
      // Two ADD-PATH paths of one prefix count as one prefix.
      {"n2", "-a ipv4 203.0.113.128/25 identifier 1 nexthop 192.0.2.3 aspath 64601"},
      {"n2", "-a ipv4 203.0.113.128/25 identifier 2 nexthop 192.0.2.4 aspath 64602"},
      {"n2", "-a ipv6 2001:db8:5::/48 nexthop 2001:db8::3 aspath 64621"},
  };
  for (const auto& [node, args] : routes) {
    ASSERT_TRUE(lab.Cli(node, "global rib add " + args)) << args;
  }
  ASSERT_TRUE(lab.StartRouter(daemon.BmpPort())) << "see " << lab.Dir();
  ASSERT_TRUE(
      GoBGPLab::Eventually([&] { return lab.Established("n1") && lab.Established("n2"); }, 30));

  // Every record of the answer against the router: a neighbour's count is
  // its adj-RIB-in as received, the Loc-RIB instance's the router's RIB.
  std::string why;
  auto counts_match = [&] {
    auto r = HttpGet(api, "/v1/vantages/" + v + "/peers");
    if (r.status != 200) {
      why = "peers answered " + std::to_string(r.status);
      return false;
    }
    std::map<std::string, int64_t> got, want;
    const json::value doc = json::parse(r.body);
    for (const auto& pv : doc.as_array()) {
      const auto& p = pv.as_object();
      const std::string peer(p.at("peer").as_string());
      const std::string afi = p.at("afi").to_number<int>() == 4 ? "ipv4" : "ipv6";
      const std::string key = peer + " " + afi;
      got[key] = p.at("pfx_rcvd").to_number<int64_t>();
      if (peer == lab.N1() || peer == lab.N2()) {
        // A disabled neighbour has no adj-RIB-in to show: the CLI fails.
        want[key] = std::max<int64_t>(
            0, RouterCount(lab, "neighbor " + peer + " adj-in -a " + afi + " -j"));
      } else {
        want[key] = RouterCount(lab, "global rib -a " + afi + " -j");
      }
    }
    why.clear();
    for (const auto& [key, n] : want) {
      if (got[key] != n) {
        why += key + ": want " + std::to_string(n) + " got " + std::to_string(got[key]) + "\n";
      }
    }
    // Both neighbours and the Loc-RIB instance, in both families.
    if (got.size() != 6) why += "records: " + std::to_string(got.size()) + "\n";
    return why.empty();
  };
  ASSERT_TRUE(GoBGPLab::Eventually(counts_match, 30)) << why << "see " << lab.Dir();

  ASSERT_TRUE(lab.Cli("n1", "global rib del -a ipv4 203.0.113.0/24"));
  ASSERT_TRUE(GoBGPLab::Eventually(counts_match, 15)) << why;

  ASSERT_TRUE(lab.Cli("r", "neighbor " + lab.N2() + " disable"));
  ASSERT_TRUE(GoBGPLab::Eventually(counts_match, 15)) << why;
  EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace
}  // namespace vizo::bmp
