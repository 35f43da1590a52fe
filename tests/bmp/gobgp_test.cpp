// Integration with real router software: gobgpd streams BMP (pre-policy,
// post-policy, Loc-RIB) of its two neighbours to the orvalis-vizo binary, and
// each of the six tables, read through the HTTP API, must equal what the
// router itself reports (gobgp CLI), through a live start, a withdrawal, a
// neighbour going down, a BMP reconnect with its resync sweep and neighbours
// coming back; /ready, the peer list, the tables' flags, the log records and
// the metrics follow, and the journal records the withdrawal and the
// neighbour going down, which the change stream also brings. Skipped when
// gobgpd is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "api/http_client.h"
#include "base/time.h"
#include "daemon_proc.h"
#include "gobgp_lab.h"
#include "ingest/bmp/write/attr_text.h"

namespace vizo::bmp {
namespace {

namespace json = boost::json;
using testing::DaemonProc;
using testing::GoBGPLab;
using testing::HttpGet;

// One path as "nh|as path|communities|large communities|med|local-pref|origin",
// the texts in the daemon's own forms.
using Key = std::pair<std::string, std::string>;  // prefix, peer ("" for Loc-RIB)
using View = std::map<Key, std::multiset<std::string>>;

std::string Canon(const std::string& nh, const std::string& as_path, const std::string& comms,
                  const std::string& lcs, uint64_t med, uint64_t lp, const std::string& origin) {
  return nh + "|" + as_path + "|" + comms + "|" + lcs + "|" + std::to_string(med) + "|" +
         std::to_string(lp) + "|" + origin;
}

constexpr uint32_t kDrop = 64999u << 16 | 666, kPref = 64999u << 16 | 200;

// gobgp's JSON view of a RIB: {"prefix": [path, ...]}. With `import_policy`,
// the router's import policy is applied (reject 64999:666, local-pref 200 on
// 64999:200): gobgp's CLI shows adj-RIB-in only as received, while BMP
// post-policy carries what the policy made of it.
View FromGoBGP(const std::string& text, const std::string& peer, bool best_only,
               bool import_policy = false) {
  View v;
  json::value doc = json::parse(text.empty() ? "{}" : text);
  for (const auto& [prefix, paths] : doc.as_object()) {
    for (const auto& pv : paths.as_array()) {
      const auto& p = pv.as_object();
      if (best_only && !(p.contains("best") && p.at("best").as_bool())) continue;
      std::string nh, comms, lcs, origin = "i";
      std::vector<WireASSegment> segs;
      uint64_t med = 0, lp = 0;
      bool drop = false, pref = false;
      for (const auto& av : p.at("attrs").as_array()) {
        const auto& a = av.as_object();
        switch (a.at("type").to_number<int>()) {
          case 1: {
            const int o = a.at("value").to_number<int>();
            origin = o == 0 ? "i" : o == 1 ? "e" : "?";
            break;
          }
          case 2:
            for (const auto& s : a.at("as_paths").as_array()) {
              WireASSegment seg;
              seg.type = static_cast<uint8_t>(s.at("segment_type").to_number<int>());
              for (const auto& n : s.at("asns").as_array())
                seg.asns.push_back(n.to_number<uint32_t>());
              segs.push_back(seg);
            }
            break;
          case 3:
          case 14:
            nh = std::string(a.at("nexthop").as_string());
            break;
          case 4:
            med = a.at("metric").to_number<uint64_t>();
            break;
          case 5:
            lp = a.at("value").to_number<uint64_t>();
            break;
          case 8: {
            std::vector<uint32_t> c;
            for (const auto& n : a.at("communities").as_array())
              c.push_back(n.to_number<uint32_t>());
            comms = RenderCommunities(c);
            drop = std::find(c.begin(), c.end(), kDrop) != c.end();
            pref = std::find(c.begin(), c.end(), kPref) != c.end();
            break;
          }
          case 32: {
            std::vector<std::array<uint32_t, 3>> l;
            for (const auto& x : a.at("value").as_array()) {
              l.push_back({x.at("ASN").to_number<uint32_t>(),
                           x.at("LocalData1").to_number<uint32_t>(),
                           x.at("LocalData2").to_number<uint32_t>()});
            }
            lcs = RenderLargeCommunities(l);
            break;
          }
          default:
            break;
        }
      }
      if (import_policy && drop) continue;
      if (import_policy && pref) lp = 200;
      v[{std::string(prefix), peer}].insert(
          Canon(nh, RenderASPath(segs), comms, lcs, med, lp, origin));
    }
  }
  return v;
}

// Equal where BMP can carry it: gobgpd sends post-policy, Loc-RIB and table
// dumps without ADD-PATH identifiers, so where the router holds several
// paths of one peer for a prefix, the daemon holds one of them.
std::string Diff(const View& want, const View& got) {
  std::string d;
  for (const auto& [k, paths] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      d += "missing " + k.first + " from " + k.second + "\n";
      continue;
    }
    if (paths.size() == 1 ? it->second != paths : it->second.empty()) {
      d += "differs " + k.first + " from " + k.second + ": want " + *paths.begin() + " got " +
           (it->second.empty() ? "" : *it->second.begin()) + "\n";
    }
    for (const auto& p : it->second) {
      if (!paths.contains(p)) d += "unknown path " + k.first + ": " + p + "\n";
    }
  }
  for (const auto& [k, paths] : got) {
    if (!want.contains(k)) d += "extra " + k.first + " from " + k.second + "\n";
  }
  return d;
}

// One table through the API, page by page: /v1/vantages/{v}/routes.
// Returns false when a request fails.
bool FromAPI(int port, const std::string& vantage, const std::string& rib, int afi, View* v) {
  const std::string root = afi == 4 ? "0.0.0.0/0" : "::/0";
  std::string cursor;
  for (int page = 0; page < 100; ++page) {
    auto r = HttpGet(port, "/v1/vantages/" + vantage + "/routes?prefix=" + root + "&rib=" + rib +
                               "&afi=" + std::to_string(afi) + "&limit=1000" +
                               (cursor.empty() ? "" : "&cursor=" + cursor));
    if (r.status != 200) return false;
    const auto doc = json::parse(r.body).as_object();
    for (const auto& row : doc.at("rows").as_array()) {
      const std::string prefix(row.at("prefix").as_string());
      for (const auto& pv : row.at("paths").as_array()) {
        const auto& p = pv.as_object();
        const std::string peer = rib == "loc-rib" ? "" : std::string(p.at("peer").as_string());
        (*v)[{prefix, peer}].insert(Canon(
            std::string(p.at("next_hop").as_string()), std::string(p.at("as_path").as_string()),
            std::string(p.at("communities").as_string()),
            std::string(p.at("large_communities").as_string()), p.at("med").to_number<uint64_t>(),
            p.at("local_pref").to_number<uint64_t>(), std::string(p.at("origin").as_string())));
      }
    }
    if (!doc.at("more").as_bool()) return true;
    cursor = std::string(doc.at("next").as_string());
  }
  return false;
}

// The rib lines of /v1/vantages for one vantage: "rib/afi" → (stale, eor).
std::map<std::string, std::pair<bool, bool>> Ribs(int port, const std::string& vantage) {
  std::map<std::string, std::pair<bool, bool>> out;
  auto r = HttpGet(port, "/v1/vantages");
  if (r.status != 200) return out;
  const json::value doc = json::parse(r.body);
  for (const auto& vv : doc.as_array()) {
    if (vv.at("id").as_string() != vantage) continue;
    for (const auto& rb : vv.at("ribs").as_array()) {
      out[std::string(rb.at("rib").as_string()) + "/" +
          std::to_string(rb.at("afi").to_number<int>())] = {rb.at("stale").as_bool(),
                                                            rb.at("eor").as_bool()};
    }
  }
  return out;
}

// Every table of the vantage complete and fresh, as /v1/vantages shows them.
bool AllComplete(int port, const std::string& vantage, std::string* why) {
  const auto ribs = Ribs(port, vantage);
  why->clear();
  for (const auto& [rib, flags] : ribs) {
    if (flags.first) *why += rib + " stale; ";
    if (!flags.second) *why += rib + " not complete; ";
  }
  return ribs.size() == 6 && why->empty();
}

// The time of the n-th (from 0) log record that contains `needle`.
std::optional<Timestamp> RecordTime(const DaemonProc& d, const std::string& needle, size_t n) {
  for (const auto& l : d.LogLines()) {
    if (l.find(needle) == std::string::npos || n-- > 0) continue;
    const json::value rec = json::parse(l);
    auto t = ParseRFC3339(std::string(rec.at("time").as_string()));
    if (!t) return std::nullopt;
    return *t;
  }
  return std::nullopt;
}

// The journal's events of one prefix in one table, newest first, as
// "kind peer as_path" ("kind peer" for a withdrawal).
std::vector<std::string> History(int port, const std::string& vantage, const std::string& prefix,
                                 const std::string& rib) {
  std::vector<std::string> out;
  const auto r = HttpGet(port, "/v1/vantages/" + vantage + "/history?prefix=" + prefix +
                                   "&rib=" + rib + "&limit=1000");
  if (r.status != 200) return {"status " + std::to_string(r.status)};
  const json::value doc = json::parse(r.body);
  for (const auto& ev : doc.at("events").as_array()) {
    const auto& e = ev.as_object();
    std::string line =
        std::string(e.at("kind").as_string()) + " " + std::string(e.at("peer").as_string());
    if (e.contains("path")) line += " " + std::string(e.at("path").at("as_path").as_string());
    out.push_back(line);
  }
  return out;
}

// What a router's change must have left in the journal of each view: the
// newest event of `peer` ("" for any) for the prefix is `want`. A check of
// the change stream can take the same expectations.
struct Recorded {
  std::string prefix, rib, peer, want;
};
std::string MissingFromHistory(int port, const std::string& vantage,
                               const std::vector<Recorded>& expected) {
  std::string why;
  for (const Recorded& r : expected) {
    const auto events = History(port, vantage, r.prefix, r.rib);
    std::string newest;
    for (const std::string& e : events) {
      if (r.peer.empty() || e.find(" " + r.peer) != std::string::npos) {
        newest = e;
        break;
      }
    }
    if (newest.rfind(r.want, 0) != 0) {
      why += r.prefix + " " + r.rib + ": newest of peer '" + r.peer + "' is '" + newest +
             "', want '" + r.want + "'; ";
    }
  }
  return why;
}

struct Routes {
  const char* node;
  const char* afi;  // "ipv4" / "ipv6"
  std::string args;
};

// Whether the change stream brought an event whose frame holds every one
// of `parts`: among the frames read so far (`seen`, in any order), else
// reading on until the stream goes quiet for its client's timeout.
bool streamed(api::testing::Client& c, std::vector<std::string>& seen,
              const std::vector<std::string>& parts) {
  auto holds = [&](const std::string& frame) {
    return std::all_of(parts.begin(), parts.end(),
                       [&](const std::string& p) { return frame.find(p) != std::string::npos; });
  };
  if (std::any_of(seen.begin(), seen.end(), holds)) return true;
  for (;;) {
    std::string& buf = c.Buffered();
    for (size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
      seen.push_back(buf.substr(0, end));
      buf.erase(0, end + 2);
      if (holds(seen.back())) return true;
    }
    if (!c.ReadUntil("\n\n")) return false;
  }
}

TEST(GoBGPIntegration, TablesFollowTheRouter) {
  GoBGPLab lab;
  if (!lab.Available()) GTEST_SKIP() << "gobgpd/gobgp not installed";

  // gobgpd cannot choose its BMP source address: on loopback it connects
  // from 127.0.0.1.
  const std::string v = "lab-r1";
  DaemonProc daemon(lab.Dir(), v, "127.0.0.1");
  ASSERT_TRUE(daemon.Start()) << "see " << daemon.LogPath();
  const int api = daemon.ApiPort(), port = daemon.BmpPort();
  EXPECT_EQ(HttpGet(api, "/ready").status, 503);

  ASSERT_TRUE(lab.StartNeighbours()) << "see " << lab.Dir();
  const std::vector<Routes> routes = {
      {"n1", "ipv4",
       "198.51.100.0/24 nexthop 192.0.2.2 aspath 64512,64513 community 65000:100 "
       "large-community 65000:1:2 med 10 origin igp"},
      {"n1", "ipv4",
       "198.51.100.128/25 nexthop 192.0.2.2 aspath 64512 community 64999:200 origin egp"},
      {"n1", "ipv4", "203.0.113.0/24 nexthop 192.0.2.2 aspath 64512,{64700,64701} origin igp"},
      {"n1", "ipv4", "192.0.2.0/26 nexthop 192.0.2.2 aspath 64520 community 64999:666,65000:9"},
      {"n1", "ipv4",
       "198.18.0.0/15 nexthop 192.0.2.2 aspath 64530,4200000099 med 5 "
       "large-community 4200000099:7:8,65000:3:4 origin igp"},
      {"n1", "ipv4",
       "198.18.4.0/22 nexthop 192.0.2.2 aspath 64530 community 65535:65281 origin igp"},
      {"n1", "ipv4", "198.18.8.0/24 nexthop 192.0.2.2 aspath 64531 origin igp"},
      {"n1", "ipv6",
       "2001:db8:1::/48 nexthop 2001:db8::2 aspath 64512 community 65000:7 origin igp"},
      {"n1", "ipv6", "2001:db8:2::/48 nexthop 2001:db8::2 aspath 64540,64541 med 20 origin igp"},
      {"n1", "ipv6", "2001:db8:3::/48 nexthop 2001:db8::2 aspath 64550 community 64999:666"},
      {"n1", "ipv6", "2001:db8:4000::/36 nexthop 2001:db8::2 aspath 64560 large-community 1:2:3"},
      {"n2", "ipv4", "198.51.100.0/24 nexthop 192.0.2.3 aspath 64600 local-pref 150 origin igp"},
      {"n2", "ipv4", "203.0.113.128/25 identifier 1 nexthop 192.0.2.3 aspath 64601 origin igp"},
      {"n2", "ipv4",
       "203.0.113.128/25 identifier 2 nexthop 192.0.2.4 aspath 64602,64603 origin igp"},
      {"n2", "ipv4", "198.18.8.0/24 nexthop 192.0.2.3 aspath 64610 community 64999:200 origin igp"},
      {"n2", "ipv6", "2001:db8:1::/48 nexthop 2001:db8::3 aspath 64620 origin igp"},
      {"n2", "ipv6",
       "2001:db8:5::/48 nexthop 2001:db8::3 aspath 64621 community 65000:5 origin igp"},
  };
  for (const auto& r : routes) {
    ASSERT_TRUE(lab.Cli(r.node, std::string("global rib add -a ") + r.afi + " " + r.args))
        << r.args;
  }
  ASSERT_TRUE(lab.StartRouter(port)) << "see " << lab.Dir();

  // The six views of the router, against the daemon's tables.
  auto check = [&](std::string* why) {
    std::string d;
    for (const char* afi : {"ipv4", "ipv6"}) {
      const int n = afi[3] == '4' ? 4 : 6;
      View pre, post;
      for (const std::string& peer : {lab.N1(), lab.N2()}) {
        std::string out;
        // A disabled neighbour has no adj-RIB-in to show: the CLI fails.
        if (!lab.Cli("r", "neighbor " + peer + " adj-in -a " + afi + " -j", &out)) out = "{}";
        pre.merge(FromGoBGP(out, peer, false));
        post.merge(FromGoBGP(out, peer, false, /*import_policy=*/true));
      }
      std::string out;
      if (!lab.Cli("r", std::string("global rib -a ") + afi + " -j", &out)) {
        *why = "gobgp global rib failed";
        return false;
      }
      View loc = FromGoBGP(out, "", true);
      for (auto [rib, want] : {std::pair{"adj-in-pre", &pre}, std::pair{"adj-in-post", &post},
                               std::pair{"loc-rib", &loc}}) {
        View got;
        if (!FromAPI(api, v, rib, n, &got)) {
          *why = std::string("API listing of ") + rib + " failed";
          return false;
        }
        const std::string diff = Diff(*want, got);
        if (!diff.empty()) d += std::string(rib) + "/" + std::to_string(n) + ":\n" + diff;
      }
    }
    *why = d;
    return d.empty();
  };
  std::string why;
  auto converge = [&](int seconds) {
    return GoBGPLab::Eventually([&] { return check(&why); }, seconds);
  };
  auto metric = [&](const std::string& name, const std::string& labels_part) {
    const std::string text = HttpGet(api, "/metrics").body;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      if (l.rfind(name + "{", 0) == 0 && l.find(labels_part) != std::string::npos) {
        return l.substr(l.rfind(' ') + 1);
      }
    }
    return std::string();
  };

  // 1. Live start: both sessions come up and stream into BMP. gobgpd sends
  // no End-of-RIB on a live stream, so the dumps complete after ten quiet
  // seconds, and /ready turns true.
  ASSERT_TRUE(
      GoBGPLab::Eventually([&] { return lab.Established("n1") && lab.Established("n2"); }, 30));
  ASSERT_TRUE(converge(20)) << why << "see " << lab.Dir();
  ASSERT_TRUE(
      GoBGPLab::Eventually([&] { return daemon.Count(R"("msg":"dump complete")") == 2; }, 25))
      << "see " << daemon.LogPath();
  EXPECT_EQ(daemon.Count(R"("msg":"bmp session","vantage":"lab-r1","sysname":"lab-r1","up":true)"),
            1u);
  EXPECT_EQ(HttpGet(api, "/ready").status, 200);
  // gobgpd sends its IPv6 Loc-RIB before its IPv4 views and its IPv6
  // adj-RIB-in last: IPv6 completes only with the whole stream, every view
  // of it included.
  std::string flags_why;
  EXPECT_TRUE(AllComplete(api, v, &flags_why)) << flags_why;

  // A follower of the vantage's changes from here on.
  api::testing::Client changes(static_cast<uint16_t>(api), std::chrono::seconds(15));
  ASSERT_TRUE(changes.Send("GET /v1/stream?vantage=" + v + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = changes.Read();
  ASSERT_TRUE(head && head->status == 200);
  std::vector<std::string> seen;

  // 2. A withdrawal on n1 leaves every view, and the stream says so.
  ASSERT_TRUE(lab.Cli("n1", "global rib del -a ipv4 198.18.4.0/22"));
  ASSERT_TRUE(lab.Cli("n1", "global rib del -a ipv6 2001:db8:2::/48"));
  ASSERT_TRUE(converge(15)) << why;
  for (const char* rib : {"adj-in-pre", "adj-in-post", "loc-rib"}) {
    EXPECT_TRUE(streamed(changes, seen,
                         {"event: withdraw\n", "\"prefix\": \"198.18.4.0/22\"",
                          std::string("\"rib\": \"") + rib + "\""}))
        << rib;
  }
  // The journal holds the withdrawal in each view, after the announcement.
  std::vector<Recorded> withdrawn;
  for (const char* rib : {"adj-in-pre", "adj-in-post", "loc-rib"}) {
    for (const char* prefix : {"198.18.4.0/22", "2001:db8:2::/48"}) {
      withdrawn.push_back({prefix, rib, "", "withdraw"});
    }
  }
  EXPECT_EQ(MissingFromHistory(api, v, withdrawn), "");
  // ... and its figures are exposed.
  const std::string metrics = HttpGet(api, "/metrics").body;
  for (const char* name : {"vizo_history_events_recorded_total ", "vizo_history_events ",
                           "vizo_history_bytes ", "vizo_history_oldest_event_age_seconds "}) {
    const size_t at = metrics.find(std::string("\n") + name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_NE(metrics.substr(at + 1 + std::strlen(name), 2), "0\n") << name;
  }
  const auto pre = History(api, v, "198.18.4.0/22", "adj-in-pre");
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(pre[0], "withdraw " + lab.N1());
  EXPECT_EQ(pre[1].rfind("announce " + lab.N1() + " ", 0), 0u) << pre[1];

  // 3. The router takes n2 down: its paths go, the Loc-RIB falls back to n1.
  ASSERT_TRUE(lab.Cli("r", "neighbor " + lab.N2() + " disable"));
  ASSERT_TRUE(converge(15)) << why;
  const auto peers = json::parse(HttpGet(api, "/v1/vantages/" + v + "/peers").body).as_array();
  int n2_records = 0;
  for (const auto& p : peers) {
    if (p.at("peer").as_string() != lab.N2()) continue;
    ++n2_records;
    EXPECT_FALSE(p.at("up").as_bool());
    EXPECT_EQ(p.at("state").as_string(), "Down");
  }
  EXPECT_EQ(n2_records, 2);
  EXPECT_EQ(metric("vizo_peer_up", "peer=\"" + lab.N2() + "\""), "0");
  // Both of n2's paths of 203.0.113.128/25 went, in the stream too.
  for (const char* id : {"\"path_id\": 1,", "\"path_id\": 2,"}) {
    EXPECT_TRUE(streamed(changes, seen,
                         {"event: withdraw\n", "\"prefix\": \"203.0.113.128/25\"",
                          "\"rib\": \"adj-in-pre\"", id, "\"peer\": \"" + lab.N2() + "\""}))
        << id;
  }
  // The peer-down flush is recorded as withdrawals of n2's paths, and the
  // Loc-RIB's fallback to n1's path as an announcement.
  EXPECT_EQ(MissingFromHistory(api, v,
                               {{"198.51.100.0/24", "adj-in-pre", lab.N2(), "withdraw"},
                                {"198.51.100.0/24", "adj-in-post", lab.N2(), "withdraw"},
                                {"2001:db8:5::/48", "adj-in-pre", lab.N2(), "withdraw"},
                                {"198.51.100.0/24", "adj-in-pre", lab.N1(), "announce"},
                                {"198.51.100.0/24", "loc-rib", "", "announce"}}),
            "");
  const auto loc = History(api, v, "198.51.100.0/24", "loc-rib");
  ASSERT_FALSE(loc.empty());
  EXPECT_NE(loc[0].find("64512 64513"), std::string::npos) << loc[0];

  // 4. BMP reconnect: the router ends the session (all paths flushed, the
  // tables stale), n1 withdraws one more prefix meanwhile, and the new
  // session's table dump re-arms the tables of both families; after the
  // resync sweeps the tables equal the router's again, nothing fresh dropped
  // in either family, and every table is complete.
  ASSERT_TRUE(lab.Cli("r", "bmp del 127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(GoBGPLab::Eventually(
      [&] {
        return daemon.Count(
                   R"("msg":"bmp session","vantage":"lab-r1","sysname":"lab-r1","up":false)") == 1;
      },
      10));
  for (const auto& [rib, flags] : Ribs(api, v)) EXPECT_TRUE(flags.first) << rib << " not stale";
  ASSERT_TRUE(lab.Cli("n1", "global rib del -a ipv4 198.18.8.0/24"));
  ASSERT_TRUE(lab.Cli("r", "bmp add 127.0.0.1:" + std::to_string(port) + " all"));
  ASSERT_TRUE(
      GoBGPLab::Eventually([&] { return daemon.Count(R"("msg":"dump complete")") == 4; }, 30))
      << "see " << daemon.LogPath();
  ASSERT_TRUE(converge(10)) << why;
  // Two session starts, and one re-arm per sink of the new session (n1's and
  // the Loc-RIB's, both families): each first path found its table complete.
  EXPECT_EQ(metric("vizo_bmp_reconnects_total", "vantage=\"lab-r1\""), "6");
  EXPECT_TRUE(AllComplete(api, v, &flags_why)) << flags_why;
  // The new session's dumps complete on its own quiet clock, not on the
  // last path of the session before.
  const auto up_again = RecordTime(daemon, R"("msg":"bmp session","vantage":"lab-r1")", 2);
  const auto redone = RecordTime(daemon, R"("msg":"dump complete")", 2);
  ASSERT_TRUE(up_again && redone);
  EXPECT_GT((*redone - *up_again).ns, Duration::Seconds(10).ns) << "see " << daemon.LogPath();

  // 5. Peers come back while the BMP session stays up: n1 bounces and n2 is
  // enabled again. Their first paths re-arm complete tables; the watcher
  // reopens those families and closes them again, so every table ends
  // complete and fresh with the router's contents.
  const size_t done_before = daemon.Count(R"("msg":"dump complete")");
  ASSERT_TRUE(lab.Cli("r", "neighbor " + lab.N1() + " disable"));
  ASSERT_TRUE(converge(15)) << why;
  ASSERT_TRUE(lab.Cli("r", "neighbor " + lab.N1() + " enable"));
  ASSERT_TRUE(lab.Cli("r", "neighbor " + lab.N2() + " enable"));
  ASSERT_TRUE(
      GoBGPLab::Eventually([&] { return lab.Established("n1") && lab.Established("n2"); }, 30));
  ASSERT_TRUE(converge(20)) << why;
  ASSERT_TRUE(GoBGPLab::Eventually(
      [&] {
        return AllComplete(api, v, &flags_why) &&
               daemon.Count(R"("msg":"dump reopened","vantage":"lab-r1")") > 0;
      },
      30))
      << flags_why << "see " << daemon.LogPath();
  EXPECT_GT(daemon.Count(R"("msg":"dump complete")"), done_before);
  EXPECT_TRUE(check(&why)) << why;
  EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace
}  // namespace vizo::bmp
