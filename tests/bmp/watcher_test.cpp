// The session watcher, driven tick by tick over a fake router list and a
// movable clock: session state, stale marking, reconnect counting and the two
// ways a dump completes.
#include "ingest/bmp/internal/watcher.h"

#include <gtest/gtest.h>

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

struct WatchRig {
  std::string v;
  Sources sources;
  testing::Rig rig;
  std::vector<RouterInfo> routers;
  Timestamp now = Timestamp::Now();
  std::unique_ptr<watcher> w;

  explicit WatchRig(std::string vantage)
      : v(vantage),
        sources{{IPAddr::MustParse("10.0.0.1"), vantage}},
        rig({{"10.0.0.1", vantage}}) {
    RouterInfo r;
    r.addr = Raw("10.0.0.1");
    r.sys_name = "edge-r1";
    r.ready4 = tl::unexpected(kNotYet);
    r.ready6 = tl::unexpected(kNotYet);
    routers.push_back(r);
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

}  // namespace
}  // namespace vizo::bmp
