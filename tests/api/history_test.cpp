// The history endpoints through the whole server: which events a question
// gets, its errors, paging by cursor, the bound on match=longer, and a
// daemon with the journal off, which serves neither route and answers
// everything else byte for byte as before.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "api/internal/event_json.h"
#include "api/internal/json.h"
#include "api/server.h"
#include "history/feed.h"
#include "http_client.h"
#include "rib/intern.h"
#include "rib/store.h"

namespace vizo::api {
namespace {

using std::chrono::seconds;
using testing::Fetch;
using testing::HttpResponse;

const IPAddr kPeer = IPAddr::MustParse("192.0.2.1");

// Test times are offsets in seconds from one fixed instant, so At(40) prints as
// 2027-01-15T08:00:40Z.
Timestamp At(int64_t s) {
  return Timestamp::FromUnixSeconds(1'800'000'000 + s);
}

// Peer, next hop and origin are the same for all paths, so the AS path is what tells two
// announcements apart.
rib::Path PathVia(std::string_view as_path) {
  rib::Path p;
  p.Peer = kPeer;
  p.NextHop = kPeer;
  p.ASPath = rib::Intern(as_path);
  p.Origin = rib::Intern("i");
  return p;
}

// Runs a real server on a local port over a store and a journal that the test holds too. A test
// normally records events, calls Start and then asks through Get; events recorded after Start are
// seen as well, because the server shares the journal. TearDown stops the server.
class HistoryTest : public ::testing::Test {
 protected:
  // Both vantages must be registered, or questions about them would be answered like the unknown
  // "nope". The one route gives the endpoints outside history something to return.
  void SetUp() override {
    store_->Register("r1", "bmp");
    store_->Register("r2", "bmp");
    store_->Table({"r1", rib::RibKind::kLocRib, 4})
        ->Upsert(IPPrefix::MustParse("10.0.0.0/8"), PathVia("65001"));
  }
  // The order matters: Shutdown ends the server's run, the join waits for the thread that uses
  // srv_, and only then is the server destroyed. The null check lets a test call this itself
  // before gtest does, and covers a test that never started a server.
  void TearDown() override {
    if (!srv_) return;
    EXPECT_TRUE(srv_->Shutdown(std::chrono::steady_clock::now() + seconds(10)).has_value());
    thread_.join();
    srv_.reset();
  }
  // A null journal turns the history routes off; a null archive leaves the journal as the only
  // source of events.
  void Start(std::shared_ptr<history::Journal> journal,
             std::shared_ptr<const history::Archive> archive = nullptr) {
    Options o;
    o.rate_limit = 0;
    o.journal = std::move(journal);
    o.archive = std::move(archive);
    srv_ = Server::New(*store_, Logger(sink_, Level::kInfo, LogFormat::kJSON), std::move(o));
    // Port 0 lets the system choose a free port, which WaitListening then reports, so tests
    // running side by side do not collide.
    thread_ = std::thread([this] { (void)srv_->Start("127.0.0.1:0"); });
    port_ = srv_->WaitListening(seconds(10));
    ASSERT_NE(port_, 0);
  }
  // A failed fetch is recorded as a test failure and gives a default response, so callers can read
  // the result without checking for it.
  HttpResponse Get(std::string_view target) {
    auto r = Fetch(port_, "GET", target);
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(HttpResponse{});
  }
  // Events are kept per table, which is one vantage, RIB kind and address family; the defaults
  // give the IPv4 loc-rib.
  uint32_t Table(const char* vantage, rib::RibKind rib = rib::RibKind::kLocRib, int afi = 4) {
    return journal_->TableID({vantage, rib, afi});
  }
  // Each call records one event, and the events are numbered from 1 in the order of the calls. The
  // expected lists in the tests rest on that numbering.
  void Announce(uint32_t table, const char* prefix, int64_t at, std::string_view as_path = "1") {
    journal_->Record(std::vector<history::Change>{{table, IPPrefix::MustParse(prefix),
                                                   history::Kind::kAnnounce, PathVia(as_path)}},
                     At(at));
  }
  // A withdrawal names only the peer; the answer then has no path at all.
  void Withdraw(uint32_t table, const char* prefix, int64_t at) {
    rib::Path p;
    p.Peer = kPeer;
    journal_->Record(std::vector<history::Change>{{table, IPPrefix::MustParse(prefix),
                                                   history::Kind::kWithdraw, p}},
                     At(at));
  }

  // The server is built on a reference to this store, so the store is declared before srv_ and
  // thereby destroyed after it.
  std::unique_ptr<rib::Store> store_ = rib::NewStore();
  std::shared_ptr<history::Journal> journal_ =
      std::make_shared<history::Journal>(history::Options{});
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  std::unique_ptr<Server> srv_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// Keeps the order of the answer, so comparing with a list checks newest first as well as which
// events are there.
std::vector<int64_t> Seqs(const boost::json::value& body) {
  std::vector<int64_t> out;
  for (const auto& e : body.at("events").as_array()) out.push_back(e.at("seq").as_int64());
  return out;
}

// seq: 1 r1 10.0.0.0/8 @0, 2 r1 10.1.0.0/16 @10, 3 r2 10.0.0.0/8 @20,
// 4 r1 adj-in-pre 10.0.0.0/8 @30, 5 r1 withdraw 10.0.0.0/8 @40,
// 6 r1 2001:db8::/32 @50, 7 r1 10.0.0.0/7 @60 (covers, not within)
TEST_F(HistoryTest, QuestionsAndTheirErrors) {
  // Add new events at the end: one in the middle would shift the numbers that the expected lists
  // use.
  const uint32_t r1 = Table("r1"), r2 = Table("r2");
  Announce(r1, "10.0.0.0/8", 0, "65001 65002");
  Announce(r1, "10.1.0.0/16", 10);
  Announce(r2, "10.0.0.0/8", 20);
  Announce(Table("r1", rib::RibKind::kAdjInPre), "10.0.0.0/8", 30);
  Withdraw(r1, "10.0.0.0/8", 40);
  Announce(Table("r1", rib::RibKind::kLocRib, 6), "2001:db8::/32", 50);
  Announce(r1, "10.0.0.0/7", 60);
  Start(journal_);

  // The message is compared as a prefix, so "since: " accepts whatever detail the time parser
  // adds.
  struct Case {
    std::string target;
    int status;
    std::vector<int64_t> seqs;  // for a 200
    std::string message;        // for an error
  };
  const std::string v = "/v1/vantages/r1/history?";
  // Both time bounds are inclusive: event 2 at @10 appears with since=@10 and with until=@10. The
  // window from @1 to @39.999 misses event 1 at @0 and event 5 at @40, so it is empty. Without
  // rib= the loc-rib is meant, so event 4 shows up only when asked for. Without a vantage in the
  // path, r2's event 3 joins in. The plus sign of a time zone is written %2B, as a bare one can be
  // read as a space. The last row lacks a prefix too, yet gets the 404: the vantage is judged
  // first.
  const Case cases[] = {
      {v + "prefix=10.0.0.0/8", 200, {5, 1}, ""},
      {v + "prefix=10.0.0.0/8&rib=adj-in-pre", 200, {4}, ""},
      {v + "prefix=10.9.9.9/8", 200, {5, 1}, ""},  // host bits are ignored
      {v + "prefix=10.0.0.0/8&match=longer", 200, {5, 2, 1}, ""},
      {v + "prefix=10.0.0.0/8&match=exact", 200, {5, 1}, ""},
      {v + "prefix=0.0.0.0/0&match=longer", 200, {7, 5, 2, 1}, ""},
      {v + "prefix=2001:db8::/32", 200, {6}, ""},
      {v + "prefix=2001:db8::/32&afi=4", 200, {}, ""},
      {v + "prefix=192.0.2.0/24", 200, {}, ""},
      {"/v1/history?prefix=10.0.0.0/8", 200, {5, 3, 1}, ""},
      {"/v1/history?prefix=10.0.0.0/8&match=longer&limit=1000", 200, {5, 3, 2, 1}, ""},
      {v + "prefix=10.0.0.0/8&match=longer&since=2027-01-15T08:00:10Z", 200, {5, 2}, ""},
      {v + "prefix=10.0.0.0/8&match=longer&until=2027-01-15T08:00:10%2B00:00", 200, {2, 1}, ""},
      {v + "prefix=10.0.0.0/8&since=2027-01-15T08:00:01Z&until=2027-01-15T08:00:39.999Z",
       200,
       {},
       ""},
      {v, 400, {}, "prefix= required"},
      {v + "ip=10.0.0.1", 400, {}, "prefix= required"},
      {v + "prefix=10.0.0.0", 400, {}, "prefix: netip.ParsePrefix(\"10.0.0.0\"): no '/'"},
      {v + "prefix=10.0.0.0/8&rib=best", 400, {}, "rib must be loc-rib|adj-in-pre|adj-in-post"},
      {v + "prefix=10.0.0.0/8&afi=5", 400, {}, "afi must be 4 or 6"},
      {v + "prefix=10.0.0.0/8&match=shorter", 400, {}, "match must be exact or longer"},
      {v + "prefix=10.0.0.0/8&since=yesterday", 400, {}, "since: "},
      {v + "prefix=10.0.0.0/8&until=2027-01-15", 400, {}, "until: "},
      {v + "prefix=10.0.0.0/8&since=2027-01-15T09:00:00Z&until=2027-01-15T08:00:00Z",
       400,
       {},
       "until is before since"},
      {v + "prefix=10.0.0.0/8&limit=0", 400, {}, "limit must be 1..1000"},
      {v + "prefix=10.0.0.0/8&limit=1001", 400, {}, "limit must be 1..1000"},
      {v + "prefix=10.0.0.0/8&cursor=AAAA", 400, {}, "cursor: invalid"},
      {"/v1/vantages/nope/history?prefix=10.0.0.0/8", 404, {}, "unknown vantage \"nope\""},
      {"/v1/vantages/nope/history", 404, {}, "unknown vantage \"nope\""},
  };
  // The events above are stamped 1.8e9 s after the epoch: 2027-01-15T08:00:00Z.
  ASSERT_EQ(FormatRFC3339(At(0)), "2027-01-15T08:00:00Z");
  for (const Case& c : cases) {
    HttpResponse r = Get(c.target);
    // Stops the test on a wrong status, because the code below parses the body in the shape that
    // belongs to the expected one.
    ASSERT_EQ(r.status, c.status) << c.target << "\n" << r.body;
    if (c.status != 200) {
      const std::string message(boost::json::parse(r.body).at("error").at("message").as_string());
      EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.target;
      continue;
    }
    const auto body = boost::json::parse(r.body);
    EXPECT_EQ(Seqs(body), c.seqs) << c.target;
    // oldest tells where the journal begins, not where the answer does, so it is @0 even when no
    // event matches.
    EXPECT_EQ(body.at("oldest").as_string(), "2027-01-15T08:00:00Z") << c.target;
  }

  // One event in full: the shared event record, path only for an announce.
  const auto body = boost::json::parse(Get(v + "prefix=10.0.0.0/8").body);
  // Newest first, so index 0 is event 5, the withdrawal at @40, and index 1 is event 1.
  const auto& withdraw = body.at("events").at(0).as_object();
  EXPECT_FALSE(withdraw.contains("path"));
  EXPECT_EQ(withdraw.at("kind").as_string(), "withdraw");
  EXPECT_EQ(withdraw.at("peer").as_string(), "192.0.2.1");
  EXPECT_EQ(withdraw.at("time").as_string(), "2027-01-15T08:00:40Z");
  const auto& announce = body.at("events").at(1).as_object();
  EXPECT_EQ(announce.at("kind").as_string(), "announce");
  EXPECT_EQ(announce.at("path").at("as_path").as_string(), "65001 65002");
  EXPECT_EQ(announce.at("vantage").as_string(), "r1");
  EXPECT_EQ(announce.at("rib").as_string(), "loc-rib");
}

// Pages of a question, newest first, each continuing from the last one's
// cursor, hold every event once, also when events arrive in between; a
// cursor is refused by another question.
TEST_F(HistoryTest, PagingByCursor) {
  const uint32_t r1 = Table("r1"), r2 = Table("r2");
  // Event i + 1 is recorded at @i, in r2 for even i and r1 for odd i; i = 0, 3 and 6 use the /16.
  // Pages therefore have to merge two tables and two prefixes into one order: 7 6 5, then 4 3 2,
  // then 1.
  for (int i = 0; i < 7; i++) {
    Announce(i % 2 ? r1 : r2, i % 3 ? "10.0.0.0/8" : "10.2.0.0/16", i, std::to_string(i));
  }
  Start(journal_);
  const std::string first = "/v1/history?prefix=10.0.0.0/8&match=longer&limit=3";
  std::vector<int64_t> got;
  std::string target = first;
  std::string cursor;
  // Three pages are enough; the bound ends the test if the server keeps reporting more.
  for (int page = 0; page < 10; page++) {
    HttpResponse r = Get(target);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto body = boost::json::parse(r.body);
    for (int64_t s : Seqs(body)) got.push_back(s);
    // The last page must say so in both ways: more is false and next is empty.
    if (!body.at("more").as_bool()) {
      EXPECT_EQ(body.at("next").as_string(), "");
      break;
    }
    if (page == 0) {
      Announce(r1, "10.0.0.0/8", 100);  // newer than the walk: not on a later page
      // Kept for the checks below, which present this cursor to other questions.
      cursor = std::string(body.at("next").as_string());
    }
    target = first + "&cursor=" + std::string(body.at("next").as_string());
  }
  EXPECT_EQ(got, (std::vector<int64_t>{7, 6, 5, 4, 3, 2, 1}));

  // Each question changes something the cursor is tied to: the match mode, the vantage or the time
  // range. Continuing in any of them would give a page that belongs to a different walk.
  for (const std::string& other :
       {std::string("/v1/history?prefix=10.0.0.0/8&limit=3"),
        std::string("/v1/vantages/r1/history?prefix=10.0.0.0/8&match=longer"),
        std::string("/v1/history?prefix=10.0.0.0/8&match=longer&since=2027-01-15T08:00:00Z")}) {
    HttpResponse r = Get(other + "&cursor=" + cursor);
    EXPECT_EQ(r.status, 400) << other;
    EXPECT_NE(r.body.find("cursor: invalid"), std::string::npos) << r.body;
  }
  // The same question with another page size takes it.
  EXPECT_EQ(Get("/v1/history?prefix=10.0.0.0/8&match=longer&limit=100&cursor=" + cursor).status,
            200);
}

TEST_F(HistoryTest, LongerIsBoundedByThePrefixesItReads) {
  const uint32_t r1 = Table("r1");
  std::vector<history::Change> batch;
  // The loop includes the limit itself, so it makes 10001 prefixes, one more than allowed.
  for (uint32_t i = 0; i <= history::kMaxLongerPrefixes; i++) {
    // Spreads i over the last three octets, so every address is distinct: i = 10000 is 39 * 256 +
    // 16 and gives 10.0.39.16.
    const IPAddr a = IPAddr::From4(
        {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    batch.push_back({r1, IPPrefix::From(a, 32), history::Kind::kAnnounce, PathVia("1")});
  }
  journal_->Record(batch, At(0));
  Start(journal_);
  HttpResponse wide = Get("/v1/vantages/r1/history?prefix=10.0.0.0/8&match=longer");
  EXPECT_EQ(wide.status, 400);
  EXPECT_NE(wide.body.find("match=longer: more than 10000 prefixes under 10.0.0.0/8 have history; "
                           "ask for a narrower prefix"),
            std::string::npos)
      << wide.body;
  // A narrower prefix holds fewer (8192 of the /32s) and is answered.
  HttpResponse narrower = Get("/v1/vantages/r1/history?prefix=10.0.0.0/19&match=longer&limit=1");
  EXPECT_EQ(narrower.status, 200) << narrower.body;
  // An exact match reads the history of one prefix, so the bound does not apply to it, however
  // many prefixes lie below. The /8 itself has no events here, and that is still a 200.
  EXPECT_EQ(Get("/v1/vantages/r1/history?prefix=10.0.0.0/8").status, 200);
}

TEST_F(HistoryTest, JournalOffServesNeitherRouteAndChangesNothingElse) {
  // Requests outside history that read the vantages and the route from SetUp. The slash of the
  // prefix is written %2F where it is part of a path segment.
  const std::vector<std::string> others = {
      "/v1/vantages",
      "/v1/vantages/r1/routes?prefix=10.0.0.0/8",
      "/v1/vantages/r1/lpm?ip=10.1.2.3",
      "/v1/prefix/10.0.0.0%2F8",
      "/v1/search?origin=65001",
  };
  auto answers = [&] {
    std::vector<std::string> out;
    for (const auto& t : others) out.push_back(Get(t).body);
    return out;
  };
  Start(journal_);
  const auto with = answers();
  // The first server has to be stopped by hand: Start assigns thread_, and assigning to a thread
  // that has not been joined ends the program. The store stays, so both servers answer from the
  // same routes.
  TearDown();
  Start(nullptr);
  for (const char* t :
       {"/v1/vantages/r1/history?prefix=10.0.0.0/8", "/v1/history?prefix=10.0.0.0/8"}) {
    HttpResponse r = Get(t);
    EXPECT_EQ(r.status, 404) << t;
    // Plain text in place of a JSON error shows that the route does not exist, rather than that a
    // handler refused the question.
    EXPECT_EQ(r.body, "404 page not found\n") << t;
  }
  EXPECT_EQ(answers(), with);
}

// Events older than the journal, as a stream would give them back: the
// questions it was asked are kept, and it can be made to fail.
class FakeArchive : public history::Archive {
 public:
  std::vector<history::Event> events;  // oldest first; position = index + 1
  // Mutable because Older is const but has to note each question.
  mutable std::vector<history::ArchiveQuery> asked;
  bool fail = false;

  // Walks from newest to oldest and skips what lies outside the bounds. before_position is
  // exclusive, and a zero until means no upper bound.
  Result<history::ArchivePage> Older(const history::ArchiveQuery& q) const override {
    asked.push_back(q);
    if (fail) return Fail("archive: deadline passed; ask with a later since");
    history::ArchivePage page;
    for (size_t i = events.size(); i-- > 0;) {
      const history::Event& e = events[i];
      if (i + 1 >= q.before_position || e.time < q.since) continue;
      if (!q.until.IsZero() && e.time > q.until) continue;
      // Tested only once a further event has matched, so more is never set on a page that happens
      // to end with the last match. With limit 1 and three matches, the page holds position 3 and
      // next_before is 3; the next question then starts at position 2.
      if (page.events.size() == q.limit) {
        page.more = true;
        page.next_before = page.events.back().position;
        break;
      }
      page.events.push_back({i + 1, e.time, eventLine(e)});
    }
    return page;
  }
};

// The journal holds r1's 10.0.0.0/8 from @100 (seq 1, 2); the archive has
// three earlier events (seq 501..503 of an earlier run, @10..@30).
TEST_F(HistoryTest, OlderThanTheJournalComesFromTheArchive) {
  const uint32_t r1 = Table("r1");
  Announce(r1, "10.0.0.0/8", 100, "65001");
  Withdraw(r1, "10.0.0.0/8", 110);
  auto archive = std::make_shared<FakeArchive>();
  for (int i = 0; i < 3; i++) {
    history::Event e;
    e.seq = 501 + i;
    e.time = At(10 + 10 * i);
    e.table = {"r1", rib::RibKind::kLocRib, 4};
    e.prefix = IPPrefix::MustParse("10.0.0.0/8");
    e.path = PathVia("65001 6500" + std::to_string(i));
    // These events do not pass through Record and PathVia leaves Received unset, so it is filled
    // in here.
    e.path.Received = e.time;
    archive->events.push_back(e);
  }
  Start(journal_, archive);
  // A since at @0 reaches back before the journal's first event at @100, which is what makes the
  // server turn to the archive.
  const std::string since = "&since=" + FormatRFC3339(At(0));

  // Byte for byte what the journal's own events would give.
  HttpResponse all = Get("/v1/history?prefix=10.0.0.0/8&limit=10" + since);
  ASSERT_EQ(all.status, 200) << all.body;
  // Builds the whole expected body, so the order of keys and the final newline are checked too,
  // and archived events must look just like those from the journal.
  std::string want;
  JSONWriter w(want);
  w.BeginObject();
  w.Key("events");
  w.BeginArray();
  for (const history::Event& e :
       journal_->History({.tables = {r1}, .prefix = IPPrefix::MustParse("10.0.0.0/8")}).events) {
    eventJSON(w, e);
  }
  // The archive holds its events oldest first and the answer is newest first, hence the reversed
  // loop.
  for (int i = 2; i >= 0; i--) eventJSON(w, archive->events[static_cast<size_t>(i)]);
  w.EndArray();
  w.Key("more");
  w.Bool(false);
  w.Key("next");
  w.String("");
  w.Key("oldest");
  // Still the start of the journal, although the answer goes back to @10.
  w.Time(At(100));
  w.EndObject();
  EXPECT_EQ(all.body, want + "\n");
  ASSERT_EQ(archive->asked.size(), 1u);
  EXPECT_EQ(archive->asked[0].vantage, "");
  EXPECT_EQ(archive->asked[0].journal_first_seq, 1u);
  // The journal filled 2 of the 10 places, so the archive is asked for the other 8. The vantage
  // above is empty because the question covers all of them.
  EXPECT_EQ(archive->asked[0].limit, 8u);

  // Paging runs on from the journal into the archive.
  std::vector<int64_t> got;
  // Five events at three a page take more than one request, so a cursor has to carry the walk on
  // through the older events. The joined list is checked, not where the pages break.
  std::string target = "/v1/vantages/r1/history?prefix=10.0.0.0/8&limit=3" + since;
  for (int page = 0; page < 5; page++) {
    HttpResponse r = Get(target);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto body = boost::json::parse(r.body);
    for (int64_t s : Seqs(body)) got.push_back(s);
    if (!body.at("more").as_bool()) break;
    target = "/v1/vantages/r1/history?prefix=10.0.0.0/8&limit=3" + since +
             "&cursor=" + std::string(body.at("next").as_string());
  }
  EXPECT_EQ(got, (std::vector<int64_t>{2, 1, 503, 502, 501}));
  EXPECT_EQ(archive->asked.back().vantage, "r1");

  // Without a since, or with one the journal covers, the archive is not asked.
  const size_t asked = archive->asked.size();
  EXPECT_EQ(Seqs(boost::json::parse(Get("/v1/history?prefix=10.0.0.0/8").body)),
            (std::vector<int64_t>{2, 1}));
  // @105 lies inside the journal, after the announcement at @100 and before the withdrawal at
  // @110, so only event 2 is left.
  EXPECT_EQ(Seqs(boost::json::parse(
                Get("/v1/history?prefix=10.0.0.0/8&since=" + FormatRFC3339(At(105))).body)),
            (std::vector<int64_t>{2}));
  EXPECT_EQ(archive->asked.size(), asked);

  // `until` bounds the archive's part too.
  EXPECT_EQ(
      Seqs(boost::json::parse(
          Get("/v1/history?prefix=10.0.0.0/8" + since + "&until=" + FormatRFC3339(At(20))).body)),
      (std::vector<int64_t>{502, 501}));

  // An archive that cannot answer makes the answer an error, not a page
  // with a hole.
  archive->fail = true;
  // The journal could still supply its two events, but returning them alone would hide that older
  // ones are absent, so the whole answer is a 503.
  HttpResponse failed = Get("/v1/history?prefix=10.0.0.0/8" + since);
  EXPECT_EQ(failed.status, 503);
  EXPECT_NE(failed.body.find("\"unavailable\""), std::string::npos) << failed.body;
}

}  // namespace
}  // namespace vizo::api
