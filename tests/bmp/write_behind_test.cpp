// Deferred store writes: a connection's sinks queue their upserts and writer
// threads apply them while the connection decodes on. Whatever depends on the
// tables being current must find the queued paths in: a withdrawal, a Peer
// Down, End-of-RIB readiness. The writer pool keeps each lane's order, and a
// connection's queue stays within its cap.
#include "ingest/bmp/write_behind.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <numeric>

#include "ingest/bmp/lanes.h"
#include "ingest/bmp/listener_conn.h"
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
constexpr int kN = 1100;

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
  auto paths = t1->Get(V4(0)).value_or(std::vector<rib::Path>{});
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].Peer, a.Peer);
  EXPECT_EQ(paths[1].Peer, b.Peer);
  EXPECT_EQ(woken, 1);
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

}  // namespace
}  // namespace vizo::bmp
