// The query API over real HTTP on 127.0.0.1: endpoints byte for byte, the
// router's and middlewares' own answers, readiness, metrics, shutdown, and
// hostile or broken clients.
#include "api/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "http_client.h"
#include "rib/store.h"

namespace vizo::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Client;
using testing::Fetch;
using testing::HttpResponse;

// Sets the time zone for the whole test process, so the golden bodies can spell out times in UTC
// whatever the machine uses.
class UTCEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Makes the C library take over the changed TZ even if it has already read the old one.
    tzset();
  }
};
const auto* const kUTC = ::testing::AddGlobalTestEnvironment(new UTCEnv);

const Timestamp kT = Timestamp::FromUnixSeconds(1704164645);  // 2024-01-02T03:04:05Z

// Builds a path from the fields the tests vary. The rest keep their defaults, which is why golden
// bodies show empty communities and zero for local_pref, med and path_id unless a caller sets them
// afterwards.
rib::Path path(const char* peer, const char* nh, const char* as_path, bool best,
               const char* origin = "i") {
  rib::Path p;
  p.Peer = IPAddr::MustParse(peer);
  p.NextHop = IPAddr::MustParse(nh);
  p.ASPath = rib::Intern(as_path);
  p.Origin = rib::Intern(origin);
  p.Best = best;
  p.Received = kT;
  return p;
}

// edge1 (bmp): loc-rib 4 {10.0.0.0/8, 10.0.0.0/24, 10.1.0.0/16}, loc-rib 6
// {2001:db8::/32}, adj-in-pre 4 {10.0.0.0/8} (stale); two peers; session up.
// edge2 (rpcapi): loc-rib 4 {10.0.0.0/8} from a poll; a last error.
// edge3 (bmp): nothing at all.
void fill(rib::Store& s) {
  // All three are registered by name even though edge3 gets no table or peer; that makes it a
  // known but empty vantage, answered with empty lists instead of 404.
  s.Register("edge1", "bmp");
  s.Register("edge2", "rpcapi");
  s.Register("edge3", "bmp");
  auto l4 = s.Table({"edge1", rib::RibKind::kLocRib, 4});
  rib::Path a = path("192.0.2.1", "192.0.2.1", "65001 65010", true);
  a.Communities = rib::Intern("65001:100");
  a.LocalPref = 100;
  l4->Upsert(IPPrefix::MustParse("10.0.0.0/8"), a);
  l4->Upsert(IPPrefix::MustParse("10.1.0.0/16"), path("192.0.2.2", "192.0.2.2", "65002", false));
  l4->Upsert(IPPrefix::MustParse("10.0.0.0/24"),
             path("192.0.2.2", "192.0.2.2", "65002 65020", false));
  s.Table({"edge1", rib::RibKind::kLocRib, 6})
      ->Upsert(IPPrefix::MustParse("2001:db8::/32"),
               path("2001:db8::1", "2001:db8::1", "65003", true, "?"));
  auto pre = s.Table({"edge1", rib::RibKind::kAdjInPre, 4});
  pre->Upsert(IPPrefix::MustParse("10.0.0.0/8"), a);
  // Marks only this table stale; the loc-rib tables of the same vantage keep reporting false.
  pre->SetStale(true);
  s.SetSession("edge1", true);
  // The IPv6 peer goes in first and both states are empty, yet PeersGolden expects the IPv4 peer
  // first and "Established" for both. So neither the order nor the state text is a plain echo of
  // what is passed here.
  s.PeerUp("edge1", {IPAddr::MustParse("2001:db8::1"), 65003, 6, true, kT, 1, ""});
  // A BMP vantage's counts are its tables' (192.0.2.1: one adj-in-pre
  // prefix), not the writer's.
  s.PeerUp("edge1", {IPAddr::MustParse("192.0.2.1"), 65001, 4, true, kT, 3, ""});

  rib::Path e = path("192.0.2.9", "192.0.2.9", "65009", true);
  e.Peer = IPAddr();  // polled paths have no peer
  s.Table({"edge2", rib::RibKind::kLocRib, 4})->Upsert(IPPrefix::MustParse("10.0.0.0/8"), e);
  s.SetError("edge2", "rpcapi http://sw2/command-api: HTTP 401");
}

// The expected error body, byte for byte. The message is inserted as it is, so a caller must pass
// it already JSON-escaped, as the raw strings in HandlerErrors do.
std::string errBody(std::string_view code, std::string_view message) {
  return "{\n \"error\": {\n  \"code\": \"" + std::string(code) + "\",\n  \"message\": \"" +
         std::string(message) + "\"\n }\n}\n";
}

// Runs a real Server on its own thread over a freshly filled store. Each test calls Start itself,
// once its options and extra routes are ready, and then talks to port_ over sockets. Stop runs
// from TearDown; a test that shuts the server down on its own must join thread_ and reset srv_, or
// Stop would do both a second time.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = rib::NewStore();
    fill(*store_);
  }
  void TearDown() override { Stop(); }

  void Start(Options opts = {}) {
    // Replaces any callback the test put in its options. It can be called from a server thread
    // while the test thread reads the text, hence the lock.
    opts.failure_report = [this](std::string_view t) {
      std::lock_guard lock(report_mu_);
      report_ += t;
    };
    srv_ = Server::New(*store_, Logger(sink_, Level::kInfo, LogFormat::kJSON), std::move(opts));
    // Start blocks while the server runs, so it needs its own thread. Port 0 lets the system
    // choose a free port, so test programs running side by side do not collide.
    thread_ = std::thread([this] { start_result_ = srv_->Start("127.0.0.1:0"); });
    // Gives the port actually chosen; 0 means that the server was not listening within ten
    // seconds.
    port_ = srv_->WaitListening(seconds(10));
    ASSERT_NE(port_, 0);
  }
  void Stop() {
    // Nothing to do when the test never started a server or has already reset it.
    if (!srv_) return;
    // The order matters: Shutdown makes Start return, the join waits for that, and only then may
    // the server go, since the thread calls into it. Joining first would wait forever.
    EXPECT_TRUE(srv_->Shutdown(std::chrono::steady_clock::now() + seconds(10)).has_value());
    thread_.join();
    srv_.reset();
  }
  // Sends one request on a new connection. Extra headers must be whole lines ending in CRLF. A
  // missing answer is recorded as a failure and returned as status 0, so the caller can go on
  // without checking an optional.
  HttpResponse Get(std::string_view target, std::string_view headers = "") {
    auto r = Fetch(port_, "GET", target, headers);
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(HttpResponse{});
  }
  // The access-log records written so far.
  std::vector<std::string> HttpLines() {
    std::vector<std::string> out;
    for (auto& l : sink_->Lines()) {
      // The sink also holds other records, such as "api listening"; the message text picks out the
      // requests.
      if (l.find("\"msg\":\"http\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::string Report() {
    // Copies under the lock, so the caller's text stays unchanged if another failure is reported
    // later.
    std::lock_guard lock(report_mu_);
    return report_;
  }

  // Declared before srv_, so it is destroyed after it; the server works on this store by
  // reference.
  std::unique_ptr<rib::Store> store_;
  // Shared with the server's logger, so tests can read the records while the server is still
  // writing them.
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  std::unique_ptr<Server> srv_;
  std::thread thread_;
  // Written by thread_ when Start returns; read it only after the join.
  Status start_result_;
  uint16_t port_ = 0;
  // Guards report_.
  std::mutex report_mu_;
  std::string report_;
};

// --- endpoints ------------------------------------------------------------

TEST_F(ApiTest, VantagesGolden) {
  Start();
  HttpResponse r = Get("/v1/vantages");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Times the store stamps itself vary; everything else is fixed.
  std::string body = std::regex_replace(
      r.body, std::regex(R"re(("(updated|since)": )"2[0-9]{3}-[^"]*")re"), "$1\"<now>\"");
  // Only times starting with 2 were masked, so the year-1 times of sessions that never came up
  // must appear as they are. Tables are expected in name order, adj-in-pre before loc-rib,
  // although fill creates loc-rib first and RibKind lists it first.
  EXPECT_EQ(body, R"([
 {
  "id": "edge1",
  "kind": "bmp",
  "session": {
   "up": true,
   "since": "<now>"
  },
  "last_error": "",
  "ribs": [
   {
    "rib": "adj-in-pre",
    "afi": 4,
    "routes": 1,
    "updated": "<now>",
    "stale": true,
    "eor": false
   },
   {
    "rib": "loc-rib",
    "afi": 4,
    "routes": 3,
    "updated": "<now>",
    "stale": false,
    "eor": false
   },
   {
    "rib": "loc-rib",
    "afi": 6,
    "routes": 1,
    "updated": "<now>",
    "stale": false,
    "eor": false
   }
  ]
 },
 {
  "id": "edge2",
  "kind": "rpcapi",
  "session": {
   "up": false,
   "since": "0001-01-01T00:00:00Z"
  },
  "last_error": "rpcapi http://sw2/command-api: HTTP 401",
  "ribs": [
   {
    "rib": "loc-rib",
    "afi": 4,
    "routes": 1,
    "updated": "<now>",
    "stale": false,
    "eor": false
   }
  ]
 },
 {
  "id": "edge3",
  "kind": "bmp",
  "session": {
   "up": false,
   "since": "0001-01-01T00:00:00Z"
  },
  "last_error": "",
  "ribs": []
 }
]
)");
}

TEST_F(ApiTest, PeersGolden) {
  Start();
  HttpResponse r = Get("/v1/vantages/edge1/peers");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"([
 {
  "peer": "192.0.2.1",
  "asn": 65001,
  "afi": 4,
  "up": true,
  "since": "2024-01-02T03:04:05Z",
  "pfx_rcvd": 1,
  "state": "Established"
 },
 {
  "peer": "2001:db8::1",
  "asn": 65003,
  "afi": 6,
  "up": true,
  "since": "2024-01-02T03:04:05Z",
  "pfx_rcvd": 1,
  "state": "Established"
 }
]
)");
  EXPECT_EQ(Get("/v1/vantages/edge3/peers").body, "[]\n");
}

TEST_F(ApiTest, LpmGoldenAndMatchingRules) {
  Start();
  HttpResponse r = Get("/v1/vantages/edge1/lpm?ip=10.1.2.3");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({
 "afi": 4,
 "matched": "10.1.0.0/16",
 "paths": [
  {
   "peer": "192.0.2.2",
   "next_hop": "192.0.2.2",
   "as_path": "65002",
   "communities": "",
   "large_communities": "",
   "local_pref": 0,
   "med": 0,
   "origin": "i",
   "best": false,
   "path_id": 0,
   "received": "2024-01-02T03:04:05Z"
  }
 ],
 "query": "10.1.2.3",
 "rib": "loc-rib",
 "stale": false,
 "vantage": "edge1"
}
)");

  struct Case {
    std::string target;
    std::string matched;  // "" = 404 no covering prefix
    std::string query = "";
  };
  const Case cases[] = {
      {"/v1/vantages/edge1/lpm?prefix=10.0.0.0/8", "10.0.0.0/8"},    // exact entry
      {"/v1/vantages/edge1/lpm?prefix=10.0.0.1/8", "10.0.0.1/8"},    // host bits shown
      {"/v1/vantages/edge1/lpm?prefix=10.0.0.0/12", "10.0.0.0/24"},  // fallback by address
      {"/v1/vantages/edge1/lpm?ip=10.2.0.1", "10.0.0.0/8"},
      {"/v1/vantages/edge1/lpm?ip=%zz&prefix=10.1.0.0%2F16", "10.1.0.0/16", "10.1.0.0/16"},
      {"/v1/vantages/edge1/lpm?ip=2001:db8::5", "2001:db8::/32"},
      {"/v1/vantages/edge1/lpm?ip=::ffff:10.0.0.1", ""},  // AFI 4 table, IPv6 form
      {"/v1/vantages/edge1/lpm?ip=192.0.2.1", ""},
      {"/v1/vantages/edge1/lpm?ip=10.0.0.1&rib=adj-in-post", ""},  // never filled
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse x = Get(c.target);
    if (c.matched.empty()) {
      EXPECT_EQ(x.status, 404);
      EXPECT_EQ(x.body, errBody("not_found", "no covering prefix"));
      continue;
    }
    EXPECT_EQ(x.status, 200);
    EXPECT_NE(x.body.find("\"matched\": \"" + c.matched + "\""), std::string::npos) << x.body;
    if (!c.query.empty()) {
      EXPECT_NE(x.body.find("\"query\": \"" + c.query + "\""), std::string::npos) << x.body;
    }
  }
  // The lookup of a never-filled (rib, AFI) left an empty table behind.
  EXPECT_NE(Get("/v1/vantages").body.find(R"("rib": "adj-in-post",
    "afi": 4,
    "routes": 0,
    "updated": "0001-01-01T00:00:00Z",
    "stale": false,
    "eor": false)"),
            std::string::npos);
  // The stale mark set in fill travels with the answer; the route itself is still served.
  EXPECT_NE(
      Get("/v1/vantages/edge1/lpm?prefix=10.0.0.0/8&rib=adj-in-pre").body.find("\"stale\": true"),
      std::string::npos);
}

TEST_F(ApiTest, RoutesGoldenAndPaging) {
  Start();
  HttpResponse r = Get("/v1/vantages/edge1/routes?prefix=10.0.0.0/8&limit=2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({
 "afi": 4,
 "more": true,
 "next": "10.1.0.0/16",
 "prefix": "10.0.0.0/8",
 "rib": "loc-rib",
 "rows": [
  {
   "prefix": "10.0.0.0/8",
   "paths": [
    {
     "peer": "192.0.2.1",
     "next_hop": "192.0.2.1",
     "as_path": "65001 65010",
     "communities": "65001:100",
     "large_communities": "",
     "local_pref": 100,
     "med": 0,
     "origin": "i",
     "best": true,
     "path_id": 0,
     "received": "2024-01-02T03:04:05Z"
    }
   ]
  },
  {
   "prefix": "10.0.0.0/24",
   "paths": [
    {
     "peer": "192.0.2.2",
     "next_hop": "192.0.2.2",
     "as_path": "65002 65020",
     "communities": "",
     "large_communities": "",
     "local_pref": 0,
     "med": 0,
     "origin": "i",
     "best": false,
     "path_id": 0,
     "received": "2024-01-02T03:04:05Z"
    }
   ]
  }
 ],
 "vantage": "edge1"
}
)");

  // 250 prefixes, pages of 100: 100, 100, 50 rows; the cursor is inclusive.
  auto t = store_->Table({"edge3", rib::RibKind::kAdjInPost, 4});
  // i stays below 256, so it fits the third octet, and ascending i is also ascending address
  // order.
  for (int i = 0; i < 250; i++) {
    t->Upsert(IPPrefix::MustParse("172.16." + std::to_string(i) + ".0/24"),
              path("192.0.2.3", "192.0.2.3", "65030", true));
  }
  std::string cursor;
  std::vector<int> sizes;
  std::vector<std::string> firsts;
  // Three pages are expected; the bound of five ends the test if the cursor should ever stop
  // advancing.
  for (int page = 0; page < 5; page++) {
    // The first request has no cursor, and none of them has a limit, so the page size is the
    // default of 100.
    std::string target = "/v1/vantages/edge3/routes?prefix=172.16.0.0/16&rib=adj-in-post" +
                         (cursor.empty() ? "" : "&cursor=" + cursor);
    HttpResponse p = Get(target);
    ASSERT_EQ(p.status, 200) << p.body;
    int rows = 0;
    // Rows are counted by their "prefix" key at three spaces of indent; the listing's own "prefix"
    // has one space and does not match. Moving one character on after each hit finds the next row.
    for (size_t at = 0; (at = p.body.find("\n   \"prefix\": ", at)) != std::string::npos; at++) {
      // The search text is 14 characters long and the opening quote is the next one, so the value
      // starts at offset 15 and runs to the closing quote.
      if (rows++ == 0)
        firsts.push_back(p.body.substr(at + 15, p.body.find('"', at + 15) - at - 15));
    }
    sizes.push_back(rows);
    std::smatch m;
    // Works because the keys are sorted, which puts "more" directly before "next".
    std::regex_search(p.body, m, std::regex(R"re("more": (true|false),\n "next": "([^"]*)")re"));
    // The whole match and two groups; a failed search leaves the result empty.
    ASSERT_EQ(m.size(), 3u) << p.body;
    // "next" is filled exactly when there is another page.
    EXPECT_EQ(m[1] == "true", !m[2].str().empty());
    if (m[1] == "false") break;
    cursor = m[2].str();  // a '/' needs no escaping inside a query
  }
  EXPECT_EQ(sizes, (std::vector<int>{100, 100, 50}));
  EXPECT_EQ(firsts,
            (std::vector<std::string>{"172.16.0.0/24", "172.16.100.0/24", "172.16.200.0/24"}));

  // A cursor that is not a stored prefix gives an empty last page.
  HttpResponse gone = Get("/v1/vantages/edge1/routes?prefix=10.0.0.0/8&cursor=10.9.0.0/16");
  // The unknown cursor is not an error, and the listing does not resume at the nearest prefix
  // after it.
  EXPECT_NE(gone.body.find("\"more\": false,\n \"next\": \"\""), std::string::npos);
  EXPECT_NE(gone.body.find("\"rows\": []"), std::string::npos);
  // ip= beside prefix= does not stop the listing: it lists under prefix=.
  HttpResponse both = Get("/v1/vantages/edge1/routes?ip=1.2.3.4&prefix=10.1.0.0/16");
  EXPECT_EQ(both.status, 200);
  EXPECT_NE(both.body.find("\"prefix\": \"10.1.0.0/16\""), std::string::npos);
  // The largest limit allowed; 1001 is refused in HandlerErrors.
  EXPECT_EQ(Get("/v1/vantages/edge1/routes?prefix=10.0.0.0/8&limit=1000").status, 200);
  // %2B3 decodes to "+3", which is accepted as 3.
  EXPECT_EQ(Get("/v1/vantages/edge1/routes?prefix=10.0.0.0/8&limit=%2B3").status,
            200);  // a raw '+' would be a space
}

TEST_F(ApiTest, FanoutGolden) {
  Start();
  HttpResponse r = Get("/v1/prefix/10.0.0.0%2F8");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({
 "afi": 4,
 "disagree": true,
 "query": "10.0.0.0/8",
 "rib": "loc-rib",
 "vantages": [
  {
   "id": "edge1",
   "found": true,
   "matched": "10.0.0.0/24",
   "stale": false,
   "best": {
    "peer": "192.0.2.2",
    "next_hop": "192.0.2.2",
    "as_path": "65002 65020",
    "communities": "",
    "large_communities": "",
    "local_pref": 0,
    "med": 0,
    "origin": "i",
    "best": false,
    "path_id": 0,
    "received": "2024-01-02T03:04:05Z"
   }
  },
  {
   "id": "edge2",
   "found": true,
   "matched": "10.0.0.0/8",
   "stale": false,
   "best": {
    "peer": "",
    "next_hop": "192.0.2.9",
    "as_path": "65009",
    "communities": "",
    "large_communities": "",
    "local_pref": 0,
    "med": 0,
    "origin": "i",
    "best": true,
    "path_id": 0,
    "received": "2024-01-02T03:04:05Z"
   }
  },
  {
   "id": "edge3",
   "found": false,
   "matched": "",
   "stale": false,
   "best": null
  }
 ]
}
)");
  struct Case {
    std::string target, want;
  };
  const Case cases[] = {
      {"/v1/prefix/10.200.0.1",
       "\"disagree\": true,\n \"query\": \"10.200.0.1\""},  // next hops differ
      {"/v1/prefix/10.0.0.0%2F8?rib=bogus",
       "\"disagree\": false,\n \"query\": \"10.0.0.0/8\",\n "
       "\"rib\": \"bogus\""},
      {"/v1/prefix/10.0.0.0%2F8?afi=5", "\"afi\": 4,"},
      {"/v1/prefix/10.0.0.0%2F8?afi=6", "\"afi\": 6,"},
      {"/v1/prefix/2001:db8::1", "\"afi\": 6,"},
      {"/v1/prefix/%25zz", "path must be an IP address or prefix"},  // {p} is "%zz"
      {"/v1/prefix/10.0.0.0%252F8", "\"query\": \"10.0.0.0/8\""},
  };
  for (const auto& c : cases) {
    HttpResponse x = Get(c.target);
    EXPECT_NE(x.body.find(c.want), std::string::npos) << c.target << "\n" << x.body;
  }
  // An unknown rib must leave each vantage unfound, not fall back to loc-rib.
  EXPECT_EQ(Get("/v1/prefix/10.0.0.0%2F8?rib=bogus").body.find("\"found\": true"),
            std::string::npos);
}

TEST_F(ApiTest, HandlerErrors) {
  Start();
  struct Case {
    std::string target;
    int status;
    std::string message;  // a trailing '*': the parser's own words follow
  };
  const Case cases[] = {
      {"/v1/vantages/nope/peers", 404, R"(unknown vantage \"nope\")"},
      {"/v1/vantages/nope/lpm?ip=garbage", 404, R"(unknown vantage \"nope\")"},
      {"/v1/vantages/nope/routes", 404, R"(unknown vantage \"nope\")"},
      {"/v1/vantages/x%22y/peers", 404, R"(unknown vantage \"x\\\"y\")"},
      {"/v1/vantages/%FF%3C/peers", 404, R"(unknown vantage \"\\xff\u003c\")"},
      {"/v1/vantages/edge1/lpm", 400, "ip= or prefix= required"},
      {"/v1/vantages/edge1/lpm?ip=1.2.3&rib=bogus", 400, "ip: *"},
      {"/v1/vantages/edge1/lpm?ip=%FF%3C%00", 400, "ip: *"},  // bytes echoed back, escaped
      {"/v1/vantages/edge1/lpm?prefix=1.2.3.4", 400, "prefix: *"},
      {"/v1/vantages/edge1/lpm?ip=1.2.3.4&rib=Loc-Rib", 400,
       "rib must be loc-rib|adj-in-pre|adj-in-post"},
      {"/v1/vantages/edge1/lpm?ip=1.2.3.4&afi=5", 400, "afi must be 4 or 6"},
      {"/v1/vantages/edge1/routes", 400, "prefix= required"},
      {"/v1/vantages/edge1/routes?ip=10.0.0.1&limit=0", 400, "prefix= required"},
      {"/v1/vantages/edge1/routes?prefix=10.0.0.0/8&rib=x&limit=0", 400,
       "rib must be loc-rib|adj-in-pre|adj-in-post"},
      {"/v1/vantages/edge1/routes?prefix=10.0.0.0/8&rib=adj-in-post&limit=0", 400,
       "limit must be 1..1000"},
      {"/v1/vantages/edge1/routes?prefix=10.0.0.0/8&limit=1001", 400, "limit must be 1..1000"},
      {"/v1/vantages/edge1/routes?prefix=10.0.0.0/8&limit=ten&cursor=x", 400,
       "limit must be 1..1000"},
      {"/v1/vantages/edge1/routes?prefix=10.0.0.0/8&cursor=10.0.0.0", 400, "cursor: *"},
      {"/v1/prefix/foo", 400, "path must be an IP address or prefix (encode '/' as %2F)"},
      // A path that does not decode, whether or not a route would match it.
      {"/v1/vantages/%zz/peers", 400, R"(invalid URL escape \"%zz\")"},
      {"/v1/prefix/10.0.0.0%2", 400, R"(invalid URL escape \"%2\")"},
      {"/health%", 400, R"(invalid URL escape \"%\")"},
      {"/nowhere/%41%g1", 400, R"(invalid URL escape \"%g1\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    std::string code = c.status == 400 ? "bad_request" : "not_found";
    if (c.message.back() == '*') {
      std::string head = errBody(code, c.message.substr(0, c.message.size() - 1));
      head = head.substr(0, head.find("\"\n }"));
      EXPECT_EQ(r.body.substr(0, head.size()), head) << r.body;
      EXPECT_GT(r.body.size(), head.size() + 12);
    } else {
      EXPECT_EQ(r.body, errBody(code, c.message));
    }
  }
  // Bad parameters are answered before any table is created.
  EXPECT_EQ(store_->Tables("edge1").size(), 3u);
}

// --- router, middlewares and operational routes ---------------------------

TEST_F(ApiTest, RouterOutcomes) {
  Start();
  struct Case {
    std::string method, target;
    int status;
    std::string allow;  // "" = no Allow header
    std::string body;   // checked when status is 404 or 405
  };
  // HEAD on a GET route and POST on /v1/vantages name the allowed method, while an unknown method
  // gets 405 without Allow. The rows with 200 leave the body empty because it is not compared.
  const Case cases[] = {
      {"GET", "/nowhere", 404, "", "404 page not found\n"},
      {"GET", "/health/", 404, "", "404 page not found\n"},
      {"GET", "/v1/prefix/10.0.0.0/8", 404, "", "404 page not found\n"},
      {"HEAD", "/health", 405, "GET", ""},
      {"POST", "/v1/vantages", 405, "GET", ""},
      {"BREW", "/health", 405, "", ""},
      {"POST", "/metrics", 200, "", ""},
      {"GET", "/v1/prefix/10.0.0.0%2F8", 200, "", ""},
      {"GET", "http://example/health", 200, "", ""},  // absolute form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Fetch(port_, c.method, c.target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    // Header returns an empty text both for a missing and for an empty header, so the count is
    // what proves that Allow is absent.
    EXPECT_EQ(r->Count("Allow"), c.allow.empty() ? 0 : 1);
    EXPECT_EQ(r->Header("Allow"), c.allow);
    if (c.status == 404) {
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    }
    if (c.status >= 400) {
      EXPECT_EQ(r->body, c.body);
    }
  }
}

TEST_F(ApiTest, AccessLogAndRequestIDs) {
  Start();
  Get("/v1/prefix/10.0.0.0%2F8?afi=4");
  Get("/health", "X-Request-Id: trace-42\r\n");
  // Read without waiting: a request's record must have been written by the time its answer has
  // arrived.
  auto lines = HttpLines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex form(
      R"(\{"time":"[^"]+","level":"INFO","msg":"http","id":"[^"/]+/[A-Za-z0-9]{10}-[0-9]{6,}",)"
      R"("method":"GET","path":"/v1/prefix/10.0.0.0/8","status":200,"bytes":[0-9]+,)"
      R"("dur_ms":[0-9]+,"remote":"127\.0\.0\.1:[0-9]+"\}\n?)");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
  // The identifier from the request header is logged as given. The 20 bytes are the length of the
  // /health body, including its final newline.
  EXPECT_NE(lines[1].find("\"id\":\"trace-42\",\"method\":\"GET\",\"path\":\"/health\","
                          "\"status\":200,\"bytes\":20,"),
            std::string::npos)
      << lines[1];
}

TEST_F(ApiTest, RateLimitAfterBurst) {
  Options o;
  o.rate_limit = 0.001;  // no refill within the test
  o.rate_burst = 3;
  Start(o);
  for (int i = 0; i < 3; i++) EXPECT_EQ(Get("/health").status, 200) << i;
  HttpResponse r =
      Get("/ready");  // every route is limited, and each connection shares the host's bucket
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, errBody("rate_limited", "slow down"));
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Retry-After"), "1000");  // a token every 1000 s
  EXPECT_EQ(r.Count("X-RateLimit-Reset"), 0);
  auto lines = HttpLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("\"path\":\"/ready\",\"status\":429,"), std::string::npos) << lines[3];
}

TEST_F(ApiTest, FailureRecoveryAndDeadline) {
  Options o;
  // Well below the 120 ms that the slow handlers sleep, so both overrun it.
  o.request_deadline = Duration::Milliseconds(50);
  o.extra_routes.push_back(
      {"GET", "/test/boom", [](Request&, Response&) { throw std::runtime_error("kaboom"); }});
  o.extra_routes.push_back({"GET", "/test/slow", [](Request&, Response&) {
                              std::this_thread::sleep_for(milliseconds(120));
                            }});
  // Writing settles the status as 200 before the deadline passes, so the later timeout can no
  // longer turn it into 504.
  o.extra_routes.push_back({"GET", "/test/slow-answered", [](Request&, Response& s) {
                              s.Write("early");
                              std::this_thread::sleep_for(milliseconds(120));
                            }});
  o.extra_routes.push_back(
      {"GET", "/test/abort", [](Request&, Response&) { throw AbortHandler{}; }});
  Start(o);

  struct Case {
    std::string target, headers;
    int status;
    std::string body;
    // Kept apart from the client's status because the two can differ: on the upgrade request no
    // status was set, so the log has 0 while the client sees 200.
    std::string logged;  // the access log's status
  };
  const Case cases[] = {
      {"/test/boom", "", 500, "", "500"},
      {"/test/boom", "Connection: Upgrade\r\n", 200, "", "0"},  // no 500 on an upgrade
      {"/test/slow", "", 504, "", "504"},
      {"/test/slow-answered", "", 200, "early", "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.headers);
    // A raw client instead of Fetch, which asks the server to close; this connection has to carry
    // a second request.
    Client cl(port_);
    ASSERT_TRUE(cl.Send("GET " + c.target + " HTTP/1.1\r\nHost: t\r\n" + c.headers + "\r\n"));
    auto r = cl.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // Must be checked before the /health request below, whose own record would then be the last.
    EXPECT_NE(HttpLines().back().find("\"status\":" + c.logged + ","), std::string::npos)
        << HttpLines().back();
    // The connection survives the failure.
    ASSERT_TRUE(cl.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto again = cl.Read();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, 200);
  }
  // Collects the reports of all cases above; the thrown text has to be in it.
  const std::string report = Report();
  EXPECT_NE(report.find("kaboom"), std::string::npos);
  EXPECT_GT(std::count(report.begin(), report.end(), '\n'), 3);  // a stack follows

  // An aborted handler drops the connection: no answer, no access-log line.
  size_t logged = HttpLines().size();
  // Taken after the line count, so that a record for the aborted request would show as a
  // difference.
  Client cl(port_);
  ASSERT_TRUE(cl.Send("GET /test/abort HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(cl.ReadAll(), "");
  EXPECT_EQ(HttpLines().size(), logged);
}

TEST_F(ApiTest, HealthAndReadiness) {
  Start();
  HttpResponse h = Get("/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\n \"status\": \"ok\"\n}\n");
  // fill marks no table as complete, so the server is alive but not ready.
  HttpResponse before = Get("/ready");
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.body, "{\n \"status\": \"no table has end-of-rib yet\"\n}\n");
  // One table with end-of-rib is enough, whichever vantage it belongs to. It is set on the live
  // store, so the running server must see it at the next request.
  store_->Table({"edge2", rib::RibKind::kLocRib, 4})->SetEOR(true);
  HttpResponse after = Get("/ready");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "{\n \"status\": \"ready\"\n}\n");
}

// Unpacks a gzip body in one call and returns "<corrupt>" unless the stream ends properly, so a
// truncated answer cannot pass for a short text.
std::string gunzip(const std::string& z) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib expect a gzip header instead of its own format.
  inflateInit2(&zs, 15 + 16);
  // Room for 4 MiB. A longer text would not reach the end of the stream and would be reported as
  // corrupt.
  std::string out(1 << 22, '\0');
  // zlib's input pointer is usually not const, though inflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  // Cuts the buffer down to the bytes actually produced; the count is read before the stream is
  // torn down.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<corrupt>";
}

TEST_F(ApiTest, MetricsPlainAndGzip) {
  Start();
  HttpResponse plain = Get("/metrics");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  EXPECT_NE(plain.body.find("# TYPE vizo_parse_heuristic_rows_total counter"), std::string::npos);

  struct Case {
    std::string accept;
    bool gzip;
  };
  // The coding name is compared without regard to case and as a whole word, so "gzipped" does not
  // count, and a weight of 0 refuses it.
  const Case cases[] = {{"gzip", true},      {"deflate, gzip;q=0.5", true}, {"GZIP", true},
                        {"gzip;q=0", false}, {"identity", false},           {"gzipped", false}};
  for (const auto& c : cases) {
    HttpResponse r = Get("/metrics", "Accept-Encoding: " + c.accept + "\r\n");
    EXPECT_EQ(r.Header("Content-Encoding"), c.gzip ? "gzip" : "") << c.accept;
    std::string text = c.gzip ? gunzip(r.body) : r.body;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(text.rfind("# HELP ", 0), 0u) << c.accept;
    EXPECT_NE(text.find("vizo_parse_heuristic_rows_total"), std::string::npos) << c.accept;
  }
}

// --- lifecycle --------------------------------------------------------------

TEST_F(ApiTest, GracefulShutdownFinishesInFlightRequests) {
  // Set on a server thread and polled by the test, hence atomic.
  std::atomic<bool> entered{false};
  Options o;
  // Signals that the handler is running, so the shutdown below is sure to meet a request in
  // flight.
  o.extra_routes.push_back({"GET", "/test/slow", [&](Request&, Response& s) {
                              entered = true;
                              std::this_thread::sleep_for(milliseconds(300));
                              s.Write("done");
                            }});
  Start(o);
  // This connection has had its answer and stays open without a request; shutdown should close it
  // without waiting for the client.
  Client idle(port_);
  ASSERT_TRUE(idle.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle.Read().has_value());

  Client busy(port_);
  ASSERT_TRUE(busy.Send("GET /test/slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Waits at most 5 seconds, 500 rounds of 10 ms; the assertion after it tells success from giving
  // up.
  for (int i = 0; i < 500 && !entered; i++) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(entered);

  // The deadline leaves ample room for the 300 ms handler, so an error here would mean that
  // shutdown did not wait properly.
  Status st = srv_->Shutdown(std::chrono::steady_clock::now() + seconds(10));
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  // Read only after Shutdown has returned, so the full answer must have been sent by then.
  auto r = busy.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  // The request itself did not ask to close; the server announces it because it is shutting down.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(idle.ClosedWithin(seconds(5)));
  // The join comes before start_result_ is read, since the other thread writes it.
  thread_.join();
  EXPECT_TRUE(start_result_.has_value()) << start_result_.error().Text();
  // The listening socket is gone, so a new connection is refused.
  EXPECT_FALSE(Client(port_).Connected());
  // Tells Stop that this test has already shut down and joined.
  srv_.reset();
}

TEST_F(ApiTest, ShutdownDeadlinePassesWithRequestOpen) {
  std::atomic<bool> entered{false};
  Options o;
  o.extra_routes.push_back({"GET", "/test/slow", [&](Request&, Response&) {
                              entered = true;
                              // Far longer than the 50 ms given to Shutdown, so the deadline
                              // passes while the request is open.
                              std::this_thread::sleep_for(milliseconds(400));
                            }});
  Start(o);
  Client busy(port_);
  ASSERT_TRUE(busy.Send("GET /test/slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (int i = 0; i < 500 && !entered; i++) std::this_thread::sleep_for(milliseconds(10));
  Status st = srv_->Shutdown(std::chrono::steady_clock::now() + milliseconds(50));
  // Running out of time is reported as an error, not hidden as a normal end.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  thread_.join();  // Start has returned all the same
  // The failed deadline belongs to Shutdown alone; Start still ends without an error.
  EXPECT_TRUE(start_result_.has_value());
  srv_.reset();  // tears the rest down
}

// Does without the fixture because it needs several servers, some of which never get to listen.
TEST(ServerLifecycle, StartErrorsAndEarlyShutdown) {
  auto store = rib::NewStore();
  auto sink = std::make_shared<MemoryLogSink>();
  Logger log(sink, Level::kInfo, LogFormat::kJSON);

  auto first = Server::New(*store, log);
  Status first_result;
  // Writes first_result by reference, so the test reads it only after the join.
  std::thread t([&] { first_result = first->Start("127.0.0.1:0"); });
  uint16_t port = first->WaitListening(seconds(10));
  ASSERT_NE(port, 0);

  struct Case {
    std::string addr, want;
  };
  // The first case takes the port that the first server holds, so the bind must fail. The others
  // fail while the address is being read, before a socket is bound, and their text therefore lacks
  // the host after "tcp".
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(port),
       "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use"},
      {"nonsense", "listen tcp: address nonsense: missing port in address"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
  };
  for (const auto& c : cases) {
    auto s = Server::New(*store, log);
    Status st = s->Start(c.addr);  // returns at once
    ASSERT_FALSE(st.has_value()) << c.addr;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // The record shows the address as it was given, with port 0, not the port that was chosen.
  EXPECT_NE(sink->Text().find("\"msg\":\"api listening\",\"addr\":\"127.0.0.1:0\""),
            std::string::npos);

  EXPECT_TRUE(first->Shutdown(std::chrono::steady_clock::now() + seconds(10)).has_value());
  t.join();
  EXPECT_TRUE(first_result.has_value());

  // Shutdown before Start: no error, and the Start that follows serves nothing.
  auto early = Server::New(*store, log);
  // The deadline is already due, but with nothing running there is nothing to wait for.
  EXPECT_TRUE(early->Shutdown(std::chrono::steady_clock::now()).has_value());
  // Called on the test's own thread: if Start began to serve here, the test would hang.
  EXPECT_TRUE(early->Start("127.0.0.1:0").has_value());
}

TEST_F(ApiTest, ConcurrentClientsWhileTablesChange) {
  Start();
  auto table = store_->Table({"edge1", rib::RibKind::kLocRib, 4});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000 && !stop; i++) {
      IPPrefix p = IPPrefix::MustParse("10.2." + std::to_string(i % 250) + ".0/24");
      if (i % 3 == 2) {
        // Names the same peer as the upsert below. Some removals come before any insert, the first
        // at i = 2, so removing an absent prefix is covered too.
        table->Remove(p, IPAddr::MustParse("192.0.2.7"), 0);
      } else {
        table->Upsert(p, path("192.0.2.7", "192.0.2.7", "65007", true));
      }
    }
  });
  const std::string targets[] = {"/v1/vantages/edge1/lpm?ip=10.2.3.4", "/v1/prefix/10.2.7.1",
                                 "/v1/vantages/edge1/routes?prefix=10.0.0.0/8&limit=50",
                                 "/v1/vantages", "/ready"};
  // Shared by the four client threads.
  std::atomic<int> ok{0}, limited{0}, bad{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; c++) {
    // c is captured by value because the loop variable has moved on by the time the thread uses
    // it.
    clients.emplace_back([&, c] {
      Client cl(port_);  // one kept-alive connection per client thread
      for (int i = 0; i < 40; i++) {
        // Starting at a different target per client keeps the threads on different routes at the
        // same step.
        const std::string& t = targets[(c + i) % 5];
        if (!cl.Send("GET " + t + " HTTP/1.1\r\nHost: t\r\n\r\n")) break;
        auto r = cl.Read();
        if (!r) break;
        // 404 is a fair answer while 10.2.x.0/24 comes and goes; 503 before EOR.
        if (r->status == 200 || r->status == 404 || r->status == 503) {
          ok++;
        } else if (r->status == 429) {
          limited++;
        } else {
          bad++;
        }
      }
    });
  }
  // Clients first, then the stop flag, then the writer: the tables keep changing for as long as
  // the writer has rounds left and clients are asking.
  for (auto& t : clients) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
  // All four clients share 127.0.0.1's bucket: the burst of 100 is served,
  // and the few tokens that refill during the run.
  EXPECT_EQ(ok + limited, 160);
  EXPECT_GE(ok, 100);
  // 4 clients with 40 requests each; the refused ones are logged as well.
  EXPECT_EQ(HttpLines().size(), 160u);
}

// --- hostile and broken clients --------------------------------------------

TEST_F(ApiTest, MalformedRequestsAreRefused) {
  Start();
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0 = closed without an answer
  };
  const std::string big_header =
      "GET /health HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(10000, 'a') + "\r\n\r\n";
  const std::string long_line = "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n";
  const Case cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"HTTP/2 text", "GET /health HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"unsupported version", "GET /health HTTP/1.2\r\nHost: t\r\n\r\n", 505},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"missing Host", "GET /health HTTP/1.1\r\n\r\n", 400},
      {"header without colon", "GET /health HTTP/1.1\r\nHost: t\r\nbroken\r\n\r\n", 400},
      {"over-long header", big_header, 431},
      {"over-long request line", long_line, 431},
      {"binary noise", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400},
      {"hang-up mid-header", "GET /health HTTP/1.1\r\nHo", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(port_);
    ASSERT_TRUE(cl.Send(c.bytes));
    if (c.status == 0) continue;  // the client gives up; the server must not mind
    std::string raw = cl.ReadAll();
    EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << raw;
    EXPECT_NE(raw.find("Connection: close"), std::string::npos);
  }
  // The server is unharmed.
  EXPECT_EQ(Get("/health").status, 200);
}

// Log records with message `msg`.
std::vector<std::string> recordsOf(MemoryLogSink& sink, const std::string& msg) {
  std::vector<std::string> out;
  for (auto& l : sink.Lines()) {
    if (l.find("\"msg\":\"" + msg + "\"") != std::string::npos) out.push_back(l);
  }
  return out;
}

// The descriptor the process would get next: every lower one is in use, so
// a soft limit of this value leaves none to open.
int nextDescriptor() {
  int fd = dup(0);
  close(fd);
  return fd;
}

// Sets the soft descriptor limit for the scope.
class SoftFdLimit {
 public:
  explicit SoftFdLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit l = saved_;
    l.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &l), 0);
  }
  ~SoftFdLimit() { Restore(); }
  void Restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Every slot busy (a request begun and not finished): nothing can give way,
// so a newcomer is closed unanswered.
TEST_F(ApiTest, ConnectionsBeyondTheCapAreClosedUnanswered) {
  struct Case {
    const char* name;
    int max_connections;
    bool tight_fd_limit;  // the cap comes from RLIMIT_NOFILE less the reserve
  };
  const Case cases[] = {
      {"max_connections", 3, false},
      {"descriptor reserve", 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<MemoryLogSink>();
    Options o;
    o.max_connections = c.max_connections;
    std::optional<SoftFdLimit> limit;
    if (c.tight_fd_limit) {
      // Room for this process's own descriptors and clients; three for the API.
      const int soft = nextDescriptor() + 200;
      limit.emplace(static_cast<rlim_t>(soft));
      o.fd_reserve = soft - 3;
    }
    Start(o);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; i++) {
      held.push_back(std::make_unique<Client>(port_));
      // Served once, then a second request whose headers never end.
      ASSERT_TRUE(held.back()->Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
      ASSERT_TRUE(held.back()->Read().has_value()) << i;
      ASSERT_TRUE(held.back()->Send("GET /health HTTP/1.1\r\nHost: t\r\n"));
    }
    std::this_thread::sleep_for(milliseconds(100));  // the server has read those bytes
    for (int i = 0; i < 2; i++) {
      Client over(port_);
      ASSERT_TRUE(over.Connected());
      EXPECT_TRUE(over.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
      EXPECT_EQ(over.ReadAll(), "");  // closed without a byte
    }
    auto refused = recordsOf(*sink_, "api connection refused");
    ASSERT_EQ(refused.size(), 1u);  // once a minute at most
    EXPECT_NE(refused[0].find("\"max_connections\":3,\"suppressed\":0"), std::string::npos)
        << refused[0];
    // A slot that frees is taken again.
    held.pop_back();
    bool served = false;
    for (int i = 0; i < 100 && !served; i++) {
      Client again(port_);
      again.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
      served = again.Read().has_value();
      if (!served) std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_TRUE(served);
    held.clear();
    Stop();
  }
}

// Slots held by connections that wait for a request (never sent one, or
// idle between requests) give way: a newcomer takes the slot of the oldest,
// which is closed; the others keep theirs, and one with a request under way
// is passed over however old it is.
TEST_F(ApiTest, NewcomerAtTheCapTakesTheOldestIdleSlot) {
  struct Case {
    const char* name;
    bool served_before;  // kept alive after one answer, else silent from the start
    bool oldest_busy;    // the oldest has begun a request it has not finished
  };
  const Case cases[] = {
      {"silent", false, false},
      {"idle between requests", true, false},
      {"oldest busy", false, true},
  };
  const std::string request = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<MemoryLogSink>();
    Options o;
    o.max_connections = 3;
    Start(o);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; i++) {
      held.push_back(std::make_unique<Client>(port_));
      ASSERT_TRUE(held.back()->Connected());
      if (c.served_before) {
        ASSERT_TRUE(held.back()->Send(request));
        ASSERT_TRUE(held.back()->Read().has_value()) << i;
      }
      if (c.oldest_busy && i == 0) {
        ASSERT_TRUE(held.back()->Send(request.substr(0, 20)));
      }
      std::this_thread::sleep_for(milliseconds(20));  // accepted in this order
    }
    std::this_thread::sleep_for(milliseconds(100));  // the server has read what they sent
    const std::array<int, 2> victims = c.oldest_busy ? std::array{1, 2} : std::array{0, 1};
    const int survivor = c.oldest_busy ? 0 : 2;
    std::vector<std::unique_ptr<Client>> fresh;  // kept, so that each one holds its slot
    for (int i = 0; i < 2; i++) {
      fresh.push_back(std::make_unique<Client>(port_));
      ASSERT_TRUE(fresh.back()->Send(request));
      auto r = fresh.back()->Read();
      ASSERT_TRUE(r.has_value()) << i;
      EXPECT_EQ(r->status, 200);
      EXPECT_TRUE(held[victims[i]]->ClosedWithin(seconds(5))) << i;
    }
    ASSERT_TRUE(held[survivor]->Send(c.oldest_busy ? request.substr(20) : request));
    auto r = held[survivor]->Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(recordsOf(*sink_, "api connection refused").empty());
    auto evicted = recordsOf(*sink_, "api idle connection closed for a new one");
    ASSERT_EQ(evicted.size(), 1u);  // once a minute at most
    EXPECT_NE(evicted[0].find("\"max_connections\":3,\"suppressed\":0"), std::string::npos)
        << evicted[0];
    held.clear();
    fresh.clear();
    Stop();
  }
}

TEST_F(ApiTest, AcceptBacksOffWhileOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors of their own in their checks
  // (UBSan's memory probe is a pipe) and report false errors without them.
  GTEST_SKIP() << "needs a process whose runtime opens no descriptors";
#endif
  Start();
  // Sockets made while descriptors remain, connected once none do: the
  // server's accept then fails with EMFILE while the connections wait.
  std::vector<int> fds;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) close(fd);
    }
  } close_all{fds};
  for (int i = 0; i < 4; i++) fds.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  SoftFdLimit limit(static_cast<rlim_t>(nextDescriptor()));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : fds) ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::this_thread::sleep_for(milliseconds(1500));
  auto failed = recordsOf(*sink_, "api accept failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(R"("err":"too many open files","suppressed":0)"), std::string::npos)
      << failed[0];
  // Descriptors back: the waiting connections are taken and answered.
  limit.Restore();
  const std::string req = "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  for (int fd : fds) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char buf[12] = {};
    EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_WAITALL), 12);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
  }
}

TEST_F(ApiTest, SlowAndIdleClientsTimeOut) {
  Options o;
  // Both limits are far below the 5 seconds the client waits, so a close in time comes from the
  // server.
  o.read_header_timeout = Duration::Milliseconds(200);
  o.idle_timeout = Duration::Milliseconds(200);
  Start(o);
  Client silent(port_);  // connects and says nothing
  Client slow(port_);    // starts a request and never finishes its headers
  // The blank line that would end the headers is missing, so the server keeps waiting for more.
  ASSERT_TRUE(slow.Send("GET /health HTTP/1.1\r\nHost: t\r\n"));
  Client idle(port_);  // one request, then keeps the connection without using it
  ASSERT_TRUE(idle.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The answer has to be taken off the socket first; unread bytes would make ClosedWithin see data
  // instead of the close.
  ASSERT_TRUE(idle.Read().has_value());
  EXPECT_TRUE(silent.ClosedWithin(seconds(5)));
  EXPECT_EQ(slow.ReadAll(), "");  // closed without an answer
  EXPECT_TRUE(idle.ClosedWithin(seconds(5)));
}

TEST_F(ApiTest, RequestBodiesAreBounded) {
  Start();
  struct Case {
    const char* name;
    std::string request;
    bool kept;  // the connection serves the next request
  };
  // Uses /metrics because that route accepts POST, which leaves the body as the only thing that
  // varies.
  auto post = [](const std::string& body) {
    return "POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  auto chunked = [](size_t n) {
    std::string out = "POST /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each chunk is 1,000 bytes, 3e8 in hexadecimal, so n is rounded up to full thousands; the
    // zero chunk ends the body.
    for (size_t i = 0; i < n; i += 1000) out += "3e8\r\n" + std::string(1000, 'c') + "\r\n";
    return out + "0\r\n\r\n";
  };
  // The limit is 4,096 bytes, inclusive: 4,096 keeps the connection and 4,097 costs it. Chunked
  // bodies fall under the same rule, 3,000 staying below and 20,000 going above.
  const Case cases[] = {
      {"small body", post(std::string(100, 'b')), true},
      {"body at the limit", post(std::string(4096, 'b')), true},
      {"body over the limit", post(std::string(4097, 'b')), false},
      {"large body", post(std::string(64 << 10, 'b')), false},
      {"small chunked body", chunked(3000), true},
      {"large chunked body", chunked(20000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(port_);
    cl.Send(c.request);  // the server may stop reading a large body early
    auto r = cl.Read();
    ASSERT_TRUE(r.has_value());
    // The size of the body does not change the answer, only whether the connection lives on.
    EXPECT_EQ(r->status, 200);
    // A chunked body's size shows only while draining it, after the answer.
    if (c.kept) {
      EXPECT_NE(r->Header("Connection"), "close");
    } else {
      EXPECT_TRUE(cl.ClosedWithin(seconds(5)));
      continue;
    }
    // Shows that the body was drained: leftover bytes would be read as the start of this request
    // and spoil it.
    ASSERT_TRUE(cl.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto next = cl.Read();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, 200);
  }
}

TEST_F(ApiTest, PipelinedAndHeadRequests) {
  Start();
  Client cl(port_);
  // All three go out in one call before any answer is read, so the server has to keep the surplus
  // bytes and answer in order.
  ASSERT_TRUE(
      cl.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"
              "HEAD /metrics HTTP/1.1\r\nHost: t\r\n\r\n"
              "GET /v1/vantages/edge3/peers HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto a = cl.Read();
  // The flag is needed because the answer announces a length but has no body; without it, the
  // client would swallow the third answer as that body.
  auto b = cl.Read(/*head=*/true);
  auto c = cl.Read();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->body, "{\n \"status\": \"ok\"\n}\n");
  EXPECT_EQ(b->status, 200);
  EXPECT_NE(b->Header("Content-Length"), "0");  // the length a GET would get, without the body
  EXPECT_EQ(c->body, "[]\n");
}

}  // namespace
}  // namespace vizo::api
