// vizo_routes and vizo_rib_updated_seconds of BMP tables follow the tables
// between sweeps: withdrawals and peer-downs show at the next scrape.
#include "ingest/bmp/table_gauges.h"

#include <gtest/gtest.h>

#include "metrics/metrics.h"

namespace vizo::bmp {
namespace {

rib::Path pathFrom(const char* peer) {
  rib::Path p;
  p.Peer = IPAddr::MustParse(peer);
  p.NextHop = p.Peer;
  p.ASPath = rib::Intern("65001");
  p.Origin = rib::Intern("i");
  p.Gen = 1;
  return p;
}

TEST(TableGauges, FollowWithdrawalsAndPeerDownsAtEachScrape) {
  auto store = rib::NewStore();
  store->Register("gauge-bmp", "bmp");
  store->Register("gauge-sw", "rpcapi");
  auto t = store->Table({"gauge-bmp", rib::RibKind::kAdjInPre, 4});
  for (const char* p : {"10.0.0.0/8", "10.1.0.0/16", "10.2.0.0/16"}) {
    t->Upsert(IPPrefix::MustParse(p), pathFrom("192.0.2.1"));
  }
  t->Upsert(IPPrefix::MustParse("10.3.0.0/16"), pathFrom("192.0.2.2"));
  // A table that exists but was never written has nothing to show.
  store->Table({"gauge-bmp", rib::RibKind::kLocRib, 6});
  // A polled vantage's figure means rows of the last poll; it is left alone.
  auto& m = metrics::Vizo();
  m.routes.Set({"gauge-sw", "loc-rib", "4"}, 20);

  ExposeTablesAtScrape(*store, {"gauge-bmp"});
  struct Step {
    const char* name;
    std::function<void()> change;
    double routes;
  } steps[] = {
      {"as dumped", [] {}, 4},
      {"one withdrawal",
       [&] { t->Remove(IPPrefix::MustParse("10.1.0.0/16"), IPAddr::MustParse("192.0.2.1"), 0); },
       3},
      // What a Peer Down does to the peer's paths.
      {"a peer goes down", [&] { t->Sweep(IPAddr::MustParse("192.0.2.1"), UINT64_MAX); }, 1},
  };
  for (const auto& s : steps) {
    s.change();
    const std::string text = metrics::Expose();
    EXPECT_EQ(m.routes.Value({"gauge-bmp", "adj-in-pre", "4"}), s.routes) << s.name;
    EXPECT_EQ(m.rib_updated_seconds.Value({"gauge-bmp", "adj-in-pre", "4"}),
              static_cast<double>(t->Updated().UnixSeconds()))
        << s.name;
    EXPECT_NE(text.find("vizo_routes{afi=\"4\",rib=\"adj-in-pre\",vantage=\"gauge-bmp\"} " +
                        std::to_string(static_cast<int>(s.routes)) + "\n"),
              std::string::npos)
        << s.name;
  }
  EXPECT_FALSE(m.routes.Has({"gauge-bmp", "loc-rib", "6"}));
  EXPECT_EQ(m.routes.Value({"gauge-sw", "loc-rib", "4"}), 20);
  metrics::SetScrapeHook(nullptr);
}

}  // namespace
}  // namespace vizo::bmp
