// Writes the fuzzers' seed corpus with the byte builder: whole BMP streams
// for bmp_stream_fuzz (first byte: chunk size) and UPDATE bodies for
// bmp_update_fuzz (first byte: hint bits). Usage: bmp_fuzz_corpus <dir>
#include <cstdio>
#include <string>
#include <vector>

#include "ingest/bmp/wire/builder.h"

using namespace vizo;
using namespace vizo::bmp::wire;
using namespace vizo::bmp::wire::build;

namespace {

IPAddr A(const char* s) {
  return IPAddr::MustParse(s);
}
NLRI N(const char* s, std::optional<uint32_t> id = std::nullopt) {
  return {IPPrefix::MustParse(s), id};
}

// Puts `first` ahead of the body. The file is closed even after a short write, and the result of
// fclose counts because buffered bytes may fail only when flushed.
bool Write(const std::string& path, uint8_t first, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fputc(first, f);
  bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

// A broad attribute set for the ordinary announcements. The path mixes a sequence with a set, and
// 4200000001 does not fit in two octets.
std::vector<Attr> Full() {
  return {Origin(0),
          ASPath({{kASSequence, {65001, 4200000001}}, {kASSet, {64512, 64513}}}),
          NextHop(A("192.0.2.1")),
          MED(10),
          LocalPref(200),
          Communities({0xFDE80064, 0xFFFFFF01}),
          LargeCommunities({{65000, 1, 2}})};
}

// Drops the BGP header, leaving the UPDATE body. `msg` must hold at least kBGPHeaderLen bytes, or
// the iterator runs past its end.
Bytes Body(const Bytes& msg) {
  return Bytes(msg.begin() + kBGPHeaderLen, msg.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  Peer p1{.addr = A("192.0.2.1"), .as = 65001, .ts_sec = 1700000000};
  // Same address and AS as p1, so only the L flag (post-policy) separates the two.
  Peer p1post = p1;
  p1post.flags = kFlagL;
  Peer p6{.addr = A("2001:db8::2"), .as = 4200000002};
  Peer legacy{.flags = kFlagA, .addr = A("192.0.2.3"), .as = 65003};
  Peer loc{.type = kLocRIBInstancePeer, .as = 65000};
  // ADD-PATH needs one side to send and the other to receive. These two agree on remote to local,
  // the direction of the path ids in addpath_update.
  Open local{.as = 65000, .add_path = {{kAFIIPv4, kSAFIUnicast, kAddPathReceive}}};
  Open remote{.as = 65001, .add_path = {{kAFIIPv4, kSAFIUnicast, kAddPathSend}}};

  Bytes v6_update = Update({},
                           {Origin(0), ASPath({{kASSequence, {4200000002}}}),
                            MPReach(kAFIIPv6, kSAFIUnicast, A("2001:db8::2"), A("fe80::2"),
                                    {N("2001:db8:1::/48"), N("2001:db8:2::/48")})},
                           {});
  // 23456 is AS_TRANS, the two-octet placeholder for a larger AS number. The path has two entries
  // and AS4_PATH one, so merging keeps the leading 65003 and gives 65003 4200000009.
  Bytes as4_update = Update({},
                            {Origin(1), ASPath({{kASSequence, {65003, 23456}}}, false),
                             AS4Path({{kASSequence, {4200000009}}}), NextHop(A("192.0.2.3"))},
                            {N("10.3.0.0/16")});
  Bytes addpath_update =
      Update({N("10.9.0.0/16", 3)}, Full(), {N("10.0.0.0/8", 1), N("10.0.0.0/8", 2)});
  // Origin 9 is outside the defined 0 to 2 and AS_PATH is absent, yet a prefix is announced:
  // errors that BGP handles by treating the route as withdrawn.
  Bytes taw_update = Update({}, {Origin(9), NextHop(A("192.0.2.1"))}, {N("10.4.0.0/16")});

  std::vector<std::pair<std::string, Bytes>> streams;
  {
    // The order follows a session's life: initiation, peer up, routes, peer down, termination.
    Bytes s = Initiation("edge1", "lab router");
    Append(s, PeerUp(p1, A("192.0.2.254"), 179, 40000, OpenMsg(local), OpenMsg(remote)));
    Append(s, RouteMonitoring(p1, Update({}, Full(), {N("10.0.0.0/8"), N("192.0.2.0/24")})));
    Append(s, RouteMonitoring(p1, addpath_update));
    Append(s, RouteMonitoring(p1post, Update({}, Full(), {N("10.0.0.0/8")})));
    Append(s, RouteMonitoring(p1, Update({N("10.0.0.0/8")}, {}, {})));
    Append(s, RouteMonitoring(p1, EndOfRIB4()));
    Append(s, RouteMonitoring(p1, EndOfRIB6()));
    // One four-byte value (5) and one eight-byte value (9), both big-endian, so both widths
    // appear.
    Append(s, StatisticsReport(p1, {{0, {0, 0, 0, 5}}, {7, {0, 0, 0, 0, 0, 0, 0, 9}}}));
    Append(s, RouteMirroring(p1, {{0, Body(EndOfRIB4())}}));
    Append(s, PeerDown(p1, 1, Bytes{0, 1}));
    Append(s, Termination(0));
    streams.push_back({"full_life", s});
  }
  {
    Bytes s = PeerUp(p6, A("2001:db8::fe"), 179, 40001, OpenMsg({.as = 65000}),
                     OpenMsg({.as = 4200000002}));
    Append(s, RouteMonitoring(p6, v6_update));
    // Withdraws one of the two prefixes just announced, leaving 2001:db8:2::/48.
    Append(s, RouteMonitoring(
                  p6, Update({}, {MPUnreach(kAFIIPv6, kSAFIUnicast, {N("2001:db8:1::/48")})}, {})));
    streams.push_back({"ipv6_peer", s});
  }
  {
    // Neither OPEN offers four-octet AS numbers, which is what makes AS4_PATH necessary in
    // as4_update.
    Bytes s =
        PeerUp(legacy, A("192.0.2.254"), 179, 40002, OpenMsg({.as = 65000, .four_octet = false}),
               OpenMsg({.as = 65003, .four_octet = false}));
    Append(s, RouteMonitoring(legacy, as4_update));
    Append(s, RouteMonitoring(legacy, taw_update));
    streams.push_back({"two_octet_as4", s});
  }
  {
    // No Peer Up comes before these routes, for either loc or p1.
    Bytes s = RouteMonitoring(loc, Update({}, Full(), {N("10.0.0.0/8")}));
    Append(s, RouteMonitoring(p1, Update({}, Full(), {N("10.1.0.0/16")})));
    Append(s, PeerDown(p1, 2));
    // A repeated Peer Down, for a peer that has just gone down.
    Append(s, PeerDown(p1, 2));
    streams.push_back({"implicit_peer_up", s});
  }

  // The number beside each body is its hint byte: add_path combines two bits into 3, and as4_merge
  // has none set.
  std::vector<std::pair<std::string, std::pair<uint8_t, Bytes>>> updates = {
      {"full", {1, Body(Update({}, Full(), {N("10.0.0.0/8")}))}},
      {"ipv6_link_local", {1, Body(v6_update)}},
      {"as4_merge", {0, Body(as4_update)}},
      {"add_path", {1 | 2, Body(addpath_update)}},
      {"end_of_rib6", {1, Body(EndOfRIB6())}},
      {"treat_as_withdraw", {1, Body(taw_update)}},
  };

  bool ok = true;
  // Write stands before `&& ok` so that one failure does not skip the remaining files. The
  // directories must already exist, since fopen does not create them.
  for (const auto& [name, b] : streams) ok = Write(dir + "/stream/" + name + ".bmp", 37, b) && ok;
  for (const auto& [name, hb] : updates)
    ok = Write(dir + "/update/" + name + ".bin", hb.first, hb.second) && ok;
  if (!ok)
    std::fprintf(stderr, "writing the corpus failed (do %s/stream and %s/update exist?)\n",
                 dir.c_str(), dir.c_str());
  return ok ? 0 : 1;
}
