// The factory's registries and the resync sweep, including the case that a
// per-peer generation would get wrong: both families of one peer re-arming.
#include "ingest/bmp/factory.h"

#include <gtest/gtest.h>

#include "ingest/bmp/internal/adapter.h"
#include "metrics/metrics.h"
#include "sink_fixture.h"

namespace vizo::bmp {
namespace {

using rib::RibKind;
using testing::Attrs;
using testing::Pfx;
using testing::Rig;
using testing::Session;

const IPAddr kP = IPAddr::MustParse("192.0.2.1");

TEST(Factory, RegistriesStartEmptyAndGrow) {
  Rig rig({{"10.0.0.1", "f-reg"}});
  Factory& f = *rig.factory;
  EXPECT_EQ(f.Generation("f-reg", kP, 4), 0u);
  EXPECT_FALSE(f.SessionUp("f-reg"));
  EXPECT_FALSE(f.SessionUp("never-seen"));
  EXPECT_TRUE(f.LastAdd("f-reg", 4).IsZero());
  EXPECT_EQ(f.bump("f-unseen", kP, 6), 1u);

  // Peer Up: two sinks, live +2, generation 1; a new Peer Up after the peer
  // went down keeps the generation.
  auto s4 = f.New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
  auto s6 = f.New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
  EXPECT_EQ(f.Generation("f-reg", kP, 4), 1u);
  EXPECT_EQ(f.Generation("f-reg", kP, 6), 1u);
  EXPECT_TRUE(f.SessionUp("f-reg"));
  auto q4 = f.New(Session("10.0.0.1", "192.0.2.2", 65000, 65002));
  auto q6 = f.New(Session("10.0.0.1", "192.0.2.2", 65000, 65002));
  s4->Flush();
  s6->Flush();
  s6->Flush();  // flushing twice must not take a live count from anyone else
  q4->Flush();
  EXPECT_TRUE(f.SessionUp("f-reg"));  // q6 is still live
  q6->Flush();
  EXPECT_FALSE(f.SessionUp("f-reg"));
  auto again = f.New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
  EXPECT_EQ(static_cast<adapter*>(again.get())->gen(), 1u);
  EXPECT_TRUE(f.SessionUp("f-reg"));

  WireAttrs a = Attrs("192.0.2.1");
  WirePath p{1, &a};
  const Timestamp before = Timestamp::Now();
  ASSERT_TRUE(again->AddPath(Pfx("10.0.0.0/8"), &p));
  EXPECT_GE(f.LastAdd("f-reg", 4), before);
  EXPECT_TRUE(f.LastAdd("f-reg", 6).IsZero());
  // A caller that read the clock when the message came in saves the sink its own read.
  WirePath read{1, &a, before.UnixNanos() + 5};
  ASSERT_TRUE(again->AddPath(Pfx("10.0.0.0/8"), &read));
  EXPECT_EQ(f.LastAdd("f-reg", 4).UnixNanos(), before.UnixNanos() + 5);

  auto peers = f.Peers("f-reg");
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (std::vector<IPAddr>{kP, IPAddr::MustParse("192.0.2.2")}));
  EXPECT_TRUE(f.Peers("f-unseen-v").empty());
  again->Flush();
}

// Peer P has generation 3 for AFI 4; paths of generations 1, 2 and 3 are stored.
TEST(Factory, SweepDropsOlderGenerationsOfItsAFIOnly) {
  Rig rig({{"10.0.0.1", "f-sweep"}, {"10.0.0.2", "f-other"}});
  Factory& f = *rig.factory;
  auto& m = metrics::Vizo();
  auto sink = f.New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
  f.bump("f-sweep", kP, 4);
  f.bump("f-sweep", kP, 4);  // 3
  auto put = [&](const std::string& v, RibKind k, const char* pfx, uint64_t gen) {
    rib::Path p;
    p.Peer = kP;
    p.Gen = gen;
    p.PathID = static_cast<uint32_t>(gen);
    rig.store->Table(rib::Key{v, k, AFIOf(IPPrefix::MustParse(pfx).Addr())})
        ->Upsert(IPPrefix::MustParse(pfx), p);
  };
  put("f-sweep", RibKind::kAdjInPre, "10.0.0.0/8", 1);
  put("f-sweep", RibKind::kAdjInPre, "10.0.0.0/8", 2);
  put("f-sweep", RibKind::kAdjInPre, "10.0.0.0/8", 3);
  put("f-sweep", RibKind::kAdjInPre, "11.0.0.0/8", 1);
  put("f-sweep", RibKind::kAdjInPre, "2001:db8::/32", 1);  // AFI 6: generation 1, kept
  put("f-other", RibKind::kAdjInPre, "10.0.0.0/8", 1);     // another vantage
  auto untouched = rig.store->Table(rib::Key{"f-sweep", RibKind::kLocRib, 4});  // empty
  untouched->SetStale(true);
  auto t6 = rig.T("f-sweep", RibKind::kAdjInPre, 6);
  t6->SetStale(true);

  f.Sweep("f-sweep", 4);
  auto left = rig.Paths("f-sweep", RibKind::kAdjInPre, 4, "10.0.0.0/8");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Gen, 3u);
  EXPECT_TRUE(rig.Paths("f-sweep", RibKind::kAdjInPre, 4, "11.0.0.0/8").empty());
  EXPECT_EQ(rig.Paths("f-sweep", RibKind::kAdjInPre, 6, "2001:db8::/32").size(), 1u);
  EXPECT_EQ(rig.Paths("f-other", RibKind::kAdjInPre, 4, "10.0.0.0/8").size(), 1u);
  for (auto k : {RibKind::kAdjInPre, RibKind::kLocRib}) {
    auto t = rig.T("f-sweep", k, 4);
    EXPECT_TRUE(t->EOR());
    EXPECT_FALSE(t->Stale());
  }
  EXPECT_TRUE(t6->Stale());
  EXPECT_FALSE(t6->EOR());
  EXPECT_FALSE(rig.T("f-other", RibKind::kAdjInPre, 4)->EOR());
  EXPECT_FALSE(rig.T("f-sweep", RibKind::kAdjInPost, 4));  // none created

  EXPECT_EQ(m.routes.Value({"f-sweep", "adj-in-pre", "4"}), 1);
  EXPECT_EQ(m.routes.Value({"f-sweep", "loc-rib", "4"}), 0);
  EXPECT_NEAR(m.rib_updated_seconds.Value({"f-sweep", "loc-rib", "4"}),
              static_cast<double>(Timestamp::Now().UnixSeconds()), 2);
  EXPECT_FALSE(m.routes.Has({"f-sweep", "adj-in-pre", "6"}));
  const std::string logs = rig.logs->Text();
  EXPECT_NE(logs.find(R"("msg":"resync sweep","vantage":"f-sweep","rib":"adj-in-pre","afi":4,)"
                      R"("dropped":3})"),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find(R"("rib":"loc-rib")"), std::string::npos) << "nothing dropped, no record";

  // A vantage without generation entries still gets its tables marked.
  rig.store->Table(rib::Key{"f-other", RibKind::kLocRib, 6});
  f.Sweep("f-other", 6);
  EXPECT_TRUE(rig.T("f-other", RibKind::kLocRib, 6)->EOR());
  EXPECT_EQ(m.routes.Value({"f-other", "loc-rib", "6"}), 0);
  EXPECT_TRUE(m.routes.Has({"f-other", "loc-rib", "6"}));
  sink->Flush();
}

// A peer reconnects after both families' dumps completed. Each family's sink
// re-arms its own table; the sweeps then drop the old session's leftovers and
// keep every path stored after the new Peer Up, in both families.
TEST(Factory, ReconnectResyncKeepsBothFamiliesFreshPaths) {
  Rig rig({{"10.0.0.1", "f-resync"}});
  Factory& f = *rig.factory;
  WireAttrs a4 = Attrs("192.0.2.1"), a6 = Attrs("2001:db8::1");
  WirePath p4{1, &a4}, p6{1, &a6};
  auto s4 = f.New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
  auto s6 = f.New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
  ASSERT_TRUE(s4->AddPath(Pfx("10.0.0.0/8"), &p4));
  ASSERT_TRUE(s6->AddPath(Pfx("2001:db8::/32"), &p6));
  f.Sweep("f-resync", 4);
  f.Sweep("f-resync", 6);
  // The old session's paths stay behind (as after a reconnect that the
  // listener did not see end, e.g. the same peer through another VRF).
  auto n4 = f.New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
  auto n6 = f.New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
  ASSERT_TRUE(n4->AddPath(Pfx("11.0.0.0/8"), &p4));
  ASSERT_TRUE(n6->AddPath(Pfx("2001:db8:1::/48"), &p6));
  EXPECT_EQ(static_cast<adapter*>(n4.get())->gen(), 2u);
  EXPECT_EQ(static_cast<adapter*>(n6.get())->gen(), 2u);
  EXPECT_EQ(metrics::Vizo().bmp_reconnects_total.Value({"f-resync"}), 2u);
  f.Sweep("f-resync", 4);
  f.Sweep("f-resync", 6);
  EXPECT_TRUE(rig.Paths("f-resync", RibKind::kAdjInPre, 4, "10.0.0.0/8").empty());
  EXPECT_EQ(rig.Paths("f-resync", RibKind::kAdjInPre, 4, "11.0.0.0/8").size(), 1u);
  EXPECT_TRUE(rig.Paths("f-resync", RibKind::kAdjInPre, 6, "2001:db8::/32").empty());
  EXPECT_EQ(rig.Paths("f-resync", RibKind::kAdjInPre, 6, "2001:db8:1::/48").size(), 1u);
  for (auto* s : {&s4, &s6, &n4, &n6}) (*s)->Flush();
}

}  // namespace
}  // namespace vizo::bmp
