// URL decoding and the lookup parameters: order of checks and exact messages.
#include "api/internal/query.h"

#include <gtest/gtest.h>

namespace vizo::api {
namespace {

TEST(Params, FormDecoding) {
  Params p =
      Params::Parse("ip=1.2.3.4&ip=5.6.7.8&a+b=c%2Bd+e&semi=1;x=2&bad=%zz&bad=ok&e=&e=late&k");
  EXPECT_EQ(p.Get("ip"), "1.2.3.4");  // only the first value counts
  EXPECT_EQ(p.Get("a b"), "c+d e");   // '+' is a space, %2B a plus
  EXPECT_EQ(p.Get("semi"), "");       // a pair holding ';' is dropped
  EXPECT_EQ(p.Get("bad"), "ok");      // a pair that fails to decode is dropped
  EXPECT_EQ(p.Get("e"), "");          // an empty first value reads as absent
  EXPECT_EQ(p.Get("k"), "");
  EXPECT_EQ(p.Get("missing"), "");
  p.Drop("ip");
  EXPECT_EQ(p.Get("ip"), "");
}

TEST(PathEscaping, DecodeAndStandardForm) {
  EXPECT_EQ(unescapePath("/a%2Fb+c%20d"), "/a/b+c d");
  EXPECT_EQ(unescapePath("%e2%82%ac"), "\xe2\x82\xac");
  for (const char* bad : {"%", "%4", "%zz", "a%g0", "%%"}) {
    EXPECT_FALSE(unescapePath(bad).has_value()) << bad;
  }
  EXPECT_EQ(escapePath("/v1/prefix/10.0.0.0/8"), "/v1/prefix/10.0.0.0/8");
  EXPECT_EQ(escapePath("/a b?c%\xff$&+,:;=@-_.~"), "/a%20b%3Fc%25%FF$&+,:;=@-_.~");
}

TEST(Query, ChecksAndResults) {
  struct Case {
    std::string q;
    std::string err{};  // "" = success; a trailing '*' means "starts with"
    std::string addr{}, prefix{};
    rib::RibKind rib = rib::RibKind::kLocRib;
    int afi = 4;
  };
  const Case cases[] = {
      {"ip=10.0.0.1", "", "10.0.0.1", "", rib::RibKind::kLocRib, 4},
      {"ip=2001:db8::1&rib=adj-in-post", "", "2001:db8::1", "", rib::RibKind::kAdjInPost, 6},
      {"ip=fe80::1%25eth0", "", "fe80::1%eth0", "", rib::RibKind::kLocRib, 6},
      // A mapped address keeps its IPv6 form but defaults to AFI 4.
      {"ip=::ffff:192.0.2.1", "", "::ffff:192.0.2.1", "", rib::RibKind::kLocRib, 4},
      {"ip=10.0.0.1&afi=6", "", "10.0.0.1", "", rib::RibKind::kLocRib, 6},
      {"ip=&prefix=10.0.0.0/8", "", "10.0.0.0", "10.0.0.0/8", rib::RibKind::kLocRib, 4},
      {"ip=10.9.9.9&prefix=10.0.0.0/8", "", "10.9.9.9", "", rib::RibKind::kLocRib, 4},
      {"prefix=10.0.0.1/8&rib=adj-in-pre", "", "10.0.0.0", "10.0.0.1/8", rib::RibKind::kAdjInPre,
       4},
      {"", "ip= or prefix= required"},
      {"rib=loc-rib&afi=4", "ip= or prefix= required"},
      {"ip=10.0.0.256&rib=bogus", "ip: *"},
      {"ip=10.0.0.0/8", "ip: *"},
      {"prefix=10.0.0.0", "prefix: *"},
      {"prefix=10.0.0.0/33&rib=LOC-RIB", "prefix: *"},
      {"ip=10.0.0.1&rib=LOC-RIB&afi=5", "rib must be loc-rib|adj-in-pre|adj-in-post"},
      {"ip=10.0.0.1&afi=04", "afi must be 4 or 6"},
      {"ip=10.0.0.1&afi=x4", "afi must be 4 or 6"},
      {"ip=10.0.0.1&afi=+4", "afi must be 4 or 6"},
      {"ip=10.0.0.1&afi=%204", "afi must be 4 or 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    auto r = query(Params::Parse(c.q));
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value());
      if (c.err.back() == '*') {
        std::string head = c.err.substr(0, c.err.size() - 1);
        EXPECT_EQ(r.error().Text().substr(0, head.size()), head) << r.error().Text();
        EXPECT_GT(r.error().Text().size(), head.size());  // the parser's own reason follows
      } else {
        EXPECT_EQ(r.error().Text(), c.err);
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->addr.String(), c.addr);
    EXPECT_EQ(r->prefix ? r->prefix->String() : "", c.prefix);
    EXPECT_EQ(r->rib, c.rib);
    EXPECT_EQ(r->afi, c.afi);
  }
}

}  // namespace
}  // namespace vizo::api
