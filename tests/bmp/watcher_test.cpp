// The session watcher, driven tick by tick over a fake router list and a
// movable clock: session state, stale marking, reconnect counting, the two
// ways a dump completes, the orders in which real routers send their dumps,
// dumps reopened by a re-arm, and vantages fed by several routers.
#include "ingest/bmp/internal/watcher.h"

#include <gtest/gtest.h>

#include <map>

#include "ingest/bmp/internal/adapter.h"
#include "ingest/bmp/receiver.h"
#include "metrics/metrics.h"
#include "sink_fixture.h"

namespace vizo::bmp {
namespace {

using rib::RibKind;
using testing::Attrs;
using testing::Pfx;
using testing::Raw;
using testing::Session;

const Error kNotYet = Error::New("end of rib not yet received");
const Error kNoNeighbor = Error::New("no neighbor present");

struct WatchRig {
  std::string v;
  Sources sources;
  testing::Rig rig;
  std::vector<RouterInfo> routers;
  Timestamp now = Timestamp::Now();
  std::unique_ptr<watcher> w;

  // One router, 10.0.0.1, connected with a monitored peer; with
  // `second_source` also 10.0.0.2 for the same vantage, never connected.
  explicit WatchRig(std::string vantage, bool second_source = false)
      : v(vantage),
        sources{{IPAddr::MustParse("10.0.0.1"), vantage}},
        rig({{"10.0.0.1", vantage}, {"10.0.0.2", vantage}}) {
    RouterInfo r;
    r.addr = Raw("10.0.0.1");
    r.sys_name = "edge-r1";
    r.connected = true;
    r.peers = 1;
    r.ready4 = tl::unexpected(kNotYet);
    r.ready6 = tl::unexpected(kNotYet);
    routers.push_back(r);
    if (second_source) {
      sources[IPAddr::MustParse("10.0.0.2")] = vantage;
      RouterInfo idle;
      idle.addr = Raw("10.0.0.2");
      idle.ready4 = idle.ready6 = tl::unexpected(kNoNeighbor);
      routers.push_back(idle);
    }
    WatchTiming timing;
    timing.now = [this] { return now; };
    w = std::make_unique<watcher>(
        sources, rig.store.get(), rig.factory.get(),
        Logger(rig.logs, Level::kInfo, LogFormat::kJSON), [this] { return routers; }, timing);
  }
  bool SessionUp() { return rig.store->Vantages()[0].SessionUp; }
  size_t Count(const std::string& needle) {
    size_t n = 0;
    for (const auto& l : rig.logs->Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Every table of the AFI reads complete and fresh.
  bool Complete(int afi) {
    bool any = false;
    for (const auto& [k, t] : rig.store->Tables(v)) {
      if (k.AFI != afi) continue;
      any = true;
      if (!t->EOR() || t->Stale()) return false;
    }
    return any;
  }
};

// A router's stream on the watcher's clock: each path is stamped with the
// moment it was read, and the watcher ticks at chosen seconds from the start.
struct Sender {
  explicit Sender(WatchRig& rig) : r(rig), t0(rig.now) {}

  WatchRig& r;
  const Timestamp t0;
  struct Sinks {
    std::unique_ptr<Sink> v4, v6;
  };
  std::map<std::string, Sinks> peers;
  int prefixes = 0;

  void At(double sec) {
    r.now = Timestamp::FromUnixNanos(t0.UnixNanos() + static_cast<int64_t>(sec * 1e9));
  }
  void Tick(double sec) {
    At(sec);
    r.w->tick();
  }
  // "0.0.0.0" is the router's Loc-RIB instance.
  void Up(const std::string& peer) {
    const uint32_t as = peer == "0.0.0.0" ? 65000 : 65001;
    auto& s = peers[peer];
    s.v4 = r.rig.factory->New(Session("10.0.0.1", peer, 65000, as));
    s.v6 = r.rig.factory->New(Session("10.0.0.1", peer, 65000, as));
  }
  void Down(const std::string& peer) {
    peers[peer].v4->Flush();
    peers[peer].v6->Flush();
  }
  // One new prefix of the AFI from the peer, read now.
  void Add(const std::string& peer, int afi, bool post = false) {
    const int i = prefixes++;
    const std::string text =
        afi == 4 ? "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24"
                 : "2001:db8:" + std::to_string(i) + "::/48";
    WireAttrs a = Attrs(afi == 4 ? "192.0.2.1" : "2001:db8::1", post);
    WirePath p{1, &a, r.now.UnixNanos()};
    auto& s = peers[peer];
    ASSERT_TRUE((afi == 4 ? s.v4 : s.v6)->AddPath(Pfx(text), &p));
  }
};

TEST(Watcher, SessionUpDownAndStale) {
  WatchRig r("w-session");
  auto& m = metrics::Vizo();
  r.w->tick();  // never up: nothing happens but the gauge
  EXPECT_EQ(r.Count("bmp session"), 0u);
  EXPECT_EQ(m.bmp_session_up.Value({"w-session"}), 0);
  EXPECT_FALSE(m.bmp_reconnects_total.Has({"w-session"}));

  auto s4 = r.rig.factory->New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
  auto s6 = r.rig.factory->New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
  WireAttrs a = Attrs("192.0.2.1");
  WirePath p{1, &a};
  ASSERT_TRUE(s4->AddPath(Pfx("10.0.0.0/8"), &p));
  r.w->tick();
  EXPECT_TRUE(r.SessionUp());
  EXPECT_EQ(r.Count(R"("msg":"bmp session","vantage":"w-session","sysname":"edge-r1","up":true)"),
            1u);
  EXPECT_EQ(m.bmp_session_up.Value({"w-session"}), 1);
  EXPECT_EQ(m.bmp_reconnects_total.Value({"w-session"}), 1u);
  r.w->tick();  // no change, no second record
  EXPECT_EQ(r.Count("bmp session"), 1u);

  s4->Flush();
  s6->Flush();
  r.w->tick();
  EXPECT_FALSE(r.SessionUp());
  EXPECT_EQ(r.Count(R"("msg":"bmp session","vantage":"w-session","sysname":"edge-r1","up":false)"),
            1u);
  for (const auto& [k, t] : r.rig.store->Tables("w-session")) EXPECT_TRUE(t->Stale());
  EXPECT_EQ(m.rib_stale.Value({"w-session"}), 1);
  EXPECT_EQ(m.bmp_session_up.Value({"w-session"}), 0);
}

TEST(Watcher, DumpCompletesByReadinessOrQuiet) {
  WatchRig r("w-dump");
  auto& m = metrics::Vizo();
  auto s4 = r.rig.factory->New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
  auto s6 = r.rig.factory->New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
  WireAttrs a = Attrs("192.0.2.1");
  WirePath p{1, &a};
  ASSERT_TRUE(s4->AddPath(Pfx("10.0.0.0/8"), &p));
  const Timestamp last = r.rig.factory->LastAdd("w-dump", 4);
  r.now = last;
  r.w->tick();  // up, dumping
  EXPECT_FALSE(r.w->done("w-dump", 4));

  r.now = Timestamp::FromUnixNanos(last.UnixNanos() + Duration::Seconds(10).ns);
  r.w->tick();  // exactly 10 s is not quiet yet
  EXPECT_FALSE(r.w->done("w-dump", 4));
  r.now = Timestamp::FromUnixNanos(last.UnixNanos() + Duration::Seconds(10).ns + 1);
  r.w->tick();
  EXPECT_TRUE(r.w->done("w-dump", 4));
  EXPECT_FALSE(r.w->done("w-dump", 6));  // no IPv6 path ever: never quiet
  EXPECT_EQ(
      r.Count(R"("msg":"dump complete","vantage":"w-dump","afi":4,"ready":false,"quiet":true)"),
      1u);
  EXPECT_TRUE(r.rig.T("w-dump", RibKind::kAdjInPre, 4)->EOR());
  EXPECT_EQ(m.rib_stale.Value({"w-dump"}), 0);

  r.routers[0].ready6 = Ok();
  r.w->tick();
  EXPECT_TRUE(r.w->done("w-dump", 6));
  EXPECT_EQ(r.Count(R"("afi":6,"ready":true,"quiet":false)"), 1u);
  r.w->tick();  // each dump completes once per session state
  EXPECT_EQ(r.Count("dump complete"), 2u);

  // Down and up again between two ticks: the done set is cleared and the
  // next dump completes anew, with a new sweep.
  s4->Flush();
  s6->Flush();
  r.w->tick();
  EXPECT_FALSE(r.w->done("w-dump", 4));
  auto n4 = r.rig.factory->New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
  r.routers[0].ready4 = Ok();
  r.w->tick();
  EXPECT_TRUE(r.w->done("w-dump", 4));
  EXPECT_EQ(m.bmp_reconnects_total.Value({"w-dump"}), 2u);
  EXPECT_EQ(r.Count("dump complete"), 4u);
  n4->Flush();
}

TEST(Watcher, WhatIsWatchedAndWhichRouterCounts) {
  testing::Rig rig({{"10.0.0.1", "w-bmp"}});
  rig.store->Register("w-poll", "rpcapi");
  rig.store->Register("w-mapped", "bmp");
  Sources sources{{IPAddr::MustParse("10.0.0.1"), "w-bmp"},
                  {IPAddr::MustParse("10.0.0.9"), "w-poll"},
                  {IPAddr::MustParse("::ffff:10.0.0.5"), "w-mapped"}};
  std::vector<RouterInfo> routers(3);
  routers[0].addr = {10, 0, 0, 1, 0};  // a length that is neither 4 nor 16: skipped
  routers[1].addr = Raw("::ffff:10.0.0.5");
  routers[1].sys_name = "mapped";
  routers[1].ready4 = Ok();
  watcher w(
      sources, rig.store.get(), rig.factory.get(), Logger(rig.logs, Level::kInfo, LogFormat::kJSON),
      [&] { return routers; }, WatchTiming{});
  // The poller owns an rpcapi vantage's session state, even when it has sources.
  EXPECT_EQ(w.watched(), (std::unordered_set<std::string>{"w-bmp", "w-mapped"}));
  EXPECT_EQ(LookupSource(sources, IPAddr::MustParse("10.0.0.5")), "w-mapped");
  EXPECT_EQ(LookupSource(sources, IPAddr::MustParse("::ffff:10.0.0.1")), "w-bmp");
  EXPECT_EQ(LookupSource(sources, IPAddr::MustParse("10.0.0.2")), std::nullopt);

  rig.store->SetSession("w-poll", true);
  // The factory finds the mapped source's vantage too.
  Factory f(
      rig.store.get(), [&](const IPAddr& a) { return LookupSource(sources, a); }, Logger());
  auto s = f.New(Session("::ffff:10.0.0.5", "192.0.2.1", 65000, 65001));
  EXPECT_FALSE(static_cast<adapter*>(s.get())->refusing());
  s->Flush();

  auto b4 = rig.factory->New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
  w.tick();
  for (const auto& meta : rig.store->Vantages()) {
    if (meta.ID == "w-poll" || meta.ID == "w-bmp") {
      EXPECT_TRUE(meta.SessionUp) << meta.ID;
    }
  }
  // w-bmp has no usable router entry: up, but no readiness to act on, and no sysname.
  EXPECT_NE(rig.logs->Text().find(R"("vantage":"w-bmp","sysname":"","up":true)"), std::string::npos)
      << rig.logs->Text();
  EXPECT_FALSE(w.done("w-bmp", 4));
  b4->Flush();
}

// After a reconnect the clock of the quiet rule starts with the new session:
// the previous session's last path is long past, and the tables are empty
// until the new dump has begun.
TEST(WatcherDumpOrder, ReconnectWaitsForItsOwnDump) {
  WatchRig r("w-reconnect");
  Sender s(r);
  s.At(0);
  s.Up("192.0.2.1");
  s.Add("192.0.2.1", 4);
  s.Tick(1);
  s.Tick(11.5);
  ASSERT_TRUE(r.w->done(r.v, 4));
  s.At(20);
  s.Down("192.0.2.1");
  s.Tick(21);
  ASSERT_FALSE(r.SessionUp());

  s.At(100);
  s.Up("192.0.2.1");
  s.Tick(101);
  EXPECT_TRUE(r.SessionUp());
  EXPECT_FALSE(r.w->done(r.v, 4)) << "completed on the previous session's clock";
  s.Tick(112);
  EXPECT_FALSE(r.w->done(r.v, 4)) << "an empty table completed before its dump began";
  EXPECT_TRUE(r.rig.T(r.v, RibKind::kAdjInPre, 4)->Stale());

  s.At(113);
  s.Add("192.0.2.1", 4);
  for (double t : {114.0, 123.0}) {
    s.Tick(t);
    EXPECT_FALSE(r.w->done(r.v, 4)) << t;
  }
  s.Tick(123.5);
  EXPECT_TRUE(r.w->done(r.v, 4));
  EXPECT_TRUE(r.Complete(4));
  EXPECT_EQ(r.Count(R"("msg":"dump complete","vantage":"w-reconnect","afi":4,"ready":false,)"
                    R"("quiet":true)"),
            2u);
}

// gobgpd's order: its IPv6 Loc-RIB, then twelve seconds of IPv4, then its
// IPv6 adj-RIB-in. IPv6 is quiet only when the whole stream is.
TEST(WatcherDumpOrder, OneStreamAcrossFamilies) {
  WatchRig r("w-order");
  Sender s(r);
  s.At(0);
  s.Up("0.0.0.0");
  s.Up("192.0.2.1");
  for (int i = 0; i < 3; ++i) s.Add("0.0.0.0", 6);
  for (int sec = 1; sec <= 13; ++sec) {
    s.At(sec);
    s.Add("192.0.2.1", 4);
    s.Add("192.0.2.1", 4, /*post=*/true);
    s.Add("0.0.0.0", 4);
    s.Tick(sec + 0.5);
    ASSERT_FALSE(r.w->done(r.v, 6)) << "IPv6 complete at " << sec + 0.5 << " s";
  }
  s.At(13.7);
  s.Add("192.0.2.1", 6);
  s.Add("192.0.2.1", 6, /*post=*/true);
  for (double t = 14.5; t < 30; t += 1) {
    s.Tick(t);
    const bool want = t > 23.7;
    ASSERT_EQ(r.w->done(r.v, 4), want) << t;
    ASSERT_EQ(r.w->done(r.v, 6), want) << t;
  }
  EXPECT_TRUE(r.Complete(4));
  EXPECT_TRUE(r.Complete(6));
  EXPECT_EQ(r.rig.store->Tables(r.v).size(), 6u);
  EXPECT_EQ(r.Count(R"("msg":"dump complete")"), 2u);
}

// A peer that comes back after the dumps were complete re-arms its tables;
// the watcher reopens those families and closes them again, by the quiet rule
// or by readiness, never in the tick that saw the reopening. A table that a
// late path makes after the close reopens its family too.
TEST(WatcherDumpOrder, ReArmedFamiliesCloseAgain) {
  WatchRig r("w-rearm");
  Sender s(r);
  const std::string p1 = "192.0.2.1", p2 = "192.0.2.2";
  s.At(0);
  s.Up(p1);
  s.Up(p2);
  for (const auto& p : {p1, p2}) {
    s.Add(p, 4);
    s.Add(p, 6);
  }
  s.Tick(1);
  s.Tick(11.5);
  ASSERT_TRUE(r.w->done(r.v, 4) && r.w->done(r.v, 6));

  // p2 bounces while p1 keeps the session up.
  s.At(30);
  s.Down(p2);
  s.Up(p2);
  s.Add(p2, 4);
  s.Add(p2, 6);
  auto pre4 = r.rig.T(r.v, RibKind::kAdjInPre, 4);
  EXPECT_TRUE(pre4->Stale());
  EXPECT_FALSE(pre4->EOR());
  s.Tick(31);
  EXPECT_FALSE(r.w->done(r.v, 4));
  EXPECT_FALSE(r.w->done(r.v, 6));
  EXPECT_EQ(r.Count(R"("msg":"dump reopened","vantage":"w-rearm")"), 2u);
  // Quiet counts from the later of the last path and the reopening tick.
  s.Tick(41);
  EXPECT_FALSE(r.w->done(r.v, 4)) << "quiet for exactly 10 s";
  s.Tick(41.5);
  EXPECT_TRUE(r.Complete(4));
  EXPECT_TRUE(r.Complete(6));
  EXPECT_EQ(r.Count(R"("msg":"dump complete")"), 4u);
  // p2's old path left with its Peer Down; the sweep keeps both fresh ones.
  EXPECT_EQ(pre4->Size(), 2);
  EXPECT_EQ(r.rig.Paths(r.v, RibKind::kAdjInPre, 4, "10.0.0.0/24").size(), 1u);

  // Once more while the router reports readiness: the close waits for the
  // next tick's readiness, then takes it.
  r.routers[0].ready4 = r.routers[0].ready6 = Ok();
  s.At(50);
  s.Down(p2);
  s.Up(p2);
  s.Add(p2, 4);
  s.Tick(50.5);
  EXPECT_FALSE(r.w->done(r.v, 4));
  s.Tick(51.5);
  EXPECT_TRUE(r.Complete(4));
  EXPECT_EQ(r.Count(R"("msg":"dump complete","vantage":"w-rearm","afi":4,"ready":true)"), 1u);

  // p1's first post-policy path after the close makes a new table.
  s.At(60);
  s.Add(p1, 4, /*post=*/true);
  s.Tick(60.5);
  EXPECT_FALSE(r.w->done(r.v, 4));
  s.Tick(61.5);
  EXPECT_TRUE(r.rig.T(r.v, RibKind::kAdjInPost, 4)->EOR());
  EXPECT_TRUE(r.w->done(r.v, 6));  // never reopened
  EXPECT_EQ(r.Count(R"("msg":"dump complete")"), 6u);
}

// A vantage fed by two routers (a router's two BMP sources, or a pair that
// takes turns): whichever of them is listed first, the live one gives the
// sysName and the readiness, and while both are live both must be ready.
TEST(WatcherSources, EveryRouterOfTheVantageCounts) {
  for (size_t live : {0u, 1u}) {
    SCOPED_TRACE("live router listed " + std::to_string(live));
    WatchRig r("w-two-" + std::to_string(live), /*second_source=*/true);
    RouterInfo& on = r.routers[live];
    RouterInfo& off = r.routers[1 - live];
    on.sys_name = "r-live";
    on.connected = true;
    on.peers = 1;
    on.ready4 = on.ready6 = Ok();
    off.sys_name = "r-gone";
    off.connected = false;
    off.peers = 0;
    off.ready4 = off.ready6 = tl::unexpected(kNoNeighbor);
    Sender s(r);
    s.At(0);
    s.Up("192.0.2.1");
    s.Add("192.0.2.1", 4);
    s.Tick(1);
    EXPECT_EQ(
        r.Count(R"("msg":"bmp session","vantage":")" + r.v + R"(","sysname":"r-live","up":true)"),
        1u);
    EXPECT_TRUE(r.w->done(r.v, 4));
    EXPECT_TRUE(r.w->done(r.v, 6));
    EXPECT_EQ(r.Count(R"("msg":"dump complete","vantage":")" + r.v + R"(","afi":4,"ready":true)"),
              1u);

    // The other router connects too and dumps: a reconnect of the vantage
    // waits for both.
    s.At(20);
    s.Down("192.0.2.1");
    s.Tick(21);
    ASSERT_FALSE(r.SessionUp());
    // Both gone: the session's end is logged under the name it had.
    EXPECT_EQ(r.Count(R"("sysname":"r-live","up":false)"), 1u);
    off.connected = true;
    off.peers = 1;
    off.ready4 = tl::unexpected(kNotYet);
    off.ready6 = Ok();
    s.At(30);
    s.Up("192.0.2.1");
    s.Add("192.0.2.1", 4);
    s.Tick(31);
    EXPECT_FALSE(r.w->done(r.v, 4)) << "one of two live routers is ready";
    EXPECT_TRUE(r.w->done(r.v, 6));
    off.ready4 = Ok();
    s.Tick(32);
    EXPECT_TRUE(r.w->done(r.v, 4));
  }
}

}  // namespace
}  // namespace vizo::bmp
