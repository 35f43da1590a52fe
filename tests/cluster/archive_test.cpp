// History older than the journal, read back from the stream: the newest
// matches first within the limit, paging by stream position, the time
// bounds, more-specifics, and bodies that are not our events.
#include "cluster/archive.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/internal/event_json.h"
#include "cluster/connection.h"
#include "cluster/export.h"
#include "cluster/subject.h"
#include "nats_server.h"
#include "rib/intern.h"

namespace vizo::cluster {
namespace {

using testing::NatsServer;
using testing::WaitFor;

// Seeds a real stream and reads it back through StreamArchive. The fixture records changes in a
// journal, an Exporter copies them to stream H, and SetUp waits for the acknowledgements before a
// test asks anything. Results are compared as journal sequence numbers, which the fixed recording
// order makes predictable; ParseStoredEvent recovers them from the archive's lines. The last test
// needs no server and checks that parser on edited copies of a single line.
const rib::Key kEdge{"edge1.ams", rib::RibKind::kLocRib, 4};
const rib::Key kCore{"core1", rib::RibKind::kLocRib, 4};
// The run id given to both the exporter and the archive. Because they match, journal_first_seq can
// exclude stored events; the paging test asks with kRun + 1 to turn the same events into another
// run's.
constexpr uint64_t kRun = 5;

history::Change Change(uint32_t table, const char* prefix, history::Kind kind, const char* as) {
  rib::Path p;
  p.Peer = IPAddr::MustParse("10.0.0.1");
  p.PathID = 1;
  if (kind == history::Kind::kAnnounce) {
    // A withdrawal keeps only the peer and path id, which name the path; its attributes stay
    // unset.
    p.NextHop = IPAddr::MustParse("10.0.0.254");
    p.ASPath = rib::Intern(as);
    p.Origin = rib::Intern("i");
  }
  return {table, IPPrefix::MustParse(prefix), kind, p};
}

// Event times an hour back: the stream stamps a message when it stores it,
// never before its event happened.
Timestamp At(int64_t s) {
  // Fixed on the first call, so At(9) is the same instant in SetUp and in a later comparison.
  // Reading the clock on each call could shift it by a second.
  static const int64_t base = Timestamp::Now().UnixSeconds() - 3600;
  return Timestamp::FromUnixSeconds(base + s);
}

class ArchiveTest : public ::testing::Test {
 protected:
  // Ten rounds, one a second from At(0): 192.0.2.0/24 announced and then
  // withdrawn in edge1.ams, its /25 announced there, and 192.0.2.0/24
  // announced in core1: 40 events in all.
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    conn_ = testing::OpenConnection(server_.URL(), "col1");
    ASSERT_TRUE(conn_);
    journal_ = std::make_unique<history::Journal>(history::Options{.max_events = 1000});
    const uint32_t edge = journal_->TableID(kEdge), core = journal_->TableID(kCore);
    for (int i = 0; i < 10; i++) {
      std::string as = std::to_string(65000 + i);
      // Round i takes sequence numbers 4i+1 to 4i+4, in the order listed. In edge1.ams the /24
      // therefore has 4i+1 and 4i+2, the /25 has 4i+3, and core1 has 4i+4; round 9 is 37, 38, 39
      // and 40.
      journal_->Record({{Change(edge, "192.0.2.0/24", history::Kind::kAnnounce, as.c_str()),
                         Change(edge, "192.0.2.0/24", history::Kind::kWithdraw, ""),
                         Change(edge, "192.0.2.0/25", history::Kind::kAnnounce, as.c_str()),
                         Change(core, "192.0.2.0/24", history::Kind::kAnnounce, as.c_str())}},
                       At(i));
    }
    auto ex =
        Exporter::Start(*conn_, *journal_, {.member = "col1", .stream = "H", .run_id = kRun}, log_);
    ASSERT_TRUE(ex) << ex.error().Text();
    // The exporter is local and goes away when SetUp returns, so all 40 events must be in the
    // stream by then.
    ASSERT_TRUE(WaitFor([&] { return (*ex)->Snapshot().acknowledged >= 40; }));
    archive_ = std::make_unique<StreamArchive>(*conn_, "H", "col1", kRun);
  }

  // The base question: the exact /24 in edge1.ams. The deadline counts from this call, so a
  // question built early has less time left when it is asked.
  history::ArchiveQuery Question() {
    history::ArchiveQuery q;
    q.vantage = kEdge.Vantage;
    q.prefix = IPPrefix::MustParse("192.0.2.0/24");
    q.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    return q;
  }

  // The journal's sequence numbers of a page's events, from their lines.
  std::vector<uint64_t> Seqs(const history::ArchivePage& page) {
    std::vector<uint64_t> out;
    for (const auto& e : page.events) {
      auto parsed = ParseStoredEvent(e.line);
      // Sequence numbers start at 1, so a 0 marks a line that did not parse and makes the
      // comparison fail.
      out.push_back(parsed ? parsed->seq : 0);
    }
    return out;
  }

  // Destroyed in reverse order: the archive goes before the connection it was built on, and the
  // connection before the server.
  Logger log_;
  NatsServer server_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<history::Journal> journal_;
  std::unique_ptr<StreamArchive> archive_;
};

TEST_F(ArchiveTest, NewestFirstWithinTheQuestionsBounds) {
  struct Case {
    std::string name;
    history::ArchiveQuery q;
    std::vector<uint64_t> want;
    bool more;
  };
  // Edits a fresh copy of the base question, so that no case changes another.
  auto q = [&](auto edit) {
    history::ArchiveQuery x = Question();
    edit(x);
    return x;
  };
  const std::vector<Case> cases = {
      {"one table, exact",
       Question(),
       {38, 37, 34, 33, 30, 29, 26, 25, 22, 21, 18, 17, 14, 13, 10, 9, 6, 5, 2, 1},
       false},
      {"since and until",
       q([](auto& x) {
         // Both bounds are inclusive: rounds 7 and 8 hold 29 to 36, of which 29, 30, 33 and 34 are
         // the /24 in edge1.ams.
         x.since = At(7);
         x.until = At(8);
       }),
       {34, 33, 30, 29},
       false},
      // This run's events from the journal's oldest on are the journal's,
      // whatever their time.
      {"the journal holds from seq 33 on",
       q([](auto& x) {
         // The time bound alone would allow 29, 30, 33, 34, 37 and 38. Those from 33 on are left
         // to the journal, so two remain.
         x.since = At(7);
         x.journal_first_seq = 33;
       }),
       {30, 29},
       false},
      {"more-specifics",
       q([](auto& x) {
         // Round 9 adds the /25, number 39. Number 40 matches the prefix too but belongs to core1.
         x.longer = true;
         x.since = At(9);
       }),
       {39, 38, 37},
       false},
      {"every vantage",
       q([](auto& x) {
         // An empty vantage matches both tables, which brings in 40. The /25, number 39, is out
         // again because the match is exact.
         x.vantage.clear();
         x.since = At(9);
       }),
       {40, 38, 37},
       false},
      {"limit", q([](auto& x) { x.limit = 3; }), {38, 37, 34}, true},
      {"a prefix never seen",
       q([](auto& x) { x.prefix = IPPrefix::MustParse("198.51.100.0/24"); }),
       {},
       false},
      {"since after everything", q([](auto& x) { x.since = At(7200); }), {}, false},
  };
  for (const Case& c : cases) {
    auto page = archive_->Older(c.q);
    ASSERT_TRUE(page) << c.name << ": " << page.error().Text();
    EXPECT_EQ(Seqs(*page), c.want) << c.name;
    EXPECT_EQ(page->more, c.more) << c.name;
  }
}

TEST_F(ArchiveTest, PagesFollowOnWithoutRepeatsAndLinesAreTheEventsAsStored) {
  history::ArchiveQuery q = Question();
  q.limit = 8;
  std::vector<uint64_t> all;
  // Twenty matches at eight a page come as 8, 8 and 4, and the third page clears `more`. The bound
  // of ten ends the loop should `more` never clear.
  for (int pages = 0; pages < 10; pages++) {
    auto page = archive_->Older(q);
    ASSERT_TRUE(page) << page.error().Text();
    for (uint64_t s : Seqs(*page)) all.push_back(s);
    if (!page->more) break;
    q.before_position = page->next_before;
  }
  EXPECT_EQ(all, (std::vector<uint64_t>{38, 37, 34, 33, 30, 29, 26, 25, 22, 21,
                                        18, 17, 14, 13, 10, 9,  6,  5,  2,  1}));

  // Another run's events are all the archive's, however far the journal
  // of this run reaches back.
  StreamArchive later(*conn_, "H", "col1", kRun + 1);
  history::ArchiveQuery everything = Question();
  // Under the matching run id this value would leave every event to the journal. Here the run
  // differs, so all twenty matches come back.
  everything.journal_first_seq = 1;
  auto all_of_earlier = later.Older(everything);
  ASSERT_TRUE(all_of_earlier) << all_of_earlier.error().Text();
  EXPECT_EQ(all_of_earlier->events.size(), 20u);

  auto first = archive_->Older(Question());
  ASSERT_TRUE(first && !first->events.empty());
  // Event 38 is the newest match and falls in round 9, hence At(9) below. The stored line must
  // equal the one rendered from the journal's copy, byte for byte.
  history::EventRun held = journal_->Since(38, 1);
  ASSERT_EQ(held.events.size(), 1u);
  EXPECT_EQ(first->events[0].line, api::eventLine(held.events[0]));
  EXPECT_EQ(first->events[0].time, At(9));
}

TEST_F(ArchiveTest, ForeignBodiesAreSkippedAndATightDeadlineIsAnError) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, server_.URL().c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  // The foreign bodies go to the subject for edge1.ams and arrive after the real events, so a
  // newest-first read meets them first. The last body has an event's fields but a time that is no
  // timestamp; if it were accepted, 99 would lead the page.
  const std::string subject = EventSubject("col1", kEdge);
  for (const char* body : {"not json", "{\"seq\": 99}", "[1,2]",
                           R"({"afi": 4,"kind": "withdraw","path_id": 1,"peer": "10.0.0.1",)"
                           R"("prefix": "192.0.2.0/24","rib": "loc-rib","seq": 99,"time": "x",)"
                           R"("vantage": "edge1.ams"})"}) {
    ASSERT_EQ(js_Publish(nullptr, js, subject.c_str(), body, static_cast<int>(strlen(body)),
                         nullptr, nullptr),
              NATS_OK);
  }
  auto page = archive_->Older(Question());
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->events.size(), 20u);
  EXPECT_EQ(Seqs(*page).front(), 38u);

  history::ArchiveQuery late = Question();
  // The deadline has passed by the time it is checked. The caller must get an error, since an
  // empty page would read as "no such history".
  late.deadline = std::chrono::steady_clock::now();
  EXPECT_FALSE(archive_->Older(late));
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

TEST(StoredEvent, OnlyOurEventsParse) {
  history::Event e;
  e.seq = 7;
  e.time = At(1);
  e.table = kEdge;
  e.prefix = IPPrefix::MustParse("2001:db8::/32");
  // The address family must agree with the prefix. kEdge is an IPv4 table, so the copy is switched
  // to 6 for the IPv6 prefix; the first bad case below undoes this.
  e.table.AFI = 6;
  e.kind = history::Kind::kWithdraw;
  e.path.Peer = IPAddr::MustParse("10.0.0.1");
  const std::string good = api::eventLine(e);
  auto parsed = ParseStoredEvent(good);
  ASSERT_TRUE(parsed) << good;
  EXPECT_EQ(parsed->seq, 7u);
  EXPECT_EQ(parsed->time, At(1));
  EXPECT_EQ(parsed->table, e.table);
  EXPECT_EQ(parsed->prefix, e.prefix);

  // Returns the good line with the first occurrence of `from` replaced. If the line's format
  // changes and the text is gone, the expectation names it before replace throws
  // std::out_of_range.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Each `with` entry breaks the good line in one place. The last two are built from scratch: an
  // object padded to about 70,000 bytes and arrays nested 40 deep.
  for (const std::string& bad : {
           with("\"afi\": 6", "\"afi\": 4"),  // family and prefix disagree
           with("\"afi\": 6", "\"afi\": \"6\""),
           with("\"seq\": 7", "\"seq\": -7"),
           with("\"kind\": \"withdraw\"", "\"kind\": \"gap\""),
           with("\"rib\": \"loc-rib\"", "\"rib\": \"best\""),
           with("\"vantage\": \"edge1.ams\"", "\"vantage\": \"\""),
           with("\"peer\"", "\"extra\""),
           with("\"path_id\": 0", "\"path_id\": 0.5"),
           with("\"path_id\": 0", "\"path\": {\"as\\\"path\": \"1\"},\"path_id\": 0"),
           with("\"prefix\": \"2001:db8::/32\"", "\"prefix\": \"2001:db8::/129\""),
           std::string("{") + std::string(70000, ' ') + "}",
           std::string(40, '[') + std::string(40, ']'),
       }) {
    EXPECT_FALSE(ParseStoredEvent(bad)) << bad.substr(0, 120);
  }
}

}  // namespace
}  // namespace vizo::cluster
