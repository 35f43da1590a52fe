// The poller against a local switch stand-in, writing a real store.
#include "ingest/rpcapi/poller.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "ingest/rpcapi/request.h"
#include "metrics/metrics.h"
#include "test_server.h"

namespace vizo::rpcapi {
namespace {

using testing::Answer;
using testing::HTTP;
using testing::Request;
using testing::TestServer;

// Runs a Poller against an in-process HTTP server that answers from fixture files, then checks the
// tables, peers, metrics and log lines it leaves. A Harness joins one Switch, one TestServer, one
// store and one Poller under one vantage name. A poll's request reaches Switch::Serve on a server
// thread, and its outcome lands in the store, which the test reads back. Metrics are reached
// through metrics::Vizo() and outlive a Harness, so each test uses a vantage name of its own and
// compares counters with an earlier reading. The last test needs no server and calls the table and
// peer builders directly.
std::string Fixture(const std::string& name) {
  std::ifstream f(std::string(VIZO_SOURCE_DIR) + "/tests/rpcapi/testdata/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Element(const std::string& text) {
  std::string out = R"({"sourceDetails":)";
  appendJSONString(out, text);
  return out + "}";
}

// A switch that answers the four commands from the fixtures, with knobs.
struct Switch {
  // Serve runs on the server's connection threads, so a test that changes a knob or reads
  // `formats` while a poll may be in flight takes this lock first.
  std::mutex mu;
  bool noJSON = false;      // -3005 for "json"
  bool noJSONEver = false;  // -3005 for "text" too
  bool noDetails = false;   // results without "sourceDetails"
  int status = 200;
  int results = 4;
  std::string v4table = Fixture("show_ip_bgp.txt");
  std::string v6summary = Fixture("show_bgp_ipv6_unicast_summary.txt");
  std::chrono::milliseconds delay{0};
  // One entry per request, not per poll: a poll that falls back from JSON to text adds two.
  std::vector<std::string> formats;

  // Back to a well-behaved switch (the request log stays).
  void Reset() {
    // Takes the lock itself, so the caller must not hold `mu`; std::mutex is not recursive.
    std::lock_guard<std::mutex> l(mu);
    noJSON = noJSONEver = noDetails = false;
    status = 200;
    results = 4;
    v4table = Fixture("show_ip_bgp.txt");
    v6summary = Fixture("show_bgp_ipv6_unicast_summary.txt");
    delay = {};
  }

  Answer Serve(const Request& r) {
    std::lock_guard<std::mutex> l(mu);
    // Plain substring search in the raw body: it matches only if the client writes no space after
    // the colon, and anything else counts as text.
    const bool json = r.body.find(R"("format":"json")") != std::string::npos;
    formats.push_back(json ? "json" : "text");
    // Checked before the other knobs, so a bad status hides them. The delay is only handed on:
    // TestServer sleeps after Serve has returned, so `mu` is free during the wait.
    if (status != 200) return {HTTP(status, "{}"), delay};
    // The refusal is a JSON error inside an HTTP 200 reply, still with four result elements, so
    // neither the status nor the result count gives it away.
    if ((json && noJSON) || noJSONEver) {
      return {
          HTTP(200, R"({"result":[{"errorCode":-3005,"errorDesc":"cannot render"},{},{},{}]})")};
    }
    // Results carry no command name, so position alone ties a text to its command: both tables
    // first, then both summaries, IPv4 before IPv6 in each pair.
    const std::string texts[] = {v4table, Fixture("show_bgp_ipv6_unicast.txt"),
                                 Fixture("show_ip_bgp_summary.txt"), v6summary};
    std::string body = R"({"jsonrpc":"2.0","id":"1","result":[)";
    for (int i = 0; i < results; i++) {
      if (i) body += ",";
      // The modulo keeps the index inside `texts` should a test ask for more than four results.
      body += noDetails ? "{}" : Element(texts[i % 4]);
    }
    return {HTTP(200, body + "]}"), delay};
  }
};

// Member order matters, as destruction runs backwards: the poller goes before the store it was
// given, and the server joins its threads before the Switch they call into is gone.
struct Harness {
  Switch sw;
  // The handler keeps a pointer to this Harness. The mutex in Switch makes Harness neither
  // copyable nor movable, so that pointer stays good.
  TestServer srv{[this](const Request& r) { return sw.Serve(r); }};
  std::unique_ptr<rib::Store> store = rib::NewStore();
  std::shared_ptr<MemoryLogSink> logs = std::make_shared<MemoryLogSink>();
  std::string vantage;
  std::unique_ptr<Poller> poller;

  explicit Harness(std::string id, Duration interval = Duration::Seconds(60))
      : vantage(std::move(id)) {
    store->Register(vantage, "rpcapi");
    // Debug level lets every message through, which gives an empty log its full meaning in
    // StopDuringRequest.
    Logger log = Logger(logs, Level::kDebug, LogFormat::kJSON).With({{"vantage", vantage}});
    poller = NewPoller(vantage, NewClient(srv.URL(), "u:p"), interval, *store, log);
  }
  std::shared_ptr<rib::Table> Table(int afi) {
    return store->Table({vantage, rib::RibKind::kLocRib, afi});
  }
  // A vantage the store does not list gives a default VantageMeta, not an error.
  rib::VantageMeta Meta() {
    for (auto& m : store->Vantages()) {
      if (m.ID == vantage) return m;
    }
    return {};
  }
};

std::vector<std::string> Paths(const std::shared_ptr<rib::Table>& t, const char* prefix) {
  std::vector<std::string> out;
  auto paths = t->Get(IPPrefix::MustParse(prefix));
  if (!paths) return out;
  for (const auto& p : *paths) {
    out.push_back(std::to_string(p.PathID) + " " + p.NextHop.String() + " [" +
                  std::string(p.ASPath.view()) + "] " + std::string(p.Origin.view()) + " lp" +
                  std::to_string(p.LocalPref) + " med" + std::to_string(p.MED) +
                  (p.Best ? " best" : ""));
  }
  return out;
}

TEST(Poller, SuccessfulPollInstallsTablesPeersAndMetrics) {
  Harness f("poll-ok");
  auto& m = metrics::Vizo();
  const uint64_t polls = m.poll_duration_seconds.Count({"poll-ok"});
  ASSERT_TRUE(f.poller->PollOnce({}));

  auto t4 = f.Table(4), t6 = f.Table(6);
  EXPECT_EQ(t4->Size(), 6);  // 10.4/24 (s>) and 10.6/16 (no '*') are not stored
  EXPECT_EQ(t6->Size(), 5);
  EXPECT_FALSE(t4->Stale());
  EXPECT_TRUE(t4->EOR());
  // Best is only a flag and does not move a path to the front: here the best one has ID 1.
  EXPECT_EQ(Paths(t4, "10.2.0.0/16"),
            (std::vector<std::string>{"0 192.0.2.9 [65030 65020] i lp0 med100",
                                      "1 192.0.2.1 [65010 65020] i lp0 med20 best"}));
  EXPECT_EQ(Paths(t4, "10.3.0.0/16"),
            (std::vector<std::string>{"0 10.255.0.2 [65040 {65041,65042}] e lp100 med0 best",
                                      "1 10.255.0.3 [65040] ? lp100 med0"}));
  EXPECT_TRUE(Paths(t4, "10.4.0.0/24").empty());
  EXPECT_TRUE(Paths(t4, "10.6.0.0/16").empty());
  EXPECT_EQ(Paths(t6, "2001:db8:100::/48").size(), 2u);
  const auto& got = t4->Get(IPPrefix::MustParse("10.1.0.0/16"));
  ASSERT_TRUE(got);
  EXPECT_FALSE((*got)[0].Peer.IsValid());
  // One timestamp for the whole poll, taken before the tables were replaced.
  const auto v6 = t6->Get(IPPrefix::MustParse("2001:db8::/32"));
  ASSERT_TRUE(v6);
  EXPECT_EQ((*got)[0].Received, (*v6)[0].Received);
  EXPECT_LE((*got)[0].Received, t4->Updated());

  auto peers = f.store->Peers("poll-ok");
  ASSERT_EQ(peers.size(), 11u);
  EXPECT_EQ(peers.front().AFI, 4);
  EXPECT_EQ(peers.back().AFI, 6);
  auto meta = f.Meta();
  EXPECT_TRUE(meta.SessionUp);
  EXPECT_EQ(meta.LastError, "");

  EXPECT_EQ(m.routes.Value({"poll-ok", "loc-rib", "4"}), 10);  // rows, not prefixes
  // Fits the table above: 5 prefixes, one of them with two paths, make 6 rows.
  EXPECT_EQ(m.routes.Value({"poll-ok", "loc-rib", "6"}), 6);
  EXPECT_EQ(m.rib_stale.Value({"poll-ok"}), 0);
  EXPECT_EQ(m.rib_updated_seconds.Value({"poll-ok", "loc-rib", "6"}),
            static_cast<double>(t6->Updated().UnixSeconds()));
  EXPECT_EQ(m.peer_up.Value({"poll-ok", "192.0.2.1", "4"}), 1);
  EXPECT_EQ(m.peer_up.Value({"poll-ok", "192.0.2.77", "4"}), 0);
  // The zone is part of the peer label; without it link-local neighbours on different interfaces
  // could share one series.
  EXPECT_EQ(m.peer_up.Value({"poll-ok", "fe80::a:1%Ethernet1", "6"}), 1);
  EXPECT_EQ(m.poll_duration_seconds.Count({"poll-ok"}), polls + 1);
}

// Failed polls: the error text, its metric reason, and the store's marks.
TEST(Poller, FailureBookkeeping) {
  struct Case {
    std::string name;
    // Runs under the Switch's lock after one good poll, so each failure hits a store that already
    // holds data.
    std::function<void(Switch&)> set;
    std::string err;  // "URL" stands for the switch's URL
    std::string reason;
    bool json = true;  // the poller still asks for JSON afterwards
  } cases[] = {
      {"HTTP status", [](Switch& s) { s.status = 500; }, "rpcapi URL: HTTP 500", "transport"},
      {"result count", [](Switch& s) { s.results = 3; }, "got 3 results for 4 commands",
       "transport"},
      {"text not rendered either", [](Switch& s) { s.noJSONEver = true; },
       "rpcapi: switch cannot render json", "transport", false},
      {"IPv4 table, half read",
       [](Switch& s) { s.v4table = s.v4table.substr(0, s.v4table.find("*>i10.5")) + "*> x\n"; },
       "show ip bgp: line 16: wrapped prefix \"x\": netip.ParsePrefix(\"x\"): no '/'", "parse"},
      {"IPv6 summary", [](Switch& s) { s.v6summary = "garbage\n"; },
       "show bgp ipv6 unicast summary: no summary header found", "parse"},
      {"no sourceDetails", [](Switch& s) { s.noDetails = true; },
       "show ip bgp summary: no summary header found", "parse"},
  };
  auto& m = metrics::Vizo();
  for (const auto& c : cases) {
    Harness f("poll-fail-" + c.name);
    // This poll must succeed, or there would be no tables and peers to keep and mark stale below.
    ASSERT_TRUE(f.poller->PollOnce({})) << c.name;
    {
      std::lock_guard<std::mutex> l(f.sw.mu);
      c.set(f.sw);
    }
    const uint64_t errs = m.poll_errors_total.Value({f.vantage, c.reason});
    auto st = f.poller->PollOnce({});
    ASSERT_FALSE(st) << c.name;
    std::string want = c.err;
    // The server's port is chosen at run time, so the expected text can only be completed here.
    // Cases without the placeholder are left as they are.
    if (auto p = want.find("URL"); p != std::string::npos) want.replace(p, 3, f.srv.URL());
    EXPECT_EQ(st.error().Text(), want) << c.name;
    EXPECT_EQ(st.error().HasKind(parseError), c.reason == "parse") << c.name;
    EXPECT_EQ(m.poll_errors_total.Value({f.vantage, c.reason}), errs + 1) << c.name;
    EXPECT_EQ(m.rib_stale.Value({f.vantage}), 1) << c.name;
    // Old contents stay, flagged stale; the peer list stays too.
    EXPECT_TRUE(f.Table(4)->Stale() && f.Table(6)->Stale()) << c.name;
    // For the half-read table this shows that rows parsed before the bad line do not reach the
    // store: the cut text lacks 10.5 and what follows, so installing it would give fewer than 6
    // prefixes.
    EXPECT_EQ(f.Table(4)->Size(), 6) << c.name;
    EXPECT_EQ(f.store->Peers(f.vantage).size(), 11u) << c.name;
    EXPECT_FALSE(f.Meta().SessionUp) << c.name;
    EXPECT_EQ(f.Meta().LastError, want) << c.name;
    // "u:p" are the credentials the Harness gave the client; the stored error may name the URL but
    // not these.
    EXPECT_EQ(f.Meta().LastError.find("u:p"), std::string::npos);
    // Only the case where text is refused too expects false: the poller has moved to text by then,
    // and the failure of the text request does not move it back.
    EXPECT_EQ(f.poller->usingJSON(), c.json) << c.name;

    // Recovery clears every mark.
    f.sw.Reset();
    ASSERT_TRUE(f.poller->PollOnce({})) << c.name;
    EXPECT_FALSE(f.Table(4)->Stale()) << c.name;
    EXPECT_TRUE(f.Meta().SessionUp) << c.name;
    EXPECT_EQ(f.Meta().LastError, "") << c.name;
    EXPECT_EQ(m.rib_stale.Value({f.vantage}), 0) << c.name;
  }
}

TEST(Poller, FallsBackToTextForGood) {
  Harness f("poll-fallback");
  f.sw.noJSON = true;
  ASSERT_TRUE(f.poller->PollOnce({}));
  ASSERT_TRUE(f.poller->PollOnce({}));
  EXPECT_FALSE(f.poller->usingJSON());
  // Two polls, three requests: the first poll asks for JSON, is refused and repeats in text; the
  // second goes straight to text.
  EXPECT_EQ(f.sw.formats, (std::vector<std::string>{"json", "text", "text"}));
  EXPECT_EQ(f.Table(4)->Size(), 6);
  const std::string logs = f.logs->Text();
  const std::string msg =
      R"("level":"INFO","msg":"switch cannot render json; using text parsers from now on","vantage":"poll-fallback"})";
  ASSERT_NE(logs.find(msg), std::string::npos) << logs;
  // First and last match at the same offset means exactly one occurrence.
  EXPECT_EQ(logs.find(msg), logs.rfind(msg)) << "logged more than once";
}

TEST(Poller, RunPollsAtOnceThenEveryInterval) {
  Harness f("poll-run", Duration::Milliseconds(100));
  f.sw.status = 503;
  // Declared after the Harness, so on any exit the jthread asks for a stop and joins before the
  // poller it runs is destroyed.
  std::jthread run([&](std::stop_token st) { f.poller->Run(st); });
  for (int i = 0; i < 1000; i++) {  // at most 10 s
    {
      std::lock_guard<std::mutex> l(f.sw.mu);
      if (f.sw.formats.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.request_stop();
  run.join();
  // TestServer records a request before it calls the handler, so this count is never below the one
  // the loop waited for.
  EXPECT_GE(f.srv.Requests().size(), 3u);
  const std::string logs = f.logs->Text();
  EXPECT_NE(logs.find(R"("level":"WARN","msg":"poll failed","vantage":"poll-run","err":"rpcapi )" +
                      f.srv.URL() + R"(: HTTP 503"})"),
            std::string::npos)
      << logs;
}

TEST(Poller, RunTellsTheRecoveryOnce) {
  Harness f("poll-recover", Duration::Milliseconds(50));
  f.sw.status = 503;
  std::jthread run([&](std::stop_token st) { f.poller->Run(st); });
  auto polls = [&] {
    std::lock_guard<std::mutex> l(f.sw.mu);
    return f.sw.formats.size();
  };
  // A second request proves that the first poll has ended in failure, so there is something to
  // recover from.
  for (int i = 0; i < 1000 && polls() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard<std::mutex> l(f.sw.mu);
    f.sw.status = 200;
  }
  // Stops before the number, because how many polls fail before the status changes depends on
  // timing.
  const std::string msg =
      R"("level":"INFO","msg":"poll recovered","vantage":"poll-recover","failures":)";
  for (int i = 0; i < 1000 && f.logs->Text().find(msg) == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const size_t after = polls();
  // Waits for two more requests: once the second arrives, the good poll before it is complete, and
  // a repeated message would already be in the log.
  for (int i = 0; i < 1000 && polls() < after + 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  run.request_stop();
  run.join();
  const std::string logs = f.logs->Text();
  ASSERT_NE(logs.find(msg), std::string::npos) << logs;
  EXPECT_EQ(logs.find(msg), logs.rfind(msg)) << "told again on later good polls";
}

// Shutdown during a request: the poll is recorded as failed, nothing is
// logged, and Run returns without waiting for the switch.
TEST(Poller, StopDuringRequest) {
  Harness f("poll-stop");
  f.sw.delay = std::chrono::milliseconds(25000);
  std::jthread run([&](std::stop_token st) { f.poller->Run(st); });
  // The request is recorded before the delay starts, so a non-empty list means the poller is now
  // waiting for its answer. The loop gives up after about 10 s, well inside the 25 s delay.
  for (int i = 0; i < 1000 && f.srv.Requests().empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.request_stop();
  run.join();
  EXPECT_EQ(f.Meta().LastError, "rpcapi " + f.srv.URL() + ": request canceled");
  EXPECT_FALSE(f.Meta().SessionUp);
  EXPECT_EQ(metrics::Vizo().rib_stale.Value({"poll-stop"}), 1);
  EXPECT_EQ(f.logs->Text(), "");
}

TEST(Poller, BuildTableAndPeerStates) {
  auto row = [](const char* prefix, const char* nh, bool valid, bool best) {
    TableRow r;
    r.Prefix = IPPrefix::MustParse(prefix);
    r.NextHop = IPAddr::MustParse(nh);
    r.Origin = "i";
    r.Weight = 0;
    r.Valid = valid;
    r.Best = best;
    return r;
  };
  // Paths of one prefix keep numbering when the prefix comes back later;
  // host bits are cleared for the key.
  std::vector<TableRow> rows = {
      row("10.0.0.0/8", "192.0.2.1", true, false), row("10.1.0.0/16", "192.0.2.2", true, true),
      row("10.0.0.1/8", "192.0.2.3", true, true), row("10.9.0.0/16", "192.0.2.4", false, true)};
  rib::Trie t = detail::buildTable(rows, Timestamp::FromUnixSeconds(100));
  EXPECT_EQ(t.Count4(), 2u);
  auto e = t.Get(IPPrefix::MustParse("10.0.0.0/8"));
  ASSERT_TRUE(e);
  ASSERT_EQ(e->Paths.size(), 2u);
  EXPECT_EQ(e->Paths[1].PathID, 1u);
  EXPECT_EQ(e->Paths[1].NextHop.String(), "192.0.2.3");
  EXPECT_TRUE(e->Paths[1].Best);
  EXPECT_EQ(e->Paths[0].Received, Timestamp::FromUnixSeconds(100));

  SummaryRow s;
  s.Peer = IPAddr::MustParse("fe80::1%eth0");
  s.ASN = 65001;
  s.State = "Idle";
  s.UpDown = "1w2d";
  auto ps = detail::peerStates({s}, 6, Timestamp::FromUnixSeconds(5));
  ASSERT_EQ(ps.size(), 1u);
  // The state carries the time passed in, not one worked out from "1w2d", and "Idle" gives false
  // for the flag.
  EXPECT_EQ(ps[0],
            (rib::PeerState{s.Peer, 65001, 6, false, Timestamp::FromUnixSeconds(5), 0, "Idle"}));
}

}  // namespace
}  // namespace vizo::rpcapi
