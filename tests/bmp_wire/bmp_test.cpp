// BMP message level: framing, the per-peer header per peer type, OPEN
// capabilities, and crafted regressions for the bug classes BMP collectors
// have shipped (reads past Peer Up and Statistics Report TLVs, OPENs whose
// inner lengths lie). Buffers are exactly sized so AddressSanitizer sees any
// read past them.
#include "ingest/bmp/wire/bmp.h"

#include <gtest/gtest.h>

#include "ingest/bmp/wire/builder.h"

namespace vizo::bmp::wire {
namespace {

using namespace build;

IPAddr A(const char* s) {
  return IPAddr::MustParse(s);
}

Cursor BodyOf(const Bytes& msg) {
  return Cursor(std::span<const uint8_t>(msg).subspan(kCommonHeaderLen));
}

TEST(BMPFrame, Header) {
  struct Case {
    const char* name;
    Bytes in;
    FrameStatus want;
    uint32_t len;
  };
  Bytes ready = {3, 0, 0, 0, 6, kInitiation};
  Bytes partial = {3, 0, 0, 0, 10, kInitiation, 1, 2};
  for (const auto& c : std::vector<Case>{
           {"empty", {}, FrameStatus::kNeedMore, 0},
           {"header incomplete", {3, 0, 0}, FrameStatus::kNeedMore, 0},
           {"version 1", {1, 0, 0, 0, 6, 0}, FrameStatus::kBadVersion, 0},
           {"version 2 seen on the first byte", {2}, FrameStatus::kBadVersion, 0},
           {"length below the header", {3, 0, 0, 0, 5, 0}, FrameStatus::kBadLength, 0},
           {"length above the cap", {3, 0x01, 0, 0, 1, 0}, FrameStatus::kBadLength, 0},
           {"header only message", ready, FrameStatus::kReady, 6},
           {"body incomplete", partial, FrameStatus::kNeedMore, 10},
       }) {
    Frame f;
    EXPECT_EQ(PeekFrame(c.in, f), c.want) << c.name;
    if (c.want == FrameStatus::kReady || c.len != 0) {
      EXPECT_EQ(f.length, c.len) << c.name;
    }
  }
}

TEST(BMPPerPeerHeader, FlagsPerPeerType) {
  struct Case {
    const char* name;
    Peer peer;
    const char* addr;
    bool post, legacy, adj_out;
  };
  for (const auto& c : std::vector<Case>{
           {"IPv4 post-policy",
            {.flags = kFlagL, .addr = A("192.0.2.1")},
            "192.0.2.1",
            true,
            false,
            false},
           {"IPv6 with 2-octet paths",
            {.flags = kFlagA, .addr = A("2001:db8::1")},
            "2001:db8::1",
            false,
            true,
            false},
           {"RD instance adj-RIB-out",
            {.type = kRDInstancePeer, .flags = kFlagO, .addr = A("192.0.2.1")},
            "192.0.2.1",
            false,
            false,
            true},
           // 0x80 is F for Loc-RIB: the zero address stays 0.0.0.0, not ::.
           {"Loc-RIB filtered",
            {.type = kLocRIBInstancePeer, .flags = kFlagF | 0x40 | 0x20 | 0x10},
            "0.0.0.0",
            false,
            false,
            false},
       }) {
    Bytes msg = PeerDown(c.peer, 2);
    Cursor body = BodyOf(msg);
    PerPeerHeader h;
    ASSERT_TRUE(ReadPerPeerHeader(body, h)) << c.name;
    EXPECT_EQ(IPAddr::FromBytes(h.addr.data(), h.addr_len).String(), c.addr) << c.name;
    EXPECT_EQ(h.PostPolicy(), c.post) << c.name;
    EXPECT_EQ(h.LegacyASPath(), c.legacy) << c.name;
    EXPECT_EQ(h.AdjRIBOut(), c.adj_out) << c.name;
  }
  Bytes unknown = PeerDown({.type = 4, .addr = A("192.0.2.1")}, 2);
  Cursor body = BodyOf(unknown);
  PerPeerHeader h;
  EXPECT_FALSE(ReadPerPeerHeader(body, h));
}

TEST(BMPOpen, Capabilities) {
  auto read = [](const Bytes& open) {
    Cursor c(open);
    auto o = ReadOpen(c);
    EXPECT_TRUE(o) << (o ? "" : o.error().Text());
    EXPECT_TRUE(c.empty());
    return o.value_or(OpenInfo{});
  };
  OpenInfo full =
      read(OpenMsg({.as = 65000,
                    .add_path = {{kAFIIPv4, kSAFIUnicast, kAddPathReceive | kAddPathSend},
                                 {kAFIIPv6, kSAFIUnicast, kAddPathReceive}}}));
  EXPECT_EQ(full.LocalAS(), 65000u);
  EXPECT_TRUE(full.as4 && full.mp_ipv4 && full.mp_ipv6);
  EXPECT_EQ(full.add_path, (std::array<uint8_t, 2>{3, 1}));

  OpenInfo big = read(OpenMsg({.as = 4200000001}));
  EXPECT_EQ(big.my_as, kASTrans);
  EXPECT_EQ(big.LocalAS(), 4200000001u);

  OpenInfo bare = read(OpenMsg({.as = 64512, .four_octet = false, .mp = {}}));
  EXPECT_EQ(bare.LocalAS(), 64512u);
  EXPECT_FALSE(bare.as4.has_value());

  // RFC 9072 extended optional parameters: 255, 255, 16-bit lengths.
  Bytes body = {
      4, 0xfd, 0xe8, 0, 90, 1, 1, 1, 1, 255, 255, 0, 9, kParamCapabilities, 0, 6, kCapFourOctetAS,
      4, 0,    1,    0, 0};
  OpenInfo ext = read(BGPMessage(kBGPOpen, body));
  EXPECT_EQ(ext.as4, std::optional<uint32_t>(65536));

  // ADD-PATH on routes from the peer needs the peer to send and the router to receive.
  OpenInfo rx = read(OpenMsg({.as = 1, .add_path = {{kAFIIPv4, kSAFIUnicast, kAddPathReceive}}}));
  OpenInfo tx = read(OpenMsg({.as = 2, .add_path = {{kAFIIPv4, kSAFIUnicast, kAddPathSend}}}));
  EXPECT_TRUE(Negotiate(rx, tx).add_path[0]);
  EXPECT_FALSE(Negotiate(tx, rx).add_path[0]);
  EXPECT_FALSE(Negotiate(rx, tx).add_path[1]);
  EXPECT_TRUE(Negotiate(rx, tx).as4);
  EXPECT_FALSE(Negotiate(rx, bare).as4);
}

// Each of these once read past a buffer somewhere; here each must fail (or,
// for informational TLVs, be ignored) without touching a byte beyond it.
TEST(BMPRegression, LyingLengths) {
  Peer p{.addr = A("192.0.2.1"), .as = 65001};
  Bytes open = OpenMsg({.as = 65001});
  Bytes open_long = open;
  open_long[17] = 200;  // BGP length beyond the message
  Bytes open_params = open;
  open_params[28] = 250;  // optional parameters length beyond the OPEN
  Bytes open_cap = open;
  open_cap[32] = 60;  // first capability length beyond its parameter
  Bytes junk_tlvs = PeerUp(p, A("192.0.2.254"), 179, 1, open, open);
  Put(junk_tlvs, Bytes{0, 0, 0xff, 0xff, 'x'});  // info TLV claiming 65535 bytes
  junk_tlvs[4] = static_cast<uint8_t>(junk_tlvs.size());
  junk_tlvs[3] = static_cast<uint8_t>(junk_tlvs.size() >> 8);

  struct Case {
    const char* name;
    Bytes msg;
    bool ok;
  };
  Bytes stats_count = StatisticsReport(p, {{1, {0, 0, 0, 1}}});
  stats_count[kCommonHeaderLen + kPerPeerHeaderLen + 3] = 5;  // count 5, one TLV
  Bytes stats_huge = StatisticsReport(p, {});
  for (int i = 0; i < 4; ++i) stats_huge[kCommonHeaderLen + kPerPeerHeaderLen + i] = 0xff;
  Bytes stats_tlv = StatisticsReport(p, {{1, {0, 0, 0, 1}}});
  stats_tlv[stats_tlv.size() - 5] = 9;  // TLV length 9, 4 bytes left
  Bytes mirror = RouteMirroring(p, {{0, {1, 2, 3}}});
  mirror[mirror.size() - 4] = 4;  // TLV length 4, 3 bytes left
  Bytes init = Initiation("r1", "descr");
  init[kCommonHeaderLen + 3] = 100;  // first TLV length beyond the message

  for (const auto& c : std::vector<Case>{
           {"peer up: received OPEN longer than the message",
            PeerUp(p, A("192.0.2.254"), 179, 1, open, open_long), false},
           {"peer up: OPEN parameters beyond the OPEN",
            PeerUp(p, A("192.0.2.254"), 179, 1, open_params, open), false},
           {"peer up: capability beyond its parameter",
            PeerUp(p, A("192.0.2.254"), 179, 1, open, open_cap), false},
           {"peer up: second OPEN missing", PeerUp(p, A("192.0.2.254"), 179, 1, open, {}), false},
           {"peer up: information TLV overrun is ignored", junk_tlvs, true},
           {"statistics: count above the TLVs present", stats_count, false},
           {"statistics: count 2^32-1, no TLVs", stats_huge, false},
           {"statistics: TLV length beyond the message", stats_tlv, false},
           {"mirroring: TLV length beyond the message", mirror, false},
           {"initiation: TLV length beyond the message", init, false},
       }) {
    Frame f;
    ASSERT_EQ(PeekFrame(c.msg, f), FrameStatus::kReady) << c.name;
    bool ok = false;
    switch (f.type) {
      case kPeerUp:
        ok = ParsePeerUp(BodyOf(c.msg)).has_value();
        break;
      case kStatisticsReport:
        ok = CheckStatisticsReport(BodyOf(c.msg)).has_value();
        break;
      case kRouteMirroring:
        ok = CheckRouteMirroring(BodyOf(c.msg)).has_value();
        break;
      case kInitiation:
        ok = ParseInitiation(BodyOf(c.msg)).has_value();
        break;
    }
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

}  // namespace
}  // namespace vizo::bmp::wire
