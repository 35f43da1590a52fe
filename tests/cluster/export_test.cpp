// The export against a real nats-server with JetStream: every event stored
// once under its subject and id, a re-sent event stored once, resuming
// after the server restarts without losing what the journal held, and the
// drop count and gap record when the server is away longer than the
// journal holds.
#include "cluster/export.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/internal/event_json.h"
#include "cluster/connection.h"
#include "cluster/subject.h"
#include "nats_server.h"
#include "rib/intern.h"

namespace vizo::cluster {
namespace {

using testing::NatsServer;
using testing::WaitFor;

// Runs a journal, a connection and an Exporter together and checks the result with a separate
// client, so that the exporter's own counters are not the only evidence. Open builds the three for
// a given journal size, Record adds events and Acknowledged waits for the exporter to have them
// confirmed. The restart tests stop the server, wait until the connection has noticed, record more
// and start the server again. That order makes the later events wait in the journal, and the tests
// count on the stream outliving the restart.
constexpr uint64_t kRun = 77;

struct Stored {
  std::string subject, body, id;
};

// A second client of the test's own, to read and write the stream directly.
class Reader {
 public:
  // A failed connect leaves both handles null, which the destructor allows for.
  explicit Reader(const std::string& url) {
    natsConnection_ConnectTo(&nc_, url.c_str());
    if (nc_ != nullptr) natsConnection_JetStream(&js_, nc_, nullptr);
  }
  ~Reader() {
    // The JetStream context goes before the connection it was made from.
    if (js_ != nullptr) jsCtx_Destroy(js_);
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
  }
  uint64_t Count(const std::string& stream) {
    jsStreamInfo* si = nullptr;
    // A stream that cannot be read counts as 0, so a polling loop simply tries again.
    if (js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, nullptr) != NATS_OK) return 0;
    uint64_t n = si->State.Msgs;
    jsStreamInfo_Destroy(si);
    return n;
  }
  std::vector<Stored> All(const std::string& stream) {
    std::vector<Stored> out;
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, nullptr) != NATS_OK) return out;
    // Copied out before the info is destroyed.
    uint64_t first = si->State.FirstSeq, last = si->State.LastSeq;
    jsStreamInfo_Destroy(si);
    // A first sequence of 0 means nothing is stored, and the loop does not run. A position that
    // cannot be read is skipped, so the result may be shorter than last - first + 1.
    for (uint64_t seq = first; seq != 0 && seq <= last; seq++) {
      natsMsg* m = nullptr;
      if (js_GetMsg(&m, js_, stream.c_str(), seq, nullptr, nullptr) != NATS_OK) continue;
      const char* id = nullptr;
      natsMsgHeader_Get(m, "Nats-Msg-Id", &id);
      // Subject, data and id point into the message, so they are copied into strings before it is
      // destroyed. A message without the id header gets an empty id.
      out.push_back({natsMsg_GetSubject(m),
                     std::string(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))),
                     id != nullptr ? id : ""});
      natsMsg_Destroy(m);
    }
    return out;
  }
  // Publishes synchronously; true when the stream took it as a duplicate.
  bool PublishIsDuplicate(const std::string& subject, const std::string& body,
                          const std::string& id) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = id.c_str();
    jsPubAck* ack = nullptr;
    natsStatus s = js_Publish(&ack, js_, subject.c_str(), body.data(),
                              static_cast<int>(body.size()), &po, nullptr);
    // A failed publish also gives false, so a true result proves that the server answered and
    // recognised the id.
    bool dup = s == NATS_OK && ack->Duplicate;
    if (ack != nullptr) jsPubAck_Destroy(ack);
    return dup;
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

history::Change Announce(uint32_t table, int i) {
  rib::Path p;
  p.Peer = IPAddr::MustParse("10.0.0.1");
  p.NextHop = IPAddr::MustParse("10.0.0.254");
  p.ASPath = rib::Intern("65001 65002");
  p.Origin = rib::Intern("i");
  p.PathID = 1;
  // i picks the prefix: 10.x.y.0/24
  auto prefix = IPPrefix::From(
      IPAddr::From4({10, static_cast<uint8_t>(i >> 8 & 255), static_cast<uint8_t>(i & 255), 0}),
      24);
  return {table, prefix, history::Kind::kAnnounce, p};
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << "nats-server did not start"; }

  // Kept apart from SetUp because the tests need different journal sizes. The exporter comes last,
  // as it is started on the connection and the journal.
  void Open(int64_t max_events) {
    journal_ = std::make_unique<history::Journal>(history::Options{.max_events = max_events});
    table_ = journal_->TableID({"edge1.ams", rib::RibKind::kLocRib, 4});
    conn_ = testing::OpenConnection(server_.URL(), "col1");
    ASSERT_TRUE(conn_);
    auto ex =
        Exporter::Start(*conn_, *journal_, {.member = "col1", .stream = "T", .run_id = kRun}, log_);
    ASSERT_TRUE(ex) << ex.error().Text();
    exporter_ = std::move(*ex);
  }

  // Records [from, to) as one batch. When calls follow on from each other, starting at 0, prefix
  // index i gets sequence number i + 1.
  void Record(int from, int to) {
    std::vector<history::Change> batch;
    for (int i = from; i < to; i++) batch.push_back(Announce(table_, i));
    journal_->Record(batch, Timestamp::Now());
  }

  bool Acknowledged(uint64_t n) {
    return WaitFor([&] { return exporter_->Snapshot().acknowledged >= n; });
  }

  // Reverse destruction stops the exporter first, then the connection, and only then the journal
  // and server they use.
  Logger log_;
  NatsServer server_;
  std::unique_ptr<history::Journal> journal_;
  uint32_t table_ = 0;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<Exporter> exporter_;
};

TEST_F(ExportTest, EveryEventStoredOnceUnderItsSubjectAndID) {
  Open(10'000);
  Record(0, 1000);
  ASSERT_TRUE(Acknowledged(1000)) << exporter_->Snapshot().acknowledged;
  Reader r(server_.URL());
  std::vector<Stored> all = r.All("T");
  ASSERT_EQ(all.size(), 1000u);
  history::EventRun held = journal_->Since(1, 1000);
  for (size_t i = 0; i < all.size(); i++) {
    // The dot in edge1.ams is written %2E because a plain dot separates the tokens of a NATS
    // subject.
    EXPECT_EQ(all[i].subject, "vizo.events.col1.edge1%2Eams.loc-rib.4");
    // Stream order is journal order here, so index 0 holds event 1 and its id ends in /1.
    EXPECT_EQ(all[i].id, "col1/77/" + std::to_string(i + 1));
    EXPECT_EQ(all[i].body, api::eventLine(held.events[i])) << i;
  }
  EXPECT_EQ(exporter_->Snapshot().dropped, 0u);

  // A re-send of a stored event, as after a lost confirmation, is stored once.
  EXPECT_TRUE(r.PublishIsDuplicate(all[41].subject, all[41].body, all[41].id));
  EXPECT_EQ(r.Count("T"), 1000u);
}

TEST_F(ExportTest, ResumesAfterARestartWithoutLosingWhatTheJournalHeld) {
  Open(10'000);
  Record(0, 300);
  ASSERT_TRUE(Acknowledged(300));
  server_.Stop();
  // Without this wait some of the next events could still go out over the old connection, and the
  // journal would not be what carries them.
  ASSERT_TRUE(WaitFor([&] { return !conn_->Connected(); }));
  Record(300, 800);  // held by the journal while NATS is away
  ASSERT_TRUE(server_.Start());
  Reader r(server_.URL());
  ASSERT_TRUE(WaitFor([&] { return r.Count("T") >= 800; })) << r.Count("T");
  std::vector<Stored> all = r.All("T");
  ASSERT_EQ(all.size(), 800u);
  // Consecutive ids over exactly 800 messages show that nothing was lost, repeated or reordered
  // across the restart.
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(all[i].id, "col1/77/" + std::to_string(i + 1));
  }
  EXPECT_EQ(exporter_->Snapshot().dropped, 0u);
  EXPECT_GE(exporter_->Snapshot().resumes, 2u);
}

TEST_F(ExportTest, CountsDropsAndRecordsTheGapWhenTheJournalRanOut) {
  Open(100);
  Record(0, 50);
  ASSERT_TRUE(Acknowledged(50));
  server_.Stop();
  ASSERT_TRUE(WaitFor([&] { return !conn_->Connected(); }));
  Record(50, 1050);  // the journal keeps 951..1050
  ASSERT_TRUE(server_.Start());
  Reader r(server_.URL());
  // Of 1050 events, 50 were stored before the stop and the last 100 are still in the journal. With
  // one gap record for 51 to 950 that makes 50 + 1 + 100 = 151 messages and 900 drops.
  ASSERT_TRUE(WaitFor([&] { return r.Count("T") >= 151; })) << r.Count("T");
  std::vector<Stored> all = r.All("T");
  ASSERT_EQ(all.size(), 151u);
  EXPECT_EQ(all[49].id, "col1/77/50");
  EXPECT_EQ(all[50].subject, "vizo.events.col1.gap");
  EXPECT_EQ(all[50].id, "col1/77/51-950");
  // The first 45 characters end just before the value of "time", which differs from run to run.
  EXPECT_EQ(all[50].body.substr(0, 45), R"({"first": 51,"kind": "gap","last": 950,"time")");
  EXPECT_EQ(all[51].id, "col1/77/951");
  EXPECT_EQ(all[150].id, "col1/77/1050");
  EXPECT_EQ(exporter_->Snapshot().dropped, 900u);
}

}  // namespace
}  // namespace vizo::cluster
