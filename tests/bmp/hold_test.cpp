// Holding a router's paths after its connection ends: kept (stale) while
// the hold runs, replaced by the router's next dump when it is back in time,
// removed when the hold runs out; a Peer Down removes them at once whatever
// the hold.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "ingest/bmp/internal/watcher.h"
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

const Peer kP1{.addr = IPAddr::MustParse("192.0.2.1"), .as = 65001, .ts_sec = 1700000000};
constexpr int kFirst = 100, kAgain = 60;  // the first dump, and what the router sends again

TEST(HoldAfterDisconnect, KeptUntilTheRouterIsBackOrTheHoldEnds) {
  const Duration kHold = Duration::Seconds(300);
  struct Case {
    const char* name;
    Duration hold;
    bool peer_down;   // the first session ends with a Peer Down before the connection
    bool unfinished;  // the first dump ends before its End-of-RIB
    bool expire;      // the hold runs out before the router is back
    bool back;        // the router reconnects and dumps kAgain prefixes
    int after_end;    // prefixes stored once the first connection is gone
    int at_the_end;   // after everything
  };
  const Case cases[] = {
      {"no hold: removed at once", Duration{}, false, false, false, true, 0, kAgain},
      {"back in time: the new dump replaces the old", kHold, false, false, false, true, kFirst,
       kAgain},
      // No complete table for the re-arm rule to see: the hold itself must
      // set the sessions apart.
      {"back in time after an unfinished dump", kHold, false, true, false, true, kFirst, kAgain},
      {"not back: removed when the hold ends", kHold, false, false, true, false, kFirst, 0},
      {"back after the hold ended", kHold, false, false, true, true, kFirst, kAgain},
      {"a peer down is not held", kHold, true, false, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({{"192.0.2.254", "held"}}, Level::kInfo, WriterOptions{}, c.hold);
    auto size = [&] {
      auto t = rig.T("held", RibKind::kAdjInPre, 4);
      return t ? t->Size() : -1;
    };
    // A connection that dumps n prefixes and stays up until it goes.
    struct Conn {
      RouterRecord router{{192, 0, 2, 254}};
      std::unique_ptr<RouterConn> conn;
    };
    auto dump = [&](int n, bool peer_down, bool unfinished = false) {
      auto c = std::make_unique<Conn>();
      c->conn = std::make_unique<RouterConn>(c->router, *rig.factory, Logger());
      Bytes s = Up(kP1);
      Append(s, Announcements(kP1, 0, n));
      if (!unfinished) Append(s, RouteMonitoring(kP1, EndOfRIB4()));
      if (peer_down) Append(s, PeerDown(kP1, 2));
      EXPECT_EQ(c->conn->Consume(s).consumed, s.size());
      // What the watcher does when it finds the dump complete.
      if (!peer_down && !unfinished) rig.factory->Sweep("held", 4);
      return c;
    };
    dump(kFirst, c.peer_down, c.unfinished).reset();  // the connection ends
    EXPECT_EQ(size(), c.after_end);
    EXPECT_FALSE(rig.factory->SessionUp("held"));
    // Not yet over: nothing goes.
    rig.factory->ExpireHolds(Timestamp::Now());
    EXPECT_EQ(size(), c.after_end);
    const Timestamp later = Timestamp::FromUnixNanos(Timestamp::Now().UnixNanos() + kHold.ns + 1);
    if (c.expire) {
      rig.factory->ExpireHolds(later);
      EXPECT_EQ(size(), 0);
    }
    std::unique_ptr<Conn> again;
    if (c.back) {
      again = dump(kAgain, false);
      // A hold the router came back in is over: its end removes nothing new.
      rig.factory->ExpireHolds(later);
    }
    EXPECT_EQ(size(), c.at_the_end);
    auto t = rig.T("held", RibKind::kAdjInPre, 4);
    ASSERT_TRUE(t);
    for (int i = 0; i < kFirst; ++i) {
      EXPECT_EQ(t->Get(V4(i)).has_value(), i < c.at_the_end) << i;
    }
  }
}

// The watcher ends holds as it ticks.
TEST(HoldAfterDisconnect, TheWatcherEndsHolds) {
  Rig rig({{"192.0.2.254", "held-w"}}, Level::kInfo, WriterOptions{}, Duration::Milliseconds(1));
  const Sources sources{{IPAddr::MustParse("192.0.2.254"), "held-w"}};
  watcher w(sources, rig.store.get(), rig.factory.get(),
            Logger(rig.logs, Level::kInfo, LogFormat::kJSON), nullptr, WatchTiming{});
  {
    RouterRecord router({192, 0, 2, 254});
    RouterConn conn(router, *rig.factory, Logger());
    Bytes s = Up(kP1);
    Append(s, Announcements(kP1, 0, 10));
    ASSERT_EQ(conn.Consume(s).consumed, s.size());
  }
  auto t = rig.T("held-w", RibKind::kAdjInPre, 4);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Size(), 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  w.tick();
  EXPECT_EQ(t->Size(), 0);
  EXPECT_NE(rig.logs->Text().find(R"("msg":"bmp hold expired","vantage":"held-w",)"
                                  R"("peer":"192.0.2.1","afi":4,"removed":10)"),
            std::string::npos)
      << rig.logs->Text();
}

}  // namespace
}  // namespace vizo::bmp
