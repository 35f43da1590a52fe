// Deferred store writes: a connection's sinks queue their upserts and writer
// threads apply them while the connection decodes on. Whatever depends on the
// tables being current must find the queued paths in: a withdrawal, a Peer
// Down, End-of-RIB readiness. The writer pool keeps each lane's order, and a
// connection's queue stays within its cap.
#include "ingest/bmp/write/table_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>

#include "ingest/bmp/listener_conn.h"
#include "ingest/bmp/wire/update.h"
#include "ingest/bmp/write/lanes.h"
#include "sink_fixture.h"
#include "streams.h"

namespace vizo::bmp {
namespace {

using namespace wire::build;
using rib::RibKind;
using testing::Announcements;
using testing::Rig;
using testing::Up;
using testing::V4;
using testing::V6;

const wire::build::Peer kP1{
    .addr = IPAddr::MustParse("192.0.2.1"), .as = 65001, .ts_sec = 1700000000};

// Feeds `b` whole, waiting out the backpressure as the listener does.
void Feed(RouterConn& conn, const Bytes& b) {
  size_t off = 0;
  for (;;) {
    auto p = conn.Consume(std::span<const uint8_t>(b).subspan(off));
    off += p.consumed;
    ASSERT_FALSE(p.close);
    if (!p.full) break;
    std::promise<void> ready;
    if (conn.WhenWritable([&] { ready.set_value(); })) ready.get_future().wait();
  }
  ASSERT_EQ(off, b.size());
}

// Two full write batches and a partial one that only a sync hands over.
constexpr int kN = 2 * TableWriter::kBatch + 76;

TEST(DeferredWrites, WhatDependsOnTheTablesSeesEveryQueuedPath) {
  struct Env {
    Rig& rig;
    RouterRecord& router;
    RouterConn& conn;
    int64_t Size() {
      auto t = rig.T("v1", RibKind::kAdjInPre, 4);
      return t ? t->Size() : -1;
    }
  };
  struct Case {
    const char* name;
    Bytes tail;                         // after the Peer Up and kN announcements
    std::function<void(Env&)> at_once;  // right after the stream, before any sync
  };
  const Case cases[] = {
      {"withdrawal of the last announced prefix",
       RouteMonitoring(kP1, Update({V4(kN - 1)}, {}, {})),
       [](Env& e) {
         EXPECT_EQ(e.Size(), kN - 1);
         EXPECT_NE(e.rig.logs->Text().find(R"("prefix":")" + V4(kN - 1).String() +
                                           R"(","path_id":0,"found":true)"),
                   std::string::npos);
       }},
      {"peer down", PeerDown(kP1, 2), [](Env& e) { EXPECT_EQ(e.Size(), 0); }},
      {"end of rib", RouteMonitoring(kP1, EndOfRIB4()),
       [](Env& e) {
         ASSERT_TRUE(e.router.Ready(4));
         EXPECT_EQ(e.Size(), kN);
       }},
  };
  LanePool pool(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({{"192.0.2.254", "v1"}}, Level::kDebug);
    RouterRecord router({192, 0, 2, 254});
    RouterConn conn(router, *rig.factory, Logger(), &pool);
    Env env{rig, router, conn};
    Bytes stream = Up(kP1);
    Append(stream, Announcements(kP1, 0, kN));
    Append(stream, c.tail);
    Feed(conn, stream);
    c.at_once(env);
    // Nothing queued before the tail may land after it.
    conn.SyncWrites();
    c.at_once(env);
  }
}

TEST(DeferredWrites, WriterCapsWhatIsInFlightAndKeepsArrivalOrder) {
  LanePool pool(1);
  // The pool's only thread is held, so nothing the writer hands over runs.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  pool.NewLane()->Post([gate] { gate.wait(); });

  auto t1 = rib::NewTable(), t2 = rib::NewTable();
  rib::Path a, b;
  a.Peer = IPAddr::MustParse("192.0.2.1");
  b.Peer = IPAddr::MustParse("192.0.2.2");
  TableWriter w(pool, /*batch=*/2, /*cap=*/2);
  EXPECT_FALSE(w.Full());
  w.Add(t1, V4(0), a);
  w.Add(t2, V4(0), a);  // one batch over two tables
  w.Add(t1, V4(0), b);
  EXPECT_FALSE(w.Full());
  w.Add(t1, V4(1), a);  // second batch: at the cap
  EXPECT_TRUE(w.Full());
  std::atomic<int> woken{0};
  ASSERT_TRUE(w.WhenNotFull([&] { ++woken; }));
  w.Add(t2, V4(1), b);  // stays queued: half a batch
  EXPECT_EQ(t1->Size() + t2->Size(), 0);
  EXPECT_EQ(woken, 0);

  release.set_value();
  w.Sync();
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(w.Full());
  EXPECT_FALSE(w.WhenNotFull([&] { ++woken; }));
  EXPECT_EQ(t1->Size(), 2);
  EXPECT_EQ(t2->Size(), 2);
  // Two peers' paths of one prefix, handed over in two batches, in the order added.
  auto paths = t1->Get(V4(0)).value_or(rib::PathList{});
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].Peer, a.Peer);
  EXPECT_EQ(paths[1].Peer, b.Peer);
  EXPECT_EQ(woken, 1);
}

// With writer threads the writer renders and interns the texts, a batch's
// attribute sets at once, reusing a set (or one text of it) equal to the one
// before; without, it makes them path by path as they are added. Both must
// store the same paths, over batch boundaries and whatever each set shares
// with its predecessor.
TEST(DeferredWrites, WriterMadeTextsEqualThoseMadeAtOnce) {
  using wire::kASConfedSequence;
  using wire::kASSequence;
  using wire::kASSet;
  const IPAddr nh4 = IPAddr::MustParse("192.0.2.1"), nh6 = IPAddr::MustParse("2001:db8::1");
  // Each set differs from the one before it in some text, or in none.
  const std::vector<std::vector<Attr>> sets = {
      {Origin(0), ASPath({{kASSequence, {65001, 65002}}}), Communities({1, 2}),
       LargeCommunities({{65001, 1, 2}})},
      {Origin(0), ASPath({{kASSequence, {65001, 65002}}}), Communities({1, 2}),
       LargeCommunities({{65001, 1, 2}})},                                        // the same again
      {Origin(1), ASPath({{kASSequence, {65001, 65002}}}), Communities({1, 3})},  // one text new,
                                                                                  // one gone
      {Origin(0),
       ASPath({{kASConfedSequence, {64512}}, {kASSequence, {65001}}, {kASSet, {65003, 65004}}}),
       Communities({1, 3})},
      {Origin(0), ASPath({}), Communities({}), LargeCommunities({})},  // present, all empty
      {Origin(2)},                                                     // none present
      {Origin(0), ASPath({{kASSequence, {4200000000u}}}), LargeCommunities({{1, 2, 3}, {4, 5, 6}})},
  };
  wire::build::Peer post = kP1;
  post.flags = wire::kFlagL;
  Bytes stream = Up(kP1);
  std::vector<IPPrefix> v4, v6;
  // 7 sets × 90 rounds: some 1900 paths over four batches and a partial one.
  for (int round = 0, n4 = 0, n6 = 0; round < 90; ++round) {
    for (size_t s = 0; s < sets.size(); ++s) {
      const auto& peer = (round + s) % 5 == 0 ? post : kP1;
      std::vector<NLRI> four{{V4(n4)}, {V4(n4 + 1)}}, six{{V6(n6)}};
      v4.push_back(V4(n4++));
      v4.push_back(V4(n4++));
      v6.push_back(V6(n6++));
      std::vector<Attr> a = sets[s];
      if (s % 3 == 0) {  // IPv4 and IPv6 paths of one UPDATE
        a.push_back(NextHop(nh4));
        a.push_back(MPReach(wire::kAFIIPv6, wire::kSAFIUnicast, nh6, std::nullopt, six));
        Append(stream, RouteMonitoring(peer, Update({}, a, four)));
      } else {
        std::vector<Attr> b = a;
        a.push_back(NextHop(nh4));
        Append(stream, RouteMonitoring(peer, Update({}, a, four)));
        b.push_back(MPReach(wire::kAFIIPv6, wire::kSAFIUnicast, nh6, std::nullopt, six));
        Append(stream, RouteMonitoring(peer, Update({}, b, {})));
      }
    }
  }

  LanePool pool(2);
  Rig at_once({{"192.0.2.254", "v1"}}), deferred({{"192.0.2.254", "v1"}});
  RouterRecord r1({192, 0, 2, 254}), r2({192, 0, 2, 254});
  RouterConn c1(r1, *at_once.factory, Logger());
  RouterConn c2(r2, *deferred.factory, Logger(), &pool);
  Feed(c1, stream);
  Feed(c2, stream);
  c2.SyncWrites();
  for (RibKind k : {RibKind::kAdjInPre, RibKind::kAdjInPost}) {
    for (int afi : {4, 6}) {
      SCOPED_TRACE(std::string(rib::RibKindName(k)) + " IPv" + std::to_string(afi));
      auto t1 = at_once.T("v1", k, afi), t2 = deferred.T("v1", k, afi);
      ASSERT_TRUE(t1 && t2);
      EXPECT_EQ(t1->Size(), t2->Size());
      size_t seen = 0;
      for (const IPPrefix& p : afi == 4 ? v4 : v6) {
        auto want = t1->Get(p);
        if (!want) continue;
        ++seen;
        EXPECT_EQ(t2->Get(p), want) << p.String();
      }
      EXPECT_GT(seen, 0u);
    }
  }
  // The renderings themselves, once.
  auto p = at_once.Paths("v1", RibKind::kAdjInPre, 4, V4(6).String());
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].ASPath.view(), "65001 (65003 65004)");
  EXPECT_EQ(p[0].Communities.view(), "1 3");
  EXPECT_TRUE(p[0].LargeCommunities.empty());
}

// The writer keeps the texts of the sets it made and lets a large cache go
// when the stream pauses: with batches still in flight (the texts lane lets
// it go) and with none (the connection does). Sets that come back after
// either must still get their own texts.
TEST(DeferredWrites, TextsStayRightAcrossPausesThatLetTheCacheGo) {
  constexpr int kSets = 12000;  // a cache well over the size it keeps
  LanePool pool(2);
  auto t = rib::NewTable();
  TableWriter w(pool);
  rib::Path path;
  path.Peer = IPAddr::MustParse("192.0.2.1");
  auto set = [](int i) {
    WireAttrs a;
    a.serial = a.built = wire::NextSerial();
    a.as_path = std::vector<WireASSegment>{{wire::kASSequence, {65000, static_cast<uint32_t>(i)}}};
    a.communities = std::vector<uint32_t>{static_cast<uint32_t>(i)};
    return a;
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kSets; ++i) w.Add(t, V4(round * kSets + i), path, set(i));
    if (round == 0) w.Push();  // queued paths: the pause rides on the last batch
    w.Sync();
    if (round == 1) w.Push();  // nothing queued or in flight
  }
  ASSERT_EQ(t->Size(), 3 * kSets);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kSets; i += 7) {
      auto got = t->Get(V4(round * kSets + i));
      ASSERT_TRUE(got && got->size() == 1) << round << " " << i;
      EXPECT_EQ((*got)[0].ASPath.view(), "65000 " + std::to_string(i)) << round;
      EXPECT_EQ((*got)[0].Communities.view(), std::to_string(i)) << round;
    }
  }
}

// At End-of-RIB the table the peer's dump filled in that view and family is
// settled, once every path queued before the End-of-RIB is in; a view or
// family the peer sent nothing in settles nothing.
TEST(DeferredWrites, EndOfRIBSettlesTheTableItsDumpFilled) {
  struct Settled {
    const rib::Table* table;
    int64_t size;  // when it was settled
  };
  // The rig's factory, with writers whose settles are watched.
  struct Spy {
    std::mutex mu;
    std::vector<Settled> seen;  // guarded by mu
    WriterOptions Options() {
      return WriterOptions{.settle = [this](rib::Table& t) {
        std::lock_guard l(mu);
        seen.push_back({&t, t.Size()});
        t.Settle();
      }};
    }
  };
  // Keeps the connection's sinks at hand, to wait for their settles.
  struct Opened : SinkFactory {
    explicit Opened(Factory& f) : f(f) {}
    Factory& f;
    ConnectionSinks* sinks = nullptr;
    std::unique_ptr<Sink> New(const SessionAttrs& s) override { return f.New(s); }
    std::unique_ptr<ConnectionSinks> Open(LanePool* pool) override {
      auto c = f.Open(pool);
      sinks = c.get();
      return c;
    }
  };
  wire::build::Peer post = kP1;
  post.flags = wire::kFlagL;
  const wire::build::Peer loc{.type = wire::kLocRIBInstancePeer, .as = 65000, .ts_sec = 1};
  constexpr int kN6 = 700, kPost = 600, kLoc = 530;
  struct Want {
    RibKind kind;
    int afi;
    int64_t size;
  };
  struct Case {
    const char* name;
    Bytes tail;  // after the announcements of every view
    std::vector<Want> want;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) Append(out, p);
    return out;
  };
  const Case cases[] = {
      {"pre-policy IPv4", RouteMonitoring(kP1, EndOfRIB4()), {{RibKind::kAdjInPre, 4, kN}}},
      {"pre-policy IPv6", RouteMonitoring(kP1, EndOfRIB6()), {{RibKind::kAdjInPre, 6, kN6}}},
      {"post-policy IPv4", RouteMonitoring(post, EndOfRIB4()), {{RibKind::kAdjInPost, 4, kPost}}},
      {"Loc-RIB IPv4", RouteMonitoring(loc, EndOfRIB4()), {{RibKind::kLocRib, 4, kLoc}}},
      // Readiness does not change at the second: nothing syncs before it.
      {"a second End-of-RIB after more paths",
       cat({RouteMonitoring(kP1, EndOfRIB4()), Announcements(kP1, kN, 300),
            RouteMonitoring(kP1, EndOfRIB4())}),
       {{RibKind::kAdjInPre, 4, kN}, {RibKind::kAdjInPre, 4, kN + 300}}},
      {"a view and a family with nothing sent",
       cat({RouteMonitoring(post, EndOfRIB6()), RouteMonitoring(loc, EndOfRIB6())}),
       {}},
      {"every view in turn, twice",
       cat({RouteMonitoring(kP1, EndOfRIB4()), RouteMonitoring(kP1, EndOfRIB6()),
            RouteMonitoring(post, EndOfRIB4()), RouteMonitoring(loc, EndOfRIB4()),
            RouteMonitoring(kP1, EndOfRIB4())}),
       {{RibKind::kAdjInPre, 4, kN},
        {RibKind::kAdjInPre, 6, kN6},
        {RibKind::kAdjInPost, 4, kPost},
        {RibKind::kLocRib, 4, kLoc},
        {RibKind::kAdjInPre, 4, kN}}},
  };
  LanePool pool(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spy spy;
    Rig rig({{"192.0.2.254", "v1"}}, Level::kInfo, spy.Options());
    Opened opened(*rig.factory);
    RouterRecord router({192, 0, 2, 254});
    RouterConn conn(router, opened, Logger(), &pool);
    Bytes stream = Up(kP1);
    Append(stream, Announcements(kP1, 0, kN, kN6));
    Append(stream, Announcements(post, 0, kPost));
    Append(stream, Announcements(loc, 0, kLoc));
    Append(stream, c.tail);
    Feed(conn, stream);
    ASSERT_NE(opened.sinks, nullptr);
    opened.sinks->Drain();
    std::lock_guard l(spy.mu);
    ASSERT_EQ(spy.seen.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const Want& w = c.want[i];
      auto t = rig.T("v1", w.kind, w.afi);
      ASSERT_TRUE(t) << i;
      EXPECT_EQ(spy.seen[i].table, t.get()) << i;
      // Every path queued before the End-of-RIB is in when it settles; the
      // settle runs on a lane of its own, so later batches may be in too.
      EXPECT_GE(spy.seen[i].size, w.size) << i;
    }
  }
}

TEST(LanePool, LanesKeepTheirOrderAndEveryJobRunsBeforeTheEnd) {
  constexpr int kLanes = 6, kJobs = 300;
  std::vector<std::vector<int>> seen(kLanes);
  {
    LanePool pool(2);
    EXPECT_EQ(pool.Threads(), 2u);
    std::vector<std::shared_ptr<LanePool::Lane>> lanes;
    for (int l = 0; l < kLanes; ++l) lanes.push_back(pool.NewLane());
    for (int j = 0; j < kJobs; ++j) {
      for (int l = 0; l < kLanes; ++l) lanes[l]->Post([&seen, l, j] { seen[l].push_back(j); });
    }
  }
  std::vector<int> want(kJobs);
  std::iota(want.begin(), want.end(), 0);
  for (int l = 0; l < kLanes; ++l) EXPECT_EQ(seen[l], want) << "lane " << l;
}

// A lane whose jobs keep posting more (a connection that never pauses) must
// not keep the pool's only thread from another lane.
TEST(LanePool, ABusyLaneLetsTheOthersIn) {
  constexpr int kLimit = 100000;
  std::atomic<bool> other_ran{false};
  std::atomic<int> busy_jobs{0};
  // Counted from the moment the other lane's job is in: the posting thread
  // may be descheduled before that while the busy lane runs on.
  int jobs_at_post = 0, jobs_at_run = 0;
  std::shared_ptr<LanePool::Lane> busy;
  std::function<void()> again = [&] {
    if (other_ran || ++busy_jobs >= kLimit) return;
    busy->Post(again);
  };
  {
    LanePool pool(1);
    busy = pool.NewLane();
    auto other = pool.NewLane();
    busy->Post(again);
    busy->Post(again);  // two in the lane: it always has more after a job
    other->Post([&] {
      jobs_at_run = busy_jobs;
      other_ran = true;
    });
    jobs_at_post = busy_jobs;
  }
  EXPECT_TRUE(other_ran);
  EXPECT_LT(jobs_at_run - jobs_at_post, 100);
}

}  // namespace
}  // namespace vizo::bmp
