// Several daemons' API stacks as members of one cluster over real
// nats-server processes on loopback: merged answers, forwarding, clashes,
// members that stop or misbehave, a NATS node that stops.
#include "cluster/federation.h"

#include <gtest/gtest.h>

#include <memory>

#include "api/internal/query.h"
#include "api/internal/stack.h"
#include "api/service.h"
#include "cluster/wire.h"
#include "history/journal.h"
#include "metrics/metrics.h"
#include "nats_cluster.h"
#include "rib/store.h"

namespace vizo::cluster {
namespace {

using testing::NatsNodes;
using testing::WaitFor;

// Builds each member inside this process from a store, a journal, a Federation and two handlers,
// and calls the handlers directly without HTTP. `handler` answers for the cluster and `alone` for
// the member's own data, so expected answers can be taken from the second instead of being written
// out. Federated starts three members on three NATS nodes and waits until each one counts all
// three, since merged answers depend on that. Fake members and hand-made heartbeats join over the
// same subjects. Membership follows with a delay, so tests poll for the expected count before
// relying on it.
constexpr Duration kTimeout = Duration::Milliseconds(300);

struct Answer {
  int status = 0;
  std::string partial;  // the Vizo-Partial header
  std::string body;
};

// Splits the target at the first '?'; without one, the whole target is the path. The raw path
// stays escaped beside the decoded one, so a%2Fshared can still be told from two path segments. A
// path that does not unescape is passed on as it is.
Answer get(const api::Handler& h, std::string_view target) {
  api::Request req;
  req.method = "GET";
  const size_t q = target.find('?');
  req.raw_path = target.substr(0, q);
  if (q != std::string_view::npos) req.raw_query = target.substr(q + 1);
  req.path = api::unescapePath(req.raw_path).value_or(req.raw_path);
  req.remote = "127.0.0.1:1";
  api::Response res;
  h(req, res);
  return {res.Status(), std::string(res.Header().Get("Vizo-Partial")), res.Body()};
}

// One daemon: its store, its handler as a cluster member, and the same
// store's handler without the cluster, to compare bytes with.
struct Member {
  struct Vantage {
    std::string id;
    // Must not be empty: the constructor reads the first entry for the history.
    std::vector<const char*> prefixes;
    const char* next_hop;
  };
  Member(std::string name, const std::vector<std::string>& urls, const std::vector<Vantage>& vs,
         int max_members = 256)
      : name(std::move(name)), store(rib::NewStore()), max_members(max_members) {
    // The order of `vs` is the registration order, which the merged answers must follow within
    // each member. All prefixes of a vantage share one path.
    for (const auto& v : vs) {
      store->Register(v.id, "bmp");
      rib::Path p;
      p.Peer = IPAddr::MustParse("192.0.2.1");
      p.NextHop = IPAddr::MustParse(v.next_hop);
      p.ASPath = rib::Intern("65001 65002");
      p.Origin = rib::Intern("i");
      p.Best = true;
      auto t = store->Table({v.id, rib::RibKind::kLocRib, 4});
      for (const char* pfx : v.prefixes) t->Upsert(IPPrefix::MustParse(pfx), p);
      // Each vantage's history of its first prefix: two announcements.
      const uint32_t table = journal->TableID({v.id, rib::RibKind::kLocRib, 4});
      for (int i = 0; i < 2; i++) {
        journal->Record(std::vector<history::Change>{{table, IPPrefix::MustParse(v.prefixes[0]),
                                                      history::Kind::kAnnounce, p}},
                        Timestamp::Now());
      }
    }
    Connect(urls);
  }
  ~Member() { Stop(); }

  void Connect(const std::vector<std::string>& urls) {
    nc = testing::ConnectTo(urls);
    ASSERT_NE(nc, nullptr);
    FederationOptions fo;
    fo.member = name;
    fo.query_timeout = kTimeout;
    fo.heartbeat = Duration::Milliseconds(100);
    fo.max_members = max_members;
    auto f = Federation::Start(
        nc, fo,
        [s = store.get()] {
          std::vector<std::string> ids;
          for (const auto& m : s->Vantages()) ids.push_back(m.ID);
          return ids;
        },
        Logger(sink, Level::kInfo, LogFormat::kJSON));
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    fed = std::move(*f);
    api::Options opts;
    opts.rate_limit = 0;
    opts.journal = journal;
    // Built before opts.cluster is set, so the two handlers differ in the cluster alone and share
    // the store and the journal.
    alone = api::buildHandler(*store, Logger(), opts);
    opts.cluster = fed;
    handler = api::buildHandler(*store, Logger(), opts);
  }
  // A crash rather than a shutdown: the connection goes first, so no
  // goodbye reaches the others.
  void Crash() {
    natsConnection_Close(nc);
    Stop();
  }
  void Stop() {
    // The handler holds a share of the federation, so resetting `fed` first would not release it.
    // Both go while the connection still exists. Clearing `nc` lets Stop run twice, as it does
    // when the destructor follows Crash.
    handler = nullptr;  // it shares the federation
    fed.reset();
    if (nc) natsConnection_Destroy(nc);
    nc = nullptr;
  }
  Answer Get(std::string_view target) const { return get(handler, target); }
  Answer Alone(std::string_view target) const { return get(alone, target); }

  std::string name;
  std::unique_ptr<rib::Store> store;
  int max_members;
  std::shared_ptr<history::Journal> journal =
      std::make_shared<history::Journal>(history::Options{});
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  natsConnection* nc = nullptr;
  std::shared_ptr<Federation> fed;
  api::Handler handler, alone;
};

// The "id" (or other key) values of an answer, in order.
std::vector<std::string> values(const std::string& body, std::string_view key) {
  // A plain text search, not a JSON parser. It finds the key at any depth, and only where a string
  // follows after one space: "id": "r1" gives r1, while "id": 1 is passed over. A value ends at
  // the next quote, so escaped quotes are not handled.
  std::vector<std::string> out;
  const std::string needle = "\"" + std::string(key) + "\": \"";
  for (size_t at = body.find(needle); at != std::string::npos; at = body.find(needle, at)) {
    at += needle.size();
    out.push_back(body.substr(at, body.find('"', at) - at));
  }
  return out;
}

class Federated : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nodes_.Start());
    // Members on different nodes; "shared" is held by two of them.
    a_ = std::make_unique<Member>(
        "a", nodes_.URLs(0),
        std::vector<Member::Vantage>{
            {"edge-a1", {"10.1.0.0/16", "10.1.1.0/24", "10.1.2.0/24", "10.9.0.0/16"}, "192.0.2.11"},
            {"shared", {"10.1.0.0/16", "10.5.0.0/16"}, "192.0.2.11"}});
    b_ = std::make_unique<Member>(
        "b", nodes_.URLs(1),
        std::vector<Member::Vantage>{
            {"edge-b1",
             {"10.1.0.0/16", "10.2.0.0/16", "10.2.1.0/24", "10.2.2.0/24", "10.2.3.0/24"},
             "192.0.2.22"}});
    c_ = std::make_unique<Member>(
        "c", nodes_.URLs(2),
        std::vector<Member::Vantage>{{"shared", {"10.3.0.0/16"}, "192.0.2.33"},
                                     {"edge-c1", {"10.1.0.0/16", "10.3.0.0/16"}, "192.0.2.33"}});
    // The count includes the member itself. All three must reach it, because each test may ask any
    // of them.
    for (Member* m : {a_.get(), b_.get(), c_.get()}) {
      ASSERT_TRUE(WaitFor([&] { return m->fed->Members().size() == 3; })) << m->name;
    }
  }

  // Declared before the members, so the NATS nodes are still there while the members shut down.
  NatsNodes nodes_{3};
  std::unique_ptr<Member> a_, b_, c_;
};

TEST_F(Federated, AnswersCoverEveryMemberInMemberThenRegistrationOrder) {
  // Only the id held by two members gets its member's name in front. The rest stay plain, in the
  // order a, b, c.
  const std::vector<std::string> ids = {"edge-a1", "a/shared", "edge-b1", "c/shared", "edge-c1"};
  for (Member* m : {a_.get(), b_.get(), c_.get()}) {
    SCOPED_TRACE(m->name);
    Answer v = m->Get("/v1/vantages");
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.partial, "");
    EXPECT_EQ(values(v.body, "id"), ids);

    Answer p = m->Get("/v1/prefix/10.1.0.1");
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(values(p.body, "id"), ids);
    EXPECT_NE(p.body.find("\"partial\": []"), std::string::npos) << p.body;
    // Each member agrees with itself; the cluster's next hops differ.
    EXPECT_NE(p.body.find("\"disagree\": true"), std::string::npos) << p.body;
    EXPECT_EQ(m->Get("/v1/prefix?q=10.1.0.1").body, p.body);
  }
  // The member's own part of an answer is byte for byte what it says alone.
  Answer alone = b_->Alone("/v1/vantages");
  // b holds no clashing id, so its list can appear unchanged inside the merged one. In the parts
  // of a and c, "shared" would be renamed.
  Answer merged = a_->Get("/v1/vantages");
  // Cuts the two opening and three closing characters, five in all, leaving the records alone.
  const std::string inner = alone.body.substr(2, alone.body.size() - 5);  // "[\n" ... "\n]\n"
  EXPECT_NE(merged.body.find(inner), std::string::npos) << merged.body;

  // Bad parameters are refused as this daemon alone refuses them.
  for (const char* bad : {"/v1/prefix/nonsense", "/v1/search?origin=x", "/v1/search?limit=0"}) {
    // Status and body must both match, so clustering does not alter how errors read.
    Answer got = a_->Get(bad), want = a_->Alone(bad);
    EXPECT_EQ(got.status, want.status) << bad;
    EXPECT_EQ(got.body, want.body) << bad;
  }
}

TEST_F(Federated, PagesWalkEveryMemberOnceInOrder) {
  // The counts follow from the fixture. The search finds 4 + 2 routes in a, 5 in b and 1 + 2 in c,
  // which is 14; the history has two events for each of five vantages, which is 10.
  struct Case {
    const char* question;
    const char* list;  // the key of the records
    size_t records;
  } cases[] = {
      {"/v1/search?prefix=10.0.0.0/8&match=longer", "vantage", 14},
      {"/v1/history?prefix=10.0.0.0/8&match=longer", "vantage", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    // What the cluster must list: each member's own full answer, in member
    // order, with the clashing id renamed.
    std::vector<std::string> want;
    for (Member* m : {a_.get(), b_.get(), c_.get()}) {
      Answer all = m->Alone(std::string(c.question) + "&limit=1000");
      ASSERT_EQ(all.status, 200) << all.body;
      auto vs = values(all.body, c.list);
      auto ps = values(all.body, "prefix");
      ASSERT_EQ(vs.size(), ps.size());
      for (size_t i = 0; i < vs.size(); i++) {
        want.push_back((vs[i] == "shared" ? m->name + "/" : "") + vs[i] + " " + ps[i]);
      }
    }
    // Guards the comparison below: two empty lists would also be equal.
    ASSERT_EQ(want.size(), c.records);
    // The limits cover one record a page, page ends inside and between members, the exact total of
    // 14, and a limit above the total.
    for (int limit : {1, 3, 4, 7, 14, 100}) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      std::vector<std::string> got;
      std::string cursor;
      // The longest walk is 14 pages at limit 1, so 40 only stops a cursor that fails to advance.
      for (int page = 0; page < 40; page++) {
        Answer r = c_->Get(std::string(c.question) + "&limit=" + std::to_string(limit) +
                           (cursor.empty() ? "" : "&cursor=" + cursor));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_NE(r.body.find("\"partial\": []"), std::string::npos) << r.body;
        auto vs = values(r.body, c.list);
        auto ps = values(r.body, "prefix");
        EXPECT_LE(vs.size(), static_cast<size_t>(limit));
        for (size_t i = 0; i < vs.size(); i++) got.push_back(vs[i] + " " + ps[i]);
        // Checked before the cursor is read, as `at(0)` throws when "next" holds no string.
        if (r.body.find("\"more\": true") == std::string::npos) break;
        cursor = values(r.body, "next").at(0);
      }
      // Equal lists show that no record was skipped, repeated or moved where one page ends and the
      // next begins.
      EXPECT_EQ(got, want);
    }
  }
  // A vantage filter asks only the members that hold the named vantages.
  Answer only =
      a_->Get("/v1/search?prefix=10.0.0.0/8&match=longer&vantage=c/shared&vantage=edge-b1");
  // b's five routes come first although the question names c/shared first: member order decides,
  // not the order of the filter.
  std::vector<std::string> filtered(5, "edge-b1");
  filtered.push_back("c/shared");
  EXPECT_EQ(values(only.body, "vantage"), filtered) << only.body;
  EXPECT_EQ(a_->Get("/v1/search?prefix=10.0.0.0/8&vantage=nowhere").status, 404);
  EXPECT_EQ(a_->Get("/v1/search?prefix=10.0.0.0/8&vantage=shared").status, 404)
      << "ambiguous without its member";
  EXPECT_EQ(a_->Get("/v1/search?prefix=10.0.0.0/8&cursor=m00.").status, 400);
}

TEST_F(Federated, PerVantageQuestionsGoToTheMemberHoldingTheVantage) {
  struct Case {
    const char* asked;  // of member a
    Member* holder;
    // The cluster calls the vantage c/shared, sent as c%2Fshared so the slash does not split the
    // path. Its holder knows it only as shared, so the name must be translated on the way.
    const char* holder_path;  // as the holder names it
  } cases[] = {
      {"/v1/vantages/edge-c1/lpm?ip=10.3.0.1", c_.get(), "/v1/vantages/edge-c1/lpm?ip=10.3.0.1"},
      {"/v1/vantages/edge-b1/routes?prefix=10.2.0.0/16", b_.get(),
       "/v1/vantages/edge-b1/routes?prefix=10.2.0.0/16"},
      {"/v1/vantages/c%2Fshared/peers", c_.get(), "/v1/vantages/shared/peers"},
      {"/v1/vantages/a%2Fshared/lpm?ip=10.5.0.1", a_.get(), "/v1/vantages/shared/lpm?ip=10.5.0.1"},
      {"/v1/vantages/edge-b1/lpm?ip=192.0.2.1", b_.get(), "/v1/vantages/edge-b1/lpm?ip=192.0.2.1"},
      {"/v1/vantages/edge-b1/nothing-here", b_.get(), "/v1/vantages/edge-b1/nothing-here"},
      {"/v1/vantages/nowhere/peers", a_.get(), "/v1/vantages/nowhere/peers"},
  };
  // The answer must be the holder's own, byte for byte, errors included: an address without a
  // route and an unknown endpoint are put to b. A vantage nobody holds is answered as a alone
  // would answer it.
  for (const auto& c : cases) {
    Answer got = a_->Get(c.asked), want = c.holder->Alone(c.holder_path);
    EXPECT_EQ(got.status, want.status) << c.asked;
    EXPECT_EQ(got.body, want.body) << c.asked;
  }
  Answer ambiguous = a_->Get("/v1/vantages/shared/peers");
  EXPECT_EQ(ambiguous.status, 404);
  EXPECT_NE(ambiguous.body.find("member/vantage"), std::string::npos) << ambiguous.body;
  // The clash is reported once by each member, naming both holders.
  for (Member* m : {a_.get(), b_.get(), c_.get()}) {
    EXPECT_NE(m->sink->Text().find("\"level\":\"ERROR\""), std::string::npos) << m->name;
    EXPECT_NE(m->sink->Text().find("\"members\":\"a,c\""), std::string::npos) << m->name;
  }
}

// A member that hears questions but never answers, or answers garbage.
class FakeMember {
 public:
  // Three ways to fail: no reply at all, a body that is cut-off JSON, and a body that parses but
  // has a number where "id" should be a string. In each reply the first line is the status.
  enum class Kind { kSilent, kGarbage, kOffSchema };
  FakeMember(const std::string& url, std::string name, Kind kind)
      : name_(std::move(name)), kind_(kind) {
    natsConnection_ConnectTo(&nc_, url.c_str());
    // From here on onQuery can run on a thread of the NATS library, so name_ and kind_ are already
    // set.
    natsConnection_Subscribe(&sub_, nc_, QuerySubject(name_).c_str(), &FakeMember::onQuery, this);
    // Listening before anyone hears of it, as a real member is.
    natsConnection_Flush(nc_);
    beats_ = std::thread([this] {
      // The invented vantage, ghost-d for member d, gives per-vantage questions something to route
      // to this member.
      Beat b{name_, {"ghost-" + name_}, false};
      const std::string body = EncodeBeat(b);
      while (!stop_) {
        natsConnection_PublishString(nc_, "vizo.members", body.c_str());
        // Twice as often as the 100 ms heartbeat of the real members, so a fake stays listed while
        // it exists.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~FakeMember() {
    // The heartbeat thread uses the connection, so it is stopped and joined before anything is
    // destroyed. No goodbye is sent, which leaves the others to notice the silence.
    stop_ = true;
    beats_.join();
    natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }

 private:
  static void onQuery(natsConnection* nc, natsSubscription*, natsMsg* msg, void* self) {
    auto* f = static_cast<FakeMember*>(self);
    const char* text =
        f->kind_ == Kind::kGarbage ? "200\n{\"not json" : "200\n[{\"id\": 1, \"kind\": \"bmp\"}]";
    if (f->kind_ != Kind::kSilent) natsConnection_PublishString(nc, natsMsg_GetReply(msg), text);
    natsMsg_Destroy(msg);
  }
  std::string name_;
  Kind kind_;
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread beats_;
};

TEST_F(Federated, MissingOrBrokenMembersMakeAnswersPartial) {
  // The counters are shared by the whole process, so the test compares against the values read
  // here instead of assuming zero.
  auto& misses = metrics::Vizo().cluster_query_misses_total;
  const uint64_t timeouts = misses.With({"d", "timeout"}).Get();
  const uint64_t skips = misses.With({"d", "skipped"}).Get();
  const std::string search = "/v1/search?prefix=10.1.0.0/16";
  // The healthy answer, kept to show that broken members take nothing away from it.
  const auto whole = values(a_->Get(search).body, "vantage");
  {
    // The fakes live only inside this block; their destructors at its end start the expiry that is
    // waited for below.
    FakeMember d(nodes_.URL(1), "d", FakeMember::Kind::kSilent);
    FakeMember e(nodes_.URL(2), "e", FakeMember::Kind::kGarbage);
    FakeMember f(nodes_.URL(0), "f", FakeMember::Kind::kOffSchema);
    ASSERT_TRUE(WaitFor([&] { return a_->fed->Members().size() == 6; }));
    // One silent member may cost the 300 ms query timeout. The limit of three seconds leaves room
    // for a slow machine and still catches a request that hangs.
    const auto start = std::chrono::steady_clock::now();
    Answer v = a_->Get("/v1/vantages");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "stalled";
    EXPECT_EQ(v.partial, "d,e,f");
    EXPECT_EQ(values(v.body, "id").size(), 5u) << "the live members' vantages stay";
    EXPECT_NE(
        a_->Get("/v1/prefix/10.1.0.1").body.find("\"partial\": [\n  \"d\",\n  \"e\",\n  \"f\"\n ]"),
        std::string::npos);
    Answer s = a_->Get(search);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(values(s.body, "vantage"), whole) << s.body;
    EXPECT_NE(s.body.find("\"d\""), std::string::npos) << s.body;
    // A holder that stays silent gives 504, and one that replies with something unusable gives
    // 502. A question to a single vantage has no partial answer to fall back on.
    EXPECT_EQ(a_->Get("/v1/vantages/ghost-d/peers").status, 504);
    EXPECT_EQ(a_->Get("/v1/vantages/ghost-e/peers").status, 502);
    // Timed out once, then skipped until its next heartbeat; never more
    // than one wait per heartbeat.
    EXPECT_GE(misses.With({"d", "timeout"}).Get(), timeouts + 1);
    EXPECT_GE(misses.With({"d", "skipped"}).Get(), skips + 1);
  }
  // Fakes gone without a goodbye: they expire, are logged as gone, and the
  // answers are whole again.
  ASSERT_TRUE(WaitFor([&] { return a_->fed->Members().size() == 3; }));
  EXPECT_NE(a_->sink->Text().find(
                "\"msg\":\"member left\",\"component\":\"federation\",\"member\":\"d\""),
            std::string::npos)
      << a_->sink->Text();
  EXPECT_EQ(a_->Get("/v1/vantages").partial, "");

  // A member that crashes: no responders at once, then it expires.
  c_->Crash();
  Answer right_after = a_->Get("/v1/vantages");
  // Either result is right, depending on whether c is still listed when the question is asked: "c"
  // if it is, empty if it has already been dropped.
  EXPECT_TRUE(right_after.partial == "c" || right_after.partial.empty()) << right_after.partial;
  ASSERT_TRUE(WaitFor([&] { return a_->fed->Members().size() == 2; }));
  Answer later = a_->Get("/v1/vantages");
  EXPECT_EQ(later.partial, "");
  // With one holder left the clash is over, and a's vantage goes back to its plain name.
  EXPECT_EQ(values(later.body, "id"), (std::vector<std::string>{"edge-a1", "shared", "edge-b1"}))
      << "no clash once c is gone";
}

TEST_F(Federated, StoppedNatsNodeChangesNothingTheClientSees) {
  // These answers from before the stop are what the later ones must equal byte for byte.
  const std::string vantages = a_->Get("/v1/vantages").body;
  const std::string prefix = a_->Get("/v1/prefix/10.1.0.1").body;
  nodes_.Stop(2);  // c's node: c moves to another
  ASSERT_TRUE(WaitFor([&] {
    char url[256] = "";
    natsConnection_GetConnectedUrl(c_->nc, url, sizeof url);
    // Both conditions are needed: the client may still name the old node for a moment, or may be
    // between two connections.
    return natsConnection_Status(c_->nc) == NATS_CONN_STATUS_CONNECTED && url != nodes_.URL(2);
  }));
  // c can drop out of the answers while it moves, so the test first waits for a complete one.
  ASSERT_TRUE(WaitFor([&] {
    Answer v = a_->Get("/v1/vantages");
    return v.partial.empty() && v.body == vantages;
  }));
  // Repeated questions through two members show that the recovery holds and was not one lucky
  // answer.
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(a_->Get("/v1/vantages").body, vantages);
    EXPECT_EQ(b_->Get("/v1/prefix/10.1.0.1").body, prefix);
  }
  EXPECT_EQ(a_->fed->Members().size(), 3u);
}

TEST(FederationAlone, TwoDaemonsUnderOneNameAreReported) {
  NatsNodes node(1);
  ASSERT_TRUE(node.Start());
  // The vantages differ, so the two clash in the member name alone.
  Member first("twin", {node.URL(0)}, {{"r1", {"10.0.0.0/8"}, "192.0.2.1"}});
  Member second("twin", {node.URL(0)}, {{"r2", {"10.0.0.0/8"}, "192.0.2.1"}});
  for (Member* m : {&first, &second}) {
    // Both must log it, because either operator may be the one who has to rename a daemon.
    EXPECT_TRUE(WaitFor([&] {
      return m->sink->Text().find("another member uses this member's name") != std::string::npos;
    })) << m->sink->Text();
  }
}

TEST(FederationAlone, InventedMembersBeyondTheLimitAreIgnored) {
  NatsNodes node(1);
  ASSERT_TRUE(node.Start());
  // The limit of three counts the member itself, which leaves room for two of the twenty invented
  // ones.
  Member m("real", {node.URL(0)}, {{"r1", {"10.0.0.0/8"}, "192.0.2.1"}}, 3);
  natsConnection* nc = testing::ConnectTo({node.URL(0)});
  ASSERT_NE(nc, nullptr);
  // Heartbeats of twenty invented members, again and again, as a flood would.
  EXPECT_TRUE(WaitFor([&] {
    // Sent again on each poll, which also keeps the two accepted members from expiring before the
    // count is checked.
    for (int i = 0; i < 20; i++) {
      const std::string beat = EncodeBeat({"fake" + std::to_string(i), {"v"}, false});
      natsConnection_PublishString(nc, std::string(kMembersSubject).c_str(), beat.c_str());
    }
    natsConnection_Flush(nc);
    return m.sink->Text().find("too many members; newcomers ignored") != std::string::npos;
  }));
  // Stays at the real member plus two, however many names were announced.
  EXPECT_EQ(m.fed->Members().size(), 3u);
  natsConnection_Destroy(nc);
}

// Without the cluster nothing changes: the golden answers hold, and a
// single member of a cluster answers as it would alone but for "partial".
TEST(FederationAlone, OneMemberAnswersAsAloneWithPartialAdded) {
  NatsNodes node(1);
  ASSERT_TRUE(node.Start());
  Member m("solo", {node.URL(0)}, {{"r1", {"10.0.0.0/8"}, "192.0.2.1"}});
  EXPECT_EQ(m.Get("/v1/vantages").body, m.Alone("/v1/vantages").body);
  std::string alone = m.Alone("/v1/prefix/10.0.0.1").body;
  // Puts the extra key just before "query", where the cluster's answer has it. The rest must then
  // match byte for byte, whitespace included.
  alone.insert(alone.find(" \"query\""), " \"partial\": [],\n");
  EXPECT_EQ(m.Get("/v1/prefix/10.0.0.1").body, alone);
  const std::string exposed = metrics::Expose();
  for (const char* series : {"vizo_cluster_members 1", "vizo_cluster_queries_sent_seconds_count"}) {
    EXPECT_NE(exposed.find(series), std::string::npos) << series;
  }
}

}  // namespace
}  // namespace vizo::cluster
