// The journal fed by the real BMP writers: a session's sinks write the
// tables, and what reaches the journal is one event per change, including
// the withdrawals of a peer going down.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "../bmp/sink_fixture.h"
#include "history/feed.h"

namespace vizo::history {
namespace {

using bmp::WireAttrs;
using bmp::WirePath;
using bmp::testing::Attrs;
using bmp::testing::Pfx;
using bmp::testing::Rig;
using bmp::testing::Session;

using Seen = std::tuple<std::string, std::string, std::string, std::string>;  // kind rib prefix nh

TEST(Writers, BMPSessionChangesAndPeerDown) {
  Rig rig({{"10.0.0.1", "r1"}});
  Journal j({});
  rig.store->SetChangeSinks([&j](const rib::Key& k) { return NewTableFeed(j, k); });
  auto s = rig.factory->New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
  auto other = rig.factory->New(Session("10.0.0.1", "192.0.2.2", 65000, 65002));
  WireAttrs a = Attrs("192.0.2.1"), again = Attrs("192.0.2.1"), b = Attrs("192.0.2.9");
  WireAttrs post = Attrs("192.0.2.1", true), theirs = Attrs("192.0.2.2");
  WirePath pa{1, &a}, pagain{1, &again}, pb{1, &b}, ppost{1, &post}, ptheirs{1, &theirs};

  uint64_t next = 1;
  auto added = [&] {
    const EventRun run = j.Since(next, 100);
    next = run.next_seq;
    std::vector<Seen> out;
    for (const Event& e : run.events) {
      out.emplace_back(std::string(KindName(e.kind)), std::string(rib::RibKindName(e.table.Rib)),
                       e.prefix.String(), e.path.NextHop.IsValid() ? e.path.NextHop.String() : "");
      EXPECT_EQ(e.table.Vantage, "r1");
    }
    return out;
  };
  ASSERT_TRUE(s->AddPath(Pfx("10.0.0.0/8"), &pa));
  ASSERT_TRUE(s->AddPath(Pfx("10.0.0.0/8"), &ppost));
  ASSERT_TRUE(other->AddPath(Pfx("10.0.0.0/8"), &ptheirs));
  EXPECT_EQ(added(), (std::vector<Seen>{{"announce", "adj-in-pre", "10.0.0.0/8", "192.0.2.1"},
                                        {"announce", "adj-in-post", "10.0.0.0/8", "192.0.2.1"},
                                        {"announce", "adj-in-pre", "10.0.0.0/8", "192.0.2.2"}}));
  // Equal attributes under another set serial: counted, not recorded.
  ASSERT_TRUE(s->AddPath(Pfx("10.0.0.0/8"), &pagain));
  EXPECT_EQ(added(), std::vector<Seen>{});
  EXPECT_EQ(j.Snapshot().unchanged, 1);
  ASSERT_TRUE(s->AddPath(Pfx("10.0.0.0/8"), &pb));
  ASSERT_TRUE(s->AddPath(Pfx("10.1.0.0/16"), &pb));
  ASSERT_TRUE(s->RemovePath(Pfx("10.1.0.0/16"), &pb));
  EXPECT_EQ(added(), (std::vector<Seen>{{"announce", "adj-in-pre", "10.0.0.0/8", "192.0.2.9"},
                                        {"announce", "adj-in-pre", "10.1.0.0/16", "192.0.2.9"},
                                        {"withdraw", "adj-in-pre", "10.1.0.0/16", ""}}));
  // The peer goes down: its paths of every view go, the other peer's stay.
  s->Flush();
  std::vector<Seen> down = added();
  std::sort(down.begin(), down.end());
  EXPECT_EQ(down, (std::vector<Seen>{{"withdraw", "adj-in-post", "10.0.0.0/8", ""},
                                     {"withdraw", "adj-in-pre", "10.0.0.0/8", ""}}));
  const Page left = j.History({.tables = {j.TableID({"r1", rib::RibKind::kAdjInPre, 4})},
                               .prefix = IPPrefix::MustParse("10.0.0.0/8")});
  ASSERT_FALSE(left.events.empty());
  EXPECT_EQ(left.events[0].kind, Kind::kWithdraw);
  EXPECT_EQ(left.events[0].path.Peer, IPAddr::MustParse("192.0.2.1"));
}

}  // namespace
}  // namespace vizo::history
