// One router connection's protocol handling, without sockets: the factory
// and sink calls at Peer Up, Route Monitoring, Peer Down and connection end,
// implicit Peer Ups, duplicate and unknown Peer Downs, readiness, framing
// errors, the messages it reports as malformed, and streams cut at every
// byte.
#include <gtest/gtest.h>

#include <ctime>

#include "ingest/bmp/listener_conn.h"
#include "ingest/bmp/wire/builder.h"
#include "recorder.h"

namespace vizo::bmp {
namespace {

using namespace wire;
using namespace wire::build;
using testing::Recorder;
using Trace = std::vector<std::string>;

IPAddr A(const char* s) {
  return IPAddr::MustParse(s);
}
// Leaves out the path id by default. Passing one puts the ADD-PATH identifier ahead of the prefix,
// which decodes properly only on a session whose two OPENs negotiated it.
NLRI N(const char* s, std::optional<uint32_t> id = std::nullopt) {
  return {IPPrefix::MustParse(s), id};
}

// The non-zero timestamp matters: PathRecordFields expects it back as received_unix, and compares
// it with a copy of this peer whose timestamp is 0.
const Peer kP1{.addr = A("192.0.2.1"), .as = 65001, .ts_sec = 1700000000};
const Peer kP2{.addr = A("2001:db8::2"), .as = 65002};
const Peer kVRF{.type = kRDInstancePeer, .distinguisher = 7, .addr = A("192.0.2.7"), .as = 65007};
const Peer kLoc{.type = kLocRIBInstancePeer, .as = 65000};

// The session's local AS is read from `sent` and its peer AS from `received`. Without an explicit
// `received`, the peer's OPEN carries the AS of the per-peer header, so the two agree.
Bytes Up(const Peer& p, Open sent = {.as = 65000}, std::optional<Open> received = std::nullopt) {
  Open r = received.value_or(Open{.as = p.as});
  return PeerUp(p, A("192.0.2.254"), 179, 40000, OpenMsg(sent), OpenMsg(r));
}
Bytes Down(const Peer& p) {
  return PeerDown(p, 2);
}
Bytes RM(const Peer& p, const Bytes& update) {
  return RouteMonitoring(p, update);
}
// Takes the peer by value, so the shared constant keeps its flags. The result still names the same
// peer: its routes land in the sinks opened by the pre-policy Peer Up, marked "post".
Peer Post(Peer p) {
  p.flags |= kFlagL;
  return p;
}
// IPv4 prefixes travel in the UPDATE's own NLRI field and IPv6 ones in MP_REACH_NLRI, so one
// message can produce calls on both of a peer's sinks. The AS path is 65001 whichever peer sends
// it.
Bytes Announce(std::vector<NLRI> v4, std::vector<NLRI> v6 = {}) {
  std::vector<Attr> attrs = {Origin(0), ASPath({{kASSequence, {65001}}}), NextHop(A("192.0.2.1"))};
  if (!v6.empty())
    attrs.push_back(MPReach(kAFIIPv6, kSAFIUnicast, A("2001:db8::1"), std::nullopt, v6));
  return Update({}, attrs, v4);
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) Put(out, p);
  return out;
}
// The trace without the Peer Up calls of the first n sessions.
Trace After(const Trace& t, size_t n) {
  // A session opens with four calls: "new" for the IPv4 and IPv6 sinks, then "register" for both.
  // With n = 2 the first 8 entries go. The Peer Ups must therefore come first in the stream, and
  // the trace must hold at least 4 * n entries.
  return Trace(t.begin() + static_cast<long>(4 * n), t.end());
}

// Declaration order matters: conn holds on to router and rec and still flushes its peers into rec
// when destroyed, so it is declared last and destroyed first.
class ConnTest : public ::testing::Test {
 protected:
  RouterRecord router{{192, 0, 2, 254}};
  Recorder rec;
  RouterConn conn{router, rec, Logger()};

  // Input here is made of whole messages, so unless the connection asks to be closed, leftover
  // bytes mean a framing mistake and fail the test.
  RouterConn::Progress Feed(const Bytes& b) {
    auto p = conn.Consume(b);
    EXPECT_TRUE(p.close || p.consumed == b.size());
    return p;
  }
  std::string Ready(int afi) {
    auto s = router.Ready(afi);
    return s ? "ok" : s.error().Text();
  }
};

TEST_F(ConnTest, CallsOverOnePeersLife) {
  Feed(Cat({Initiation("edge1", "lab"), Up(kP1),
            RM(kP1, Announce({N("10.0.0.0/8")}, {N("2001:db8::/32")})),
            RM(kP1, Update({N("10.0.0.0/8")}, {}, {})), RM(Post(kP1), Announce({N("10.1.0.0/16")})),
            RM(kP1, Update({}, {MPUnreach(kAFIIPv6, kSAFIUnicast, {N("2001:db8::/32")})}, {})),
            // Withdrawn and announced in one UPDATE: the announcement is last.
            RM(kP1, Update({N("10.5.0.0/16")}, {Origin(0)}, {N("10.5.0.0/16")})), Down(kP1)}));
  EXPECT_EQ(rec.Trace(), (Trace{
                             "new s0 peer=192.0.2.1 local=65000 as=65001",
                             "new s1 peer=192.0.2.1 local=65000 as=65001",
                             "register s0",
                             "register s1",
                             "add s0 10.0.0.0/8",
                             "add s1 2001:db8::/32",
                             "remove s0 10.0.0.0/8",
                             "add s0 10.1.0.0/16 post",
                             "remove s1 2001:db8::/32",
                             "remove s0 10.5.0.0/16",
                             "add s0 10.5.0.0/16",
                             "flush s0",
                             "unregister s0",
                             "flush s1",
                             "unregister s1",
                         }));
  EXPECT_EQ(rec.Live(), 0);
  EXPECT_EQ(router.SysName(), "edge1");
  EXPECT_EQ(rec.Sessions()[0].router_addr, (std::vector<uint8_t>{192, 0, 2, 254}));
}

TEST_F(ConnTest, PeerDownsThatFindNoSessionAndRepeatedPeerUps) {
  // Three of the four Peer Downs find no session: both for kP2, which never came up, and the
  // second for kP1. They must leave no calls, so a single flush and unregister per sink remains.
  Feed(Cat({Down(kP2), Up(kP1), Up(kP1), Down(kP2), Down(kP1), Down(kP1)}));
  // One pair of sinks: the second Peer Up obtained none, so none leaked.
  EXPECT_EQ(After(rec.Trace(), 1),
            (Trace{"flush s0", "unregister s0", "flush s1", "unregister s1"}));
  EXPECT_EQ(rec.Live(), 0);
}

TEST_F(ConnTest, ConnectionEndFlushesEveryPeerInOrder) {
  // kP2 comes up first and takes s0 and s1, which leaves s2 and s3 to kP1. The flushes below
  // follow that same order.
  Feed(Cat({Up(kP2), Up(kP1), RM(kP1, Announce({N("10.0.0.0/8")}))}));
  conn.End();
  // Ending twice must change nothing; a second round of flushes would show up in the exact trace
  // comparison.
  conn.End();
  EXPECT_EQ(After(rec.Trace(), 2),
            (Trace{"add s2 10.0.0.0/8", "flush s0", "unregister s0", "flush s1", "unregister s1",
                   "flush s2", "unregister s2", "flush s3", "unregister s3"}));
  EXPECT_EQ(rec.Live(), 0);
  EXPECT_EQ(Ready(4), "no neighbor present");
}

TEST(ConnImplicitPeerUp, SessionAttributes) {
  struct Case {
    const char* name;
    Bytes before;  // messages ahead of the Route Monitoring
    Peer peer;
    std::string want;
  };
  Peer loc_filtered = kLoc;
  loc_filtered.flags = kFlagF;
  for (const auto& c : std::vector<Case>{
           {"Loc-RIB after another Peer Up", Up(kP1), loc_filtered,
            "new s2 peer=0.0.0.0 local=65000 as=65000"},
           {"Loc-RIB alone: its peer AS is the router's",
            {},
            kLoc,
            "new s0 peer=0.0.0.0 local=65000 as=65000"},
           {"adj-RIB-in peer borrows the sent OPEN's AS", Up(kP2, {.as = 4200000001}), kP1,
            "new s2 peer=192.0.2.1 local=4200000001 as=65001"},
           {"adj-RIB-in peer with nothing to borrow",
            {},
            kP1,
            "new s0 peer=192.0.2.1 local=0 as=65001"},
       }) {
    RouterRecord router({192, 0, 2, 254});
    // Declared outside the inner block so that it outlives the connection: the Live() check after
    // the block counts sinks once the connection's destructor has run.
    Recorder rec;
    {
      RouterConn conn(router, rec, Logger());
      Bytes stream = c.before;
      Put(stream, RM(c.peer, Announce({N("10.0.0.0/8")})));
      conn.Consume(stream);
      Trace t = rec.Trace();
      // An explicit Peer Up ahead accounts for entries 0 to 3, so the implicit session starts at
      // 4, or at 0 with nothing ahead. It adds five entries: two "new", two "register" and one
      // "add".
      size_t first = c.before.empty() ? 0 : 4;
      ASSERT_EQ(t.size(), first + 5) << c.name;
      EXPECT_EQ(t[first], c.want) << c.name;
      // Same calls as an explicit Peer Up, and a Loc-RIB path is never post-policy.
      std::string s = c.want.substr(4, 2);
      // The IPv6 sink is numbered right after the IPv4 one: "new s2 ..." gives "s2" here and "s3"
      // next. This reads a single digit, so expected sinks must stay below s10.
      std::string s_next = "s" + std::to_string(std::stoi(c.want.substr(5, 1)) + 1);
      EXPECT_EQ(t[first + 2], "register " + s) << c.name;
      EXPECT_EQ(t[first + 3], "register " + s_next) << c.name;
      EXPECT_EQ(t[first + 4], "add " + s + " 10.0.0.0/8") << c.name;
      auto sessions = rec.Sessions();
      if (c.peer.type == kLocRIBInstancePeer) {
        // The address must be present as four zero bytes, not left unset.
        EXPECT_EQ(*sessions.back().peer_addr, (std::vector<uint8_t>{0, 0, 0, 0})) << c.name;
      }
    }
    EXPECT_EQ(rec.Live(), 0) << c.name;  // flushed at connection end like any other
  }
}

TEST_F(ConnTest, AdjRIBOutIgnored) {
  Peer out = kP1;
  out.flags |= kFlagO;
  Feed(RM(out, Announce({N("10.0.0.0/8")})));
  EXPECT_TRUE(rec.Trace().empty());  // not even an implicit Peer Up
  // Repeated with the peer up, since an existing session could let the route through where the
  // first feed had none to use. The count of 4 is the Peer Up alone.
  Feed(Cat({Up(kP1), RM(out, Announce({N("10.0.0.0/8")}))}));
  EXPECT_EQ(rec.Trace().size(), 4u);
}

TEST_F(ConnTest, PathRecordFields) {
  Peer now = kP1;
  // With a zero timestamp the record takes the collector's clock instead, hence the two time
  // readings around Feed that bound the expected value.
  now.ts_sec = 0;
  // Path ids are in use only when one side can receive them and the other can send them, so the
  // two OPENs carry complementary modes.
  Open addpath{.as = 65000, .add_path = {{kAFIIPv4, kSAFIUnicast, kAddPathReceive}}};
  Open peer_addpath{.as = 65001, .add_path = {{kAFIIPv4, kSAFIUnicast, kAddPathSend}}};
  uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  Feed(Cat({Up(kP1, addpath, peer_addpath),
            RM(kP1, Announce({N("10.0.0.0/8", 1), N("10.0.0.0/8", 2)})),
            RM(now, Announce({N("10.2.0.0/16")})),
            RM(kP1, Update({}, {Origin(7), NextHop(A("192.0.2.1"))}, {N("10.3.0.0/16")}))}));
  uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  auto ev = rec.Events();
  // Entries 0 to 3 open the session, 4 and 5 are the prefixes with path ids, 6 is the one stamped
  // with the current time, and 7 comes from the bad ORIGIN.
  ASSERT_EQ(ev.size(), 8u);
  EXPECT_EQ(ev[4].text, "add s0 10.0.0.0/8#1");
  EXPECT_EQ(ev[5].text, "add s0 10.0.0.0/8#2");
  EXPECT_EQ(ev[4].received_unix, 1700000000u);
  // One attribute set per UPDATE, decoded once: same serial for its prefixes.
  EXPECT_EQ(ev[4].serial, ev[5].serial);
  EXPECT_NE(ev[5].serial, ev[6].serial);
  // A table dump without path ids on the same ADD-PATH session.
  EXPECT_EQ(ev[6].text, "add s0 10.2.0.0/16");
  EXPECT_GE(ev[6].received_unix, before);
  EXPECT_LE(ev[6].received_unix, after);
  EXPECT_EQ(ev[4].attrs->basic->next_hop, A("192.0.2.1"));
  // A malformed ORIGIN turns the announcement into a withdrawal (RFC 7606 §7.1).
  EXPECT_EQ(ev[7].text, "remove s0 10.3.0.0/16");
}

// Two separate signals call for two-octet AS numbers: a received OPEN without the four-octet
// capability (kP1), and the A flag in the per-peer header (legacy). Legacy has no Peer Up, so its
// session is implicit and the flag alone must decide.
TEST_F(ConnTest, ASPathWidthFromFlagAndCapabilities) {
  Peer legacy = kP2;
  legacy.flags |= kFlagA;
  Open old_speaker{.as = 65001, .four_octet = false};
  // Three two-octet ASes take 6 bytes, which is no whole number of four-octet ones, so reading
  // them at the wrong width cannot yield the expected path.
  Bytes two_octet =
      Update({}, {ASPath({{kASSequence, {65001, 65002, 65003}}}, false)}, {N("10.0.0.0/8")});
  Feed(Cat({Up(kP1, {.as = 65000}, old_speaker), RM(kP1, two_octet), RM(legacy, two_octet)}));
  auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 10u);
  // Each peer contributes four opening calls and one add, which puts the adds at 4 and 9.
  for (size_t i : {4u, 9u}) {
    const auto& segs = *ev[i].attrs->as_path;
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].asns, (std::vector<uint32_t>{65001, 65002, 65003}));
  }
}

TEST_F(ConnTest, Readiness) {
  EXPECT_EQ(Ready(4), "no neighbor present");
  // A peer in a VRF counts as a neighbor but not as one of the default instance, so the error
  // changes without becoming ready.
  Feed(Up(kVRF));
  EXPECT_EQ(Ready(4), "vrf not present for neighbor");
  Feed(Cat({Up(kP1), RM(kP1, Announce({N("10.0.0.0/8")})),
            RM(Post(kP1), Announce({N("10.0.0.0/8")})), RM(kP1, EndOfRIB4())}));
  // Pre-policy is complete but post-policy, which the router also sends, is not.
  EXPECT_EQ(Ready(4), "end of rib not yet received");
  Feed(RM(Post(kP1), EndOfRIB4()));
  EXPECT_EQ(Ready(4), "ok");
  // Each address family waits for its own End-of-RIB; the IPv4 markers do nothing for IPv6.
  EXPECT_EQ(Ready(6), "end of rib not yet received");
  Feed(Cat({RM(kP1, EndOfRIB6()), RM(Post(kP1), EndOfRIB6())}));
  EXPECT_EQ(Ready(6), "ok");
  // A newly arrived Loc-RIB takes readiness away again until its own End-of-RIB comes, although
  // kP1 has finished.
  Feed(Up(kLoc));
  EXPECT_EQ(Ready(4), "end of rib not yet received");
  Feed(Cat({RM(kLoc, EndOfRIB4()), RM(kLoc, EndOfRIB6())}));
  EXPECT_EQ(Ready(4), "ok");
  EXPECT_EQ(Ready(6), "ok");
  // A peer that goes down no longer counts: kP1 still satisfies the check here, and once it goes
  // too only the VRF peer is left.
  Feed(Down(kLoc));
  EXPECT_EQ(Ready(4), "ok");
  Feed(Down(kP1));
  EXPECT_EQ(Ready(4), "vrf not present for neighbor");
}

TEST(ConnFraming, CloseOrSkip) {
  struct Case {
    const char* name;
    Bytes tail;  // after a Peer Up and one announcement
    bool close;
    size_t events;  // calls recorded in all
  };
  Bytes bad_rm = RM(kP1, Announce({N("10.1.0.0/16")}));
  // Skips the common header and the 42-byte per-peer header (type, flags, distinguisher, address,
  // AS, BGP ID, seconds, microseconds) to the first marker byte, which must be 0xff. The BMP
  // length stays right, so the next message can still be found.
  bad_rm[kCommonHeaderLen + 1 + 1 + 8 + 16 + 4 + 4 + 4 + 4] = 0;  // break the BGP marker
  Bytes good = RM(kP1, Announce({N("10.2.0.0/16")}));
  // The Peer Up and first announcement make 5 calls. A sixth means `good` was read after the tail.
  // When the version or length is wrong, the next message boundary is unknown, so the connection
  // must close with `good` unread.
  for (const auto& c : std::vector<Case>{
           {"bad version", Cat({Bytes{1, 0, 0, 0, 6, 0}, good}), true, 5},
           {"length below the header", Cat({Bytes{3, 0, 0, 0, 2, 0}, good}), true, 5},
           {"termination", Cat({Termination(0), good}), true, 5},
           {"malformed message skipped", Cat({bad_rm, good}), false, 6},
           {"unknown type skipped by length", Cat({BMPMessage(42, Bytes{1, 2, 3}), good}), false,
            6},
           {"statistics and mirroring skipped",
            Cat({StatisticsReport(kP1, {{7, {0, 0, 0, 1}}}), RouteMirroring(kP1, {{1, {0, 0}}}),
                 good}),
            false, 6},
       }) {
    RouterRecord router({192, 0, 2, 254});
    Recorder rec;
    RouterConn conn(router, rec, Logger());
    Bytes stream = Cat({Up(kP1), RM(kP1, Announce({N("10.0.0.0/8")})), c.tail});
    auto p = conn.Consume(stream);
    EXPECT_EQ(p.close, c.close) << c.name;
    EXPECT_EQ(rec.Size(), c.events) << c.name;
  }
}

// `msg` without its last n bytes, its BMP length adjusted to match.
Bytes Cut(Bytes msg, size_t n) {
  msg.resize(msg.size() - n);
  const uint32_t len = static_cast<uint32_t>(msg.size());
  // Rewrites the four-byte big-endian length that follows the version byte; 300 becomes 0, 0, 1,
  // 44. With the old length the connection would wait for the missing bytes rather than find the
  // message malformed.
  for (int i = 0; i < 4; ++i) msg[1 + i] = static_cast<uint8_t>(len >> (8 * (3 - i)));
  return msg;
}

// Every message the connection cannot use whole is reported once, with what
// was done with it and why; a message it uses whole is not.
TEST(ConnMalformed, ReportsWhatWasSkippedOrWithdrawn) {
  Bytes stats = StatisticsReport(kP1, {{7, {0, 0, 0, 1}}});
  // The counter count is a 32-bit big-endian number right after the per-peer header, so offset 3
  // is its lowest byte.
  stats[kCommonHeaderLen + kPerPeerHeaderLen + 3] = 2;  // two counters, one present
  // Has no next hop, so that each case built by `with` supplies the attribute under test itself.
  const std::vector<Attr> base = {Origin(0), ASPath({{kASSequence, {65001}}})};
  auto with = [&](Attr extra) {
    std::vector<Attr> a = base;
    a.push_back(std::move(extra));
    return RM(kP1, Update({}, a, {N("10.9.0.0/16")}));
  };
  Bytes overrun;  // an attribute claiming 10 bytes of which 2 are there
  PutAttr(overrun, Origin(0));
  Put(overrun, Bytes{kAttrOptional, 99, 10, 1, 2});
  struct Case {
    const char* name;
    Bytes msg;
    const char* want;  // "type|action|reason", "" for none
  };
  const Case cases[] = {
      {"peer up with its OPEN cut short", Cut(Up(kP2), 3), "peer up|skip|"},
      {"initiation with a TLV past the end", Cut(Initiation("r1", "x"), 1), "initiation|skip|"},
      {"statistics with counters past the end", stats, "statistics report|skip|"},
      {"attribute past the attributes field",
       RM(kP1, UpdateRaw({}, overrun, NLRIBlock({N("10.8.0.0/16")}))),
       "route monitoring|treat-as-withdraw|a path attribute overruns the attributes field"},
      {"next hop of length 0", with(Raw(0x40, kAttrNextHop, {})),
       "route monitoring|treat-as-withdraw|malformed path attribute 3"},
      {"MP_REACH next hop of length 255",
       with(Raw(kAttrOptional, kAttrMPReach, {0, 2, 1, 255, 0x20, 0x01})),
       "route monitoring|session-reset|bmp: malformed MP_REACH_NLRI or MP_UNREACH_NLRI"},
      {"a sound announcement", with(NextHop(A("192.0.2.1"))), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    std::vector<uint8_t> from;
    RouterRecord router({192, 0, 2, 254});
    Recorder rec;
    RouterConn conn(router, rec, Logger(), nullptr, [&](const MalformedMessage& m) {
      from.assign(m.router.begin(), m.router.end());
      got.push_back(std::string(m.type) + "|" + std::string(m.action) + "|" +
                    std::string(m.reason));
    });
    auto p = conn.Consume(Cat({Up(kP1), c.msg}));
    // Holds for the "session-reset" case too: that action is what the report says about the BGP
    // message, while the BMP connection stays open.
    ASSERT_FALSE(p.close);
    if (*c.want == 0) {
      // The streamed operand is evaluated only if the check fails, so front() is not called on an
      // empty vector.
      EXPECT_TRUE(got.empty()) << got.front();
      continue;
    }
    // Exactly one report also shows that the sound Peer Up sent ahead of the message produced
    // none.
    ASSERT_EQ(got.size(), 1u);
    // The reason of a message that did not parse is the parser's; its text
    // is not this test's business beyond being there.
    const std::string want = c.want;
    if (want.back() == '|') {
      // rfind with position 0 matches at the start only, making this a prefix test; the size check
      // below then requires a reason after the last bar.
      EXPECT_EQ(got[0].rfind(want, 0), 0u) << got[0];
      EXPECT_GT(got[0].size(), want.size()) << got[0];
    } else {
      EXPECT_EQ(got[0], want);
    }
    EXPECT_EQ(from, router.Addr());
  }
}

// The listener hands over whatever the socket gave; a message cut anywhere
// must come out the same as whole.
TEST(ConnFraming, StreamCutAtEveryByte) {
  Bytes stream =
      Cat({Initiation("r", ""), Up(kP1), RM(kP1, Announce({N("10.0.0.0/8")}, {N("2001:db8::/32")})),
           RM(kP1, Update({N("10.0.0.0/8")}, {}, {})), Down(kP1)});
  Trace whole;
  {
    RouterRecord router({192, 0, 2, 254});
    Recorder rec;
    RouterConn conn(router, rec, Logger());
    conn.Consume(stream);
    whole = rec.Trace();
  }
  // Starts from a fresh router, recorder and connection for every cut, so sink numbers begin at s0
  // again and the traces can be compared directly.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    RouterRecord router({192, 0, 2, 254});
    Recorder rec;
    RouterConn conn(router, rec, Logger());
    Bytes pending(stream.begin(), stream.begin() + static_cast<long>(cut));
    auto p = conn.Consume(pending);
    ASSERT_FALSE(p.close);
    // A non-zero need counts from the first unconsumed byte, so it must exceed what is left over;
    // otherwise a caller waiting for that many bytes would call again without progress.
    if (p.need != 0) {
      EXPECT_GT(p.need, pending.size() - p.consumed) << cut;
    }
    // The caller owns the unconsumed tail: finished messages are dropped, and the partial one is
    // offered again from its first byte with the rest of the stream behind it. Keeping consumed
    // bytes would replay their messages.
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(p.consumed));
    pending.insert(pending.end(), stream.begin() + static_cast<long>(cut), stream.end());
    p = conn.Consume(pending);
    ASSERT_EQ(p.consumed, pending.size()) << cut;
    ASSERT_EQ(rec.Trace(), whole) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace vizo::bmp
