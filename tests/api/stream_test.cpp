// The change stream over real HTTP on 127.0.0.1: the framing of events,
// keep-alives, filters, resuming by Last-Event-ID, gaps, clients dropped
// for falling behind, the stream limit and shutdown.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/internal/event_json.h"
#include "api/server.h"
#include "history/journal.h"
#include "http_client.h"
#include "metrics/metrics.h"
#include "rib/intern.h"
#include "rib/store.h"

namespace vizo::api {
namespace {

using std::chrono::milliseconds;
using testing::Client;

const IPAddr kPeer = IPAddr::MustParse("192.0.2.1");

rib::Path pathVia(std::string_view as_path, uint32_t path_id = 0) {
  rib::Path p;
  p.Peer = kPeer;
  p.NextHop = kPeer;
  p.ASPath = rib::Intern(as_path);
  p.Origin = rib::Intern("i");
  p.PathID = path_id;
  return p;
}

history::Change announce(uint32_t t, std::string_view prefix, std::string_view as_path) {
  return {t, IPPrefix::MustParse(prefix), history::Kind::kAnnounce, pathVia(as_path)};
}
history::Change withdraw(uint32_t t, std::string_view prefix) {
  rib::Path p;
  p.Peer = kPeer;
  return {t, IPPrefix::MustParse(prefix), history::Kind::kWithdraw, p};
}

// One parsed frame of the stream: an event, or a comment (kind ":").
struct Frame {
  std::string id, kind, data;
};

// Splits the complete frames off the front of `buf`.
std::vector<Frame> takeFrames(std::string& buf) {
  std::vector<Frame> out;
  size_t end;
  while ((end = buf.find("\n\n")) != std::string::npos) {
    std::string block = buf.substr(0, end + 1);
    buf.erase(0, end + 2);
    Frame f;
    size_t at = 0;
    while (at < block.size()) {
      size_t eol = block.find('\n', at);
      std::string line = block.substr(at, eol - at);
      at = eol + 1;
      if (line.rfind(":", 0) == 0) f.kind = ":";
      if (line.rfind("id: ", 0) == 0) f.id = line.substr(4);
      if (line.rfind("event: ", 0) == 0) f.kind = line.substr(7);
      if (line.rfind("data: ", 0) == 0) f.data = line.substr(6);
    }
    out.push_back(f);
  }
  return out;
}

class StreamTest : public ::testing::Test {
 protected:
  void Start(Options o = {}, history::Options jo = {}) {
    store_->Register("r1", "bmp");
    store_->Register("r2", "bmp");
    if (!journal_) journal_ = std::make_shared<history::Journal>(jo);
    o.journal = journal_;
    if (o.rate_limit == Options{}.rate_limit) o.rate_limit = 0;  // tests open many streams
    if (o.stream_keepalive == Duration::Seconds(15))
      o.stream_keepalive = Duration::Milliseconds(50);
    srv_ = Server::New(*store_, Logger(), std::move(o));
    thread_ = std::thread([this] { status_ = srv_->Start("127.0.0.1:0"); });
    port_ = srv_->WaitListening(std::chrono::seconds(5));
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (srv_) srv_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (thread_.joinable()) thread_.join();
  }

  // Opens a stream and reads its head; the client then holds the body.
  std::unique_ptr<Client> Open(std::string_view target, std::string_view headers = "",
                               int* status = nullptr) {
    auto c = std::make_unique<Client>(port_);
    c->Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(headers) +
            "\r\n");
    auto head = c->Read();
    if (status != nullptr) *status = head ? head->status : 0;
    if (!head || head->status != 200) return nullptr;
    EXPECT_EQ(head->Header("Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(head->Header("Content-Length"), "");
    return c;
  }
  // The frames up to and including the first keep-alive comment: with the
  // hub idle, it comes once everything the client is owed was sent.
  std::vector<Frame> UntilQuiet(Client& c) {
    std::vector<Frame> got;
    for (;;) {
      auto more = takeFrames(c.Buffered());
      for (auto& f : more) {
        if (f.kind == ":") return got;
        got.push_back(std::move(f));
      }
      if (!c.ReadUntil("\n\n")) {
        ADD_FAILURE() << "stream ended";
        return got;
      }
    }
  }
  uint32_t Table(std::string vantage, rib::RibKind rib = rib::RibKind::kLocRib, int afi = 4) {
    return journal_->TableID({std::move(vantage), rib, afi});
  }

  std::unique_ptr<rib::Store> store_ = rib::NewStore();
  std::shared_ptr<history::Journal> journal_;
  std::unique_ptr<Server> srv_;
  std::thread thread_;
  Status status_ = Ok();
  uint16_t port_ = 0;
};

TEST_F(StreamTest, EventsAsTheyHappenWithKeepAlivesPastTheRequestDeadline) {
  Options o;
  o.request_deadline = Duration::Milliseconds(100);
  Start(o);
  auto c = Open("/v1/stream");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->ReadUntil(": keep-alive\n\n"));  // nothing happened yet
  c->Buffered().clear();

  std::this_thread::sleep_for(milliseconds(200));
  const uint32_t t = Table("r1");
  const history::Change changes[] = {announce(t, "10.0.0.0/8", "65001 65002"),
                                     withdraw(t, "10.0.0.0/8")};
  journal_->Record(changes, Timestamp::Now());
  ASSERT_TRUE(c->ReadUntil("id: 2\n"));
  ASSERT_TRUE(c->ReadUntil("\n\n"));
  auto run = journal_->Since(1, 2);
  ASSERT_EQ(run.events.size(), 2u);
  const std::string want = "id: 1\nevent: announce\ndata: " + eventLine(run.events[0]) +
                           "\n\nid: 2\nevent: withdraw\ndata: " + eventLine(run.events[1]) + "\n\n";
  // Keep-alives while nothing happened, then the events.
  const std::string& got = c->Buffered();
  const size_t first = got.find("id: 1\n");
  EXPECT_GE(first, 2 * std::string(": keep-alive\n\n").size());
  EXPECT_EQ(got.substr(0, first).find_first_not_of(": keep-alive\n"), std::string::npos);
  EXPECT_EQ(got.substr(first, want.size()), want);
}

TEST_F(StreamTest, FollowsAJournalWhoseListenerSlotsAreTaken) {
  history::Options jo;
  journal_ = std::make_shared<history::Journal>(jo);
  while (journal_->AddListener([] {})) {
  }
  Options o;
  o.stream_keepalive = Duration::Seconds(10);  // longer than the client waits
  Start(o, jo);
  auto c = Open("/v1/stream");
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(milliseconds(300));  // the reader has taken the client in
  const history::Change changes[] = {announce(Table("r1"), "10.0.0.0/8", "65001")};
  journal_->Record(changes, Timestamp::Now());
  EXPECT_TRUE(c->ReadUntil("id: 1\nevent: announce\n"));
}

TEST_F(StreamTest, Filters) {
  Start();
  const uint32_t r1 = Table("r1"), r2 = Table("r2");
  const uint32_t r1pre = Table("r1", rib::RibKind::kAdjInPre);
  const uint32_t r1v6 = Table("r1", rib::RibKind::kLocRib, 6);
  const history::Change changes[] = {
      announce(r1, "10.0.0.0/8", "65001 65010"),          // 1
      announce(r1, "10.1.0.0/16", "65001 65020"),         // 2
      announce(r2, "10.0.0.0/8", "65002 65010"),          // 3
      announce(r1pre, "10.2.0.0/16", "65003"),            // 4
      announce(r1v6, "2001:db8::/32", "65001 65010"),     // 5
      withdraw(r1, "10.0.0.0/8"),                         // 6: ends 1 (origin 65010)
      withdraw(r1, "10.9.0.0/16"),                        // 7: nothing announced before
      announce(r1, "11.0.0.0/8", "65001 {65030,65010}"),  // 8: an AS set's members
  };
  journal_->Record(changes, Timestamp::Now());

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"", {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {"vantage=r2", {"3"}},
      {"vantage=r2&vantage=r1&rib=loc-rib&afi=4", {"1", "2", "3", "6", "7", "8"}},
      {"rib=adj-in-pre", {"4"}},
      {"rib=adj-in-pre&rib=any", {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {"afi=6", {"5"}},
      {"prefix=10.0.0.0/8", {"1", "3", "6"}},
      {"prefix=10.0.0.1/8&match=exact&vantage=r1", {"1", "6"}},
      {"prefix=10.0.0.0/8&match=longer", {"1", "2", "3", "4", "6", "7"}},
      {"prefix=10.1.0.0/16&match=longer", {"2"}},
      {"origin=65010", {"1", "3", "5", "6", "8"}},
      {"origin=AS65020&prefix=10.0.0.0/8&match=longer", {"2"}},
      {"origin=65099", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    // From the start of the journal: the gap names where it begins.
    auto c = Open("/v1/stream?last_event_id=0&" + tc.query);
    ASSERT_TRUE(c);
    auto got = UntilQuiet(*c);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].kind, "gap");
    EXPECT_EQ(got[0].data, R"({"oldest_seq":1})");
    std::vector<std::string> ids;
    for (size_t i = 1; i < got.size(); i++) ids.push_back(got[i].id);
    EXPECT_EQ(ids, tc.ids);
  }

  // The same filters hold for what happens after the stream opened.
  auto c = Open("/v1/stream?vantage=r2");
  ASSERT_TRUE(c);
  const history::Change later[] = {announce(r1, "12.0.0.0/8", "65001"),
                                   announce(r2, "12.0.0.0/8", "65002")};
  journal_->Record(later, Timestamp::Now());
  ASSERT_TRUE(c->ReadUntil("id: 10\n"));
  auto got = takeFrames(c->Buffered());
  std::erase_if(got, [](const Frame& f) { return f.kind == ":"; });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].id, "10");
}

TEST_F(StreamTest, RefusesBadParametersAndUnknownVantages) {
  Start();
  struct Case {
    std::string target, headers;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"/v1/stream?afi=5", "", 400, "afi must be 4 or 6"},
      {"/v1/stream?rib=best", "", 400, "rib must be loc-rib|adj-in-pre|adj-in-post|any"},
      {"/v1/stream?match=longer", "", 400, "match needs prefix="},
      {"/v1/stream?prefix=10.0.0.0/8&match=shorter", "", 400, "match must be exact or longer"},
      {"/v1/stream?last_event_id=-1", "", 400,
       R"(last_event_id: "-1" is not an event id (a decimal number))"},
      {"/v1/stream", "Last-Event-ID: 1x\r\n", 400,
       R"(Last-Event-ID: "1x" is not an event id (a decimal number))"},
      {"/v1/stream?vantage=r1&vantage=r9", "", 404, R"(unknown vantage "r9")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = testing::Fetch(port_, "GET", tc.target, tc.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    std::string escaped;
    for (char ch : tc.message) {
      if (ch == '"') escaped += '\\';
      escaped += ch;
    }
    EXPECT_NE(r->body.find("\"message\": \"" + escaped + "\""), std::string::npos) << r->body;
  }
}

TEST_F(StreamTest, PassesTheMiddlewaresButTheDeadline) {
  // The rate limit counts a stream as one request, and the request metrics
  // count it under its route.
  Options o;
  o.rate_limit = 0.001;
  o.rate_burst = 1;
  Start(o);
  auto& requests = metrics::Vizo().http_requests_total;
  const uint64_t before = requests.Value({"/v1/stream", "200"});
  auto c = Open("/v1/stream");
  ASSERT_TRUE(c);
  EXPECT_EQ(requests.Value({"/v1/stream", "200"}), before + 1);
  auto limited = testing::Fetch(port_, "GET", "/v1/stream");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
}

TEST_F(StreamTest, ResumesFromTheJournalOrReportsTheGap) {
  Start({}, {.max_events = 4});
  const uint32_t t = Table("r1");
  for (int i = 0; i < 6; i++) {  // events 1..6; 3..6 held
    const history::Change c[] = {announce(t, "10." + std::to_string(i) + ".0.0/16", "65001")};
    journal_->Record(c, Timestamp::Now());
  }
  struct Case {
    std::string name, target, headers;
    std::string gap;  // "" when none
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"held, by header", "/v1/stream", "Last-Event-ID: 4\r\n", "", {"5", "6"}},
      {"held, by parameter", "/v1/stream?last_event_id=3", "", "", {"4", "5", "6"}},
      {"the header wins", "/v1/stream?last_event_id=3", "Last-Event-ID: 5\r\n", "", {"6"}},
      {"the newest", "/v1/stream?last_event_id=6", "", "", {}},
      {"evicted", "/v1/stream?last_event_id=2", "", R"({"oldest_seq":3})", {"3", "4", "5", "6"}},
      {"never was", "/v1/stream?last_event_id=99", "", R"({"oldest_seq":3})", {"3", "4", "5", "6"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Open(tc.target, tc.headers);
    ASSERT_TRUE(c);
    auto got = UntilQuiet(*c);
    if (!tc.gap.empty()) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0].kind, "gap");
      EXPECT_EQ(got[0].data, tc.gap);
      got.erase(got.begin());
    }
    std::vector<std::string> ids;
    for (const auto& f : got) ids.push_back(f.id);
    EXPECT_EQ(ids, tc.ids);
  }
}

// A stream client that reads nothing (until told to), with a small receive
// buffer so that the server's writes back up soon.
class Sluggard {
 public:
  explicit Sluggard(uint16_t port) : c_(port, std::chrono::seconds(5), 4096) {
    ok_ = c_.Connected() && c_.Send("GET /v1/stream HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  bool Ok() const { return ok_; }
  // Everything until the server closes (or 5 s pass).
  std::string Drain() { return c_.ReadAll(); }

 private:
  Client c_;
  bool ok_ = false;
};

// Records `n` announces in batches, as a busy router would.
void churn(history::Journal& j, uint32_t t, int n) {
  std::vector<history::Change> batch;
  for (int i = 0; i < n; i++) {
    batch.push_back(
        announce(t, "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24",
                 "65001 65002 65003 65004 65005 65006"));
    if (batch.size() == 500 || i + 1 == n) {
      j.Record(batch, Timestamp::Now());
      batch.clear();
    }
  }
}

bool waitFor(const std::function<bool()>& done, milliseconds limit = milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

TEST_F(StreamTest, AClientThatFallsBehindIsToldAndDropped) {
  Options o;
  // More than the hub hands over in one round, so that it is the stalled
  // writer that lets the queue run over.
  o.stream_buffer = 5000;
  Start(o);
  Sluggard slow(port_);
  ASSERT_TRUE(slow.Ok());
  ASSERT_TRUE(waitFor([] { return metrics::Vizo().stream_clients.Value({}) == 1; }));
  const uint64_t before = metrics::Vizo().stream_overflows_total.Value({});

  // Far more than the socket buffers hold: the writer stalls and the
  // client's queue runs over.
  churn(*journal_, Table("r1"), 40000);
  ASSERT_TRUE(waitFor([&] { return metrics::Vizo().stream_overflows_total.Value({}) > before; }));
  // Reading now, the client gets what was in flight, then the notice, then
  // the end of the connection.
  const std::string got = slow.Drain();
  const std::string tail = "event: overflow\ndata: {\"buffer\":5000}\n\n";
  ASSERT_GE(got.size(), tail.size());
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
  EXPECT_TRUE(waitFor([] { return metrics::Vizo().stream_clients.Value({}) == 0; }));
}

TEST_F(StreamTest, HundredsOfClientsThatNeverReadCostTheirBuffersOnly) {
  Options o;
  o.stream_buffer = 5000;
  o.max_streams = 300;
  Start(o);
  std::vector<std::unique_ptr<Sluggard>> clients;
  for (int i = 0; i < 300; i++) {
    clients.push_back(std::make_unique<Sluggard>(port_));
    ASSERT_TRUE(clients.back()->Ok());
  }
  ASSERT_TRUE(waitFor([] { return metrics::Vizo().stream_clients.Value({}) == 300; }));
  const uint64_t before = metrics::Vizo().stream_overflows_total.Value({});
  // The writer never waits for them.
  const auto start = std::chrono::steady_clock::now();
  churn(*journal_, Table("r1"), 40000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // Every one is dropped, not waited for, and leaves nothing behind; the
  // ones whose socket buffers are full are cut off after a short grace.
  EXPECT_TRUE(
      waitFor([&] { return metrics::Vizo().stream_overflows_total.Value({}) == before + 300; }));
  EXPECT_TRUE(waitFor([] { return metrics::Vizo().stream_clients.Value({}) == 0; }));
  // And the stream still serves whoever comes next.
  auto c = Open("/v1/stream?last_event_id=40000");
  ASSERT_TRUE(c);
  EXPECT_TRUE(UntilQuiet(*c).empty());
}

TEST_F(StreamTest, AtMostMaxStreamsAtOnce) {
  Options o;
  o.max_streams = 2;
  Start(o);
  auto a = Open("/v1/stream");
  auto b = Open("/v1/stream?vantage=r1");
  ASSERT_TRUE(a && b);
  auto refused = testing::Fetch(port_, "GET", "/v1/stream");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("Retry-After"), "5");
  EXPECT_EQ(refused->body,
            "{\n \"error\": {\n  \"code\": \"too_many_streams\",\n  \"message\": \"too many "
            "streams open (api.max_streams 2); try again later\"\n }\n}\n");
  // A client that leaves frees its slot.
  a.reset();
  int status = 0;
  EXPECT_TRUE(waitFor([&] { return Open("/v1/stream", "", &status) != nullptr; }));
}

TEST_F(StreamTest, ShutdownEndsEveryStreamAtOnce) {
  Options o;
  o.stream_buffer = 1'000'000;
  Start(o);
  auto idle = Open("/v1/stream");
  ASSERT_TRUE(idle);
  // One whose writes are stuck behind a client that does not read.
  Sluggard stuck(port_);
  ASSERT_TRUE(stuck.Ok());
  ASSERT_TRUE(waitFor([] { return metrics::Vizo().stream_clients.Value({}) == 2; }));
  churn(*journal_, Table("r1"), 20000);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv_->Shutdown(start + std::chrono::seconds(10)));
  // The connections are closed, not left to time out (the client would
  // wait 5 s for more).
  idle->ReadAll();
  stuck.Drain();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  thread_.join();
  EXPECT_TRUE(status_);
}

TEST(StreamRoute, AbsentWithoutTheJournal) {
  auto store = rib::NewStore();
  auto srv = Server::New(*store, Logger(), {});
  std::thread t([&] { (void)srv->Start("127.0.0.1:0"); });
  const uint16_t port = srv->WaitListening(std::chrono::seconds(5));
  ASSERT_NE(port, 0);
  auto r = testing::Fetch(port, "GET", "/v1/stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  srv->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  t.join();
}

}  // namespace
}  // namespace vizo::api
