// What the API adds for operators behind proxies and for monitoring: the
// client behind a trusted reverse proxy, the fan-out with its prefix in the
// query, the request metrics by route, and the served OpenAPI document.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "api/internal/forwarded.h"
#include "api/server.h"
#include "http_client.h"
#include "metrics/metrics.h"
#include "rib/store.h"

namespace vizo::api {
namespace {

using std::chrono::seconds;
using testing::Fetch;
using testing::HttpResponse;

std::vector<IPPrefix> prefixes(std::initializer_list<const char*> texts) {
  std::vector<IPPrefix> out;
  for (const char* t : texts) out.push_back(IPPrefix::MustParse(t));
  return out;
}

TEST(ForwardedClient, BelievesOnlyTheChainOfTrustedHops) {
  const auto trusted = prefixes({"127.0.0.0/8", "10.0.0.0/8", "2001:db8:f::/48"});
  struct Case {
    const char* name;
    const char* remote;
    // One element per header field, since a request may repeat the header and each field may
    // itself hold a comma-separated list.
    std::vector<std::string_view> xff;
    const char* want;
  } cases[] = {
      {"one proxy", "127.0.0.1:4000", {"198.51.100.7"}, "198.51.100.7"},
      {"untrusted peer: header ignored", "192.0.2.1:4000", {"198.51.100.7"}, ""},
      {"rightmost untrusted wins over a forged left part",
       "127.0.0.1:1",
       {"203.0.113.66, 198.51.100.7, 10.1.1.1"},
       "198.51.100.7"},
      {"several header fields read as one list",
       "127.0.0.1:1",
       {"203.0.113.66", "198.51.100.7 ,10.1.1.1"},
       "198.51.100.7"},
      {"all hops trusted: the leftmost", "127.0.0.1:1", {"10.9.9.9, 10.1.1.1"}, "10.9.9.9"},
      {"ports and brackets as proxies write them",
       "[2001:db8:f::1]:443",
       {"[2001:db8::7]:5555"},
       "2001:db8::7"},
      {"mapped addresses compare as IPv4",
       "[::ffff:127.0.0.1]:1",
       {"::ffff:198.51.100.7"},
       "198.51.100.7"},
      {"garbage ends the chain", "127.0.0.1:1", {"198.51.100.7, bogus, 10.1.1.1"}, "10.1.1.1"},
      {"garbage right at the proxy", "127.0.0.1:1", {"unknown"}, ""},
      {"empty header", "127.0.0.1:1", {""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forwardedClient(c.remote, c.xff, trusted), c.want) << c.name;
  }
  EXPECT_EQ(forwardedClient("127.0.0.1:1", {"198.51.100.7"}, {}), "") << "nothing trusted";
}

class ServiceTest : public ::testing::Test {
 protected:
  // Only the store is built here. The server waits for Start, so that each test can pick its
  // options first.
  void SetUp() override {
    store_ = rib::NewStore();
    store_->Register("edge1", "bmp");
    rib::Path p;
    p.Peer = IPAddr::MustParse("192.0.2.1");
    p.NextHop = IPAddr::MustParse("192.0.2.1");
    p.ASPath = rib::Intern("65001");
    p.Origin = rib::Intern("i");
    p.Best = true;
    // Only the IPv4 loc-rib gets a path. A diff of edge1 against its own adj-in-pre therefore
    // finds the path on one side alone.
    store_->Table({"edge1", rib::RibKind::kLocRib, 4})
        ->Upsert(IPPrefix::MustParse("10.0.0.0/8"), p);
  }
  void TearDown() override {
    // Without a server there is no running thread either, and joining such a thread would throw.
    if (!srv_) return;
    // Shutdown comes before the join because the thread sits inside Server::Start until the server
    // ends.
    EXPECT_TRUE(srv_->Shutdown(std::chrono::steady_clock::now() + seconds(10)).has_value());
    thread_.join();
  }
  void Start(Options opts) {
    // The logger takes the sink_ of this moment, so a test that wants a fresh log must replace
    // sink_ before calling Start. JSON format matters too: Remotes searches for JSON text.
    srv_ = Server::New(*store_, Logger(sink_, Level::kInfo, LogFormat::kJSON), std::move(opts));
    // Port 0 lets the system choose a free port; WaitListening then reports which one it was.
    thread_ = std::thread([this] { (void)srv_->Start("127.0.0.1:0"); });
    port_ = srv_->WaitListening(seconds(10));
    // A fatal assertion in a helper leaves only the helper: the test body goes on after a failed
    // Start.
    ASSERT_NE(port_, 0);
  }
  HttpResponse Get(std::string_view target, std::string_view headers = "") {
    auto r = Fetch(port_, "GET", target, headers);
    EXPECT_TRUE(r.has_value()) << target;
    // A failed fetch is recorded as a test failure, yet the caller still gets an empty response it
    // can inspect without a crash.
    return r.value_or(HttpResponse{});
  }
  // The "remote" of every access-log record so far.
  std::vector<std::string> Remotes() {
    std::vector<std::string> out;
    for (const std::string& l : sink_->Lines()) {
      size_t at = l.find("\"remote\":\"");
      if (l.find("\"msg\":\"http\"") == std::string::npos || at == std::string::npos) continue;
      // Skips the 10 characters of "remote":" so that the value runs from here to the next quote.
      at += 10;
      out.push_back(l.substr(at, l.find('"', at) - at));
    }
    return out;
  }

  std::unique_ptr<rib::Store> store_;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  std::unique_ptr<Server> srv_;
  std::thread thread_;
  uint16_t port_ = 0;
};

TEST_F(ServiceTest, ClientBehindATrustedProxyIsKeyedAndLogged) {
  for (bool trusting : {true, false}) {
    SCOPED_TRACE(trusting ? "trusted proxy" : "no trusted proxy");
    // Ends the server of the previous round; in the first round there is none and the call does
    // nothing. The last round's server is left to the framework's own TearDown.
    TearDown();
    // TearDown leaves srv_ set. If the next Start failed to replace it, a second TearDown would
    // join a thread already joined.
    srv_.reset();
    sink_ = std::make_shared<MemoryLogSink>();
    Options o;
    o.rate_limit = 0.5;  // one token per 2 s: none comes back within the test
    o.rate_burst = 1;
    if (trusting) o.trusted_proxies = prefixes({"127.0.0.0/8"});
    Start(o);
    const std::string a = "X-Forwarded-For: 203.0.113.9, 198.51.100.7\r\n";
    const std::string b = "X-Forwarded-For: 198.51.100.8\r\n";
    EXPECT_EQ(Get("/health", a).status, 200);
    HttpResponse again = Get("/health", a);
    EXPECT_EQ(again.status, 429);
    EXPECT_EQ(again.Header("Retry-After"), "2");
    // Another client behind the same proxy has a bucket of its own only
    // when the proxy is trusted.
    EXPECT_EQ(Get("/health", b).status, trusting ? 200 : 429);
    auto remotes = Remotes();
    // The refused request is logged as well, so three requests give three records, and index 2 is
    // client b.
    ASSERT_EQ(remotes.size(), 3u);
    if (trusting) {
      EXPECT_EQ(remotes[0], "198.51.100.7");
      EXPECT_EQ(remotes[2], "198.51.100.8");
    } else {
      // Without trust the record keeps the socket peer with its port, which changes from run to
      // run, so only the start is compared.
      EXPECT_EQ(remotes[0].rfind("127.0.0.1:", 0), 0u) << remotes[0];
    }
  }
}

TEST_F(ServiceTest, FanoutWithThePrefixInTheQuery) {
  Start({});
  const std::string want = Get("/v1/prefix/10.0.0.0%2F8?afi=4").body;
  // Makes sure the reference body is a real answer for the prefix; otherwise equal error bodies
  // would pass the comparisons below.
  ASSERT_NE(want.find("\"query\": \"10.0.0.0/8\""), std::string::npos) << want;
  // The slash may stand raw or encoded in a query, and the order of parameters must not matter.
  for (const char* target : {"/v1/prefix?q=10.0.0.0/8&afi=4", "/v1/prefix?q=10.0.0.0%2F8&afi=4",
                             "/v1/prefix?afi=4&q=10.0.0.0/8"}) {
    HttpResponse r = Get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, want) << target;
  }
  for (const char* target : {"/v1/prefix", "/v1/prefix?q=", "/v1/prefix?q=foo"}) {
    HttpResponse r = Get(target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_NE(r.body.find("q must be an IP address or prefix"), std::string::npos) << r.body;
  }
}

TEST_F(ServiceTest, RequestMetricsByRoutePattern) {
  Start({});
  auto& m = metrics::Vizo();
  const std::string peers = "/v1/vantages/{v}/peers";
  // The counters are shared by the whole process and other tests add to them, so only the increase
  // since here is checked.
  const uint64_t ok0 = m.http_requests_total.Value({peers, "200"});
  const uint64_t missing0 = m.http_requests_total.Value({peers, "404"});
  const uint64_t unmatched0 = m.http_requests_total.Value({kUnmatchedRoute, "404"});
  EXPECT_EQ(Get("/v1/vantages/edge1/peers").status, 200);
  // An unknown vantage still matches the route, so its 404 counts under the pattern and not as
  // unmatched.
  EXPECT_EQ(Get("/v1/vantages/nope/peers").status, 404);
  // Every unknown path lands in one series, however many a scan tries.
  for (int i = 0; i < 5; i++) EXPECT_EQ(Get("/scan/" + std::to_string(i)).status, 404);
  EXPECT_EQ(m.http_requests_total.Value({peers, "200"}), ok0 + 1);
  EXPECT_EQ(m.http_requests_total.Value({peers, "404"}), missing0 + 1);
  EXPECT_EQ(m.http_requests_total.Value({kUnmatchedRoute, "404"}), unmatched0 + 5);
  EXPECT_FALSE(m.http_requests_total.Has({"/scan/0", "404"}));
  // No starting count was taken for the durations, hence at least the two requests made here.
  EXPECT_GE(m.http_request_duration_seconds.Count({peers}), 2u);
}

// Covering, search and diff through the whole server, so that their bodies
// are among the answers checked against the OpenAPI document.
TEST_F(ServiceTest, SearchEndpointsAnswerThroughTheServer) {
  Start({});
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/v1/vantages/edge1/covering?prefix=10.1.0.0/16", 200},
      {"/v1/vantages/edge1/covering?prefix=192.0.2.0/24", 200},
      {"/v1/vantages/edge1/covering", 400},
      {"/v1/vantages/nope/covering?prefix=10.0.0.0/8", 404},
      {"/v1/search?origin=65001", 200},
      {"/v1/search?aspath=%5E65001%24&rib=any", 200},
      {"/v1/search?origin=65009", 200},
      {"/v1/search", 400},
      {"/v1/search?origin=1&vantage=nope", 404},
      {"/v1/diff?a=edge1&b=edge1&count=true", 200},
      {"/v1/diff?a=edge1&b=edge1&rib_b=adj-in-pre&mode=paths&count=true", 200},
      {"/v1/diff?a=edge1", 400},
      {"/v1/diff?a=edge1&b=nope", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.target).status, c.status) << c.target;
}

// The same with route origin validation: every path record gains its
// state, and these bodies too are checked against the document.
TEST_F(ServiceTest, AnswersCarryTheValidationStateThroughTheServer) {
  const rpki::VRP roa[] = {{IPPrefix::MustParse("10.0.0.0/8"), 8, 65001}};
  std::shared_ptr<const rpki::VRPSet> set = rpki::VRPSet::Build(roa);
  Options o;
  o.vrps = [set] { return set; };
  Start(o);
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/v1/vantages/edge1/lpm?ip=10.1.2.3", 200},
      {"/v1/vantages/edge1/routes?prefix=10.0.0.0/8", 200},
      {"/v1/prefix/10.1.2.3", 200},
      {"/v1/vantages/edge1/covering?prefix=10.1.0.0/16", 200},
      {"/v1/search?rpki=valid", 200},
      {"/v1/search?rpki=invalid", 200},
      {"/v1/search?rpki=maybe", 400},
      {"/v1/diff?a=edge1&b=edge1&rib_b=adj-in-pre", 200},
  };
  for (const auto& c : cases) {
    HttpResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // The search for invalid paths matches nothing here, so its 200 has no path record to carry a
    // state.
    if (r.status == 200 && std::string_view(c.target).find("invalid") == std::string_view::npos) {
      // The newline right after the value, with no comma, means that rpki must be the last member
      // of its record.
      EXPECT_NE(r.body.find("\"rpki\": \"valid\"\n"), std::string::npos) << c.target << r.body;
    }
  }
}

TEST_F(ServiceTest, ServesItsOpenAPIDocument) {
  Start({});
  HttpResponse r = Get("/v1/openapi.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Read in binary mode because the served body must equal the file byte for byte.
  std::ifstream f(VIZO_SOURCE_DIR "/src/api/openapi.json", std::ios::binary);
  std::stringstream want;
  want << f.rdbuf();
  EXPECT_EQ(r.body, want.str());
}

}  // namespace
}  // namespace vizo::api
