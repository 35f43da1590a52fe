// Addresses and prefixes: Go netip parsing rules and error texts, RFC 5952
// text, ordering, masking.
#include "base/ip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "base/text.h"

namespace vizo {
namespace {

// Checks address and prefix values through tables of input and expected text, then through
// ordering, hashing and containment. A and P turn literals into values for the other tests; a
// literal that does not parse is reported and becomes the invalid zero value, so the calling test
// still runs on. The two rejection tests call Parse themselves, because they need the error and
// not a value. Many expectations compare two parsed values, so they rest on the parsing that the
// first tests pin down.
IPAddr A(std::string_view s) {
  auto a = IPAddr::Parse(s);
  // The ASSERT macros expand to a plain return and do not compile in a function that returns a
  // value, hence EXPECT here and the fallback below, which keeps a failed result from being
  // dereferenced.
  EXPECT_TRUE(a) << s;
  return a ? *a : IPAddr();
}

IPPrefix P(std::string_view s) {
  auto p = IPPrefix::Parse(s);
  EXPECT_TRUE(p) << s;
  return p ? *p : IPPrefix();
}

TEST(IPAddr, ParseAndText) {
  struct Case {
    const char* in;
    const char* text;
    int family;  // 4 or 6
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", 4},
      {"0.0.0.0", "0.0.0.0", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"2001:db8::1", "2001:db8::1", 6},
      {"::", "::", 6},
      {"::1", "::1", 6},
      {"1::", "1::", 6},
      {"0:0:0:0:0:0:0:0", "::", 6},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 6},
      {"2001:DB8::A", "2001:db8::a", 6},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 6},     // equal runs: the first
      {"2001:0:0:1::1", "2001:0:0:1::1", 6},                // longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 6},  // one zero group stays
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 6},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 6},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", 6},
      {"::1.2.3.4", "::102:304", 6},  // only the mapped form prints dotted
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 6},
      {"fe80::1%eth0", "fe80::1%eth0", 6},
      {"::%lo", "::%lo", 6},
  };
  for (const auto& c : cases) {
    IPAddr a = A(c.in);
    EXPECT_EQ(a.String(), c.text) << c.in;
    EXPECT_EQ(a.Is4() ? 4 : a.Is6() ? 6 : 0, c.family) << c.in;
    EXPECT_EQ(A(a.String()), a) << "round trip of " << c.in;
  }
  for (unsigned v = 0; v < 256; v++) {  // every octet's digits, in every position
    // Neighbouring octets get different values, since v and 255 - v cannot be equal (their sum is
    // odd): v = 7 gives 7.248.7.248. Both run through 0 to 255, so the four positions see the full
    // range. The counter is wider than an octet because a uint8_t would wrap before reaching 256.
    const auto o = static_cast<uint8_t>(v), n = static_cast<uint8_t>(255 - v);
    const std::string d = std::to_string(v), e = std::to_string(255 - v);
    EXPECT_EQ(IPAddr::From4({o, n, o, n}).String(), d + "." + e + "." + d + "." + e);
  }
}

TEST(IPAddr, RejectsWithGoMessages) {
  struct Case {
    const char* in;
    const char* msg;
  };
  const Case cases[] = {
      {"", "unable to parse IP"},
      {"example.com", R"(unexpected character (at "example.com"))"},  // a dot: read as IPv4
      {"abc", "unable to parse IP"},
      {"%eth0", "missing IPv6 address"},
      {"1.2.3", "IPv4 address too short"},
      {"1.2.3.4.5", "IPv4 address too long"},
      {"256.1.1.1", "IPv4 field has value >255"},
      {"01.2.3.4", "IPv4 field has octet with leading zero"},
      {"1..2.3", R"(IPv4 field must have at least one digit (at ".2.3"))"},
      {".1.2.3", R"(IPv4 field must have at least one digit (at ".1.2.3"))"},
      {"1.2.3.", R"(IPv4 field must have at least one digit (at "."))"},
      {"1.2.3.a", R"(unexpected character (at "a"))"},
      {"1.2.3.4%eth0", R"(unexpected character (at "%eth0"))"},
      {"1:2", "address string too short"},
      {"1:2:3:4:5:6:7:8:9", R"(trailing garbage after address (at "9"))"},
      {"12345::", R"(each colon-separated field must have at most 4 hex digits (at "12345::"))"},
      {"1:::2", R"(each colon-separated field must have at least one digit (at ":2"))"},
      {"1::2::3", R"(multiple :: in address (at ":3"))"},
      {"1:2:3:4:5:6:7::8", "the :: must expand to at least one field of zeros"},
      {"1:2x", R"(unexpected character, want colon (at "x"))"},
      {"1:", R"(colon must be followed by more characters (at ":"))"},
      {"fe80::1%", "zone must be a non-empty string"},
      {"1:2:3:4:5:6:7:1.2.3.4",
       R"(embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"::1:2:3:4:5:6:7:1.2.3.4",
       R"(too many hex fields to fit an embedded IPv4 at the end of the address (at "1.2.3.4"))"},
      // An embedded IPv4 error names the whole input, not its IPv4 part.
      {"::ffff:1.2.3", "IPv4 address too short"},
      {"::ffff:1..2.3", R"(IPv4 field must have at least one digit (at ".2.3"))"},
  };
  for (const auto& c : cases) {
    auto a = IPAddr::Parse(c.in);
    // ASSERT, because reading the error of a successful result makes no sense. It also ends the
    // test at the first input that is wrongly accepted.
    ASSERT_FALSE(a) << c.in;
    // The table holds just the part after the colon. For 1.2.3 the full text is
    // ParseAddr("1.2.3"): IPv4 address too short.
    EXPECT_EQ(a.error().Text(), "ParseAddr(" + Quote(c.in) + "): " + c.msg);
  }
}

TEST(IPAddr, ZeroUnmapAndFamily) {
  EXPECT_FALSE(IPAddr().IsValid());
  EXPECT_EQ(IPAddr().String(), "invalid IP");

  IPAddr mapped = A("::ffff:10.0.0.1");
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), A("10.0.0.1"));
  EXPECT_NE(mapped, A("10.0.0.1"));  // different values until unmapped
  EXPECT_EQ(A("::1").Unmap(), A("::1"));
  EXPECT_EQ(A("10.0.0.1").Unmap(), A("10.0.0.1"));

  EXPECT_EQ(AFIOf(A("10.0.0.1")), 4);
  EXPECT_EQ(AFIOf(mapped), 4);
  EXPECT_EQ(AFIOf(A("2001:db8::1")), 6);
  // The zero value gives 6 as well, so an AFI says nothing about validity; that needs IsValid.
  EXPECT_EQ(AFIOf(IPAddr()), 6);

  EXPECT_EQ(A("fe80::1%eth0").WithoutZone(), A("fe80::1"));
  EXPECT_EQ(A("fe80::1%eth0").Zone(), "eth0");
  EXPECT_EQ(A("1.2.3.4").WithZone("eth0"), A("1.2.3.4"));  // IPv4 has no zone
}

TEST(IPAddr, OrderAndHash) {
  // Go's Addr.Compare order: invalid, IPv4, IPv6; then bytes; no zone before
  // a zone, zones by text.
  std::vector<IPAddr> want = {
      IPAddr(),          A("0.0.0.0"),      A("1.2.3.4"),        A("10.0.0.1"),
      A("::"),           A("::1"),          A("::ffff:1.2.3.4"), A("fe80::1"),
      A("fe80::1%eth0"), A("fe80::1%eth1"), A("fe80::2")};
  // Sorting starts from the reverse order, because a comparison that never reports "less" could
  // leave an already sorted copy untouched and pass.
  std::vector<IPAddr> got(want.rbegin(), want.rend());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  std::unordered_set<IPAddr> set(want.begin(), want.end());
  EXPECT_EQ(set.size(), want.size());
  EXPECT_TRUE(set.contains(A("fe80::1%eth0")));
  EXPECT_FALSE(set.contains(A("fe80::1%eth2")));
}

TEST(IPPrefix, ParseTextAndMask) {
  struct Case {
    const char* in;
    const char* text;
    const char* masked;
  };
  // Masking cuts inside an octet where the length asks for it: /9 keeps one bit of the second
  // octet, so 255 becomes 128. For the mapped address, /100 covers the 96 leading bits and 4 bits
  // of the IPv4 part; the top half of the octet 1 is zero, which leaves 0.0.0.0.
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8"},  // host bits kept until Masked
      {"10.255.255.255/9", "10.255.255.255/9", "10.128.0.0/9"},
      {"1.2.3.4/0", "1.2.3.4/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32"},
      {"2001:db8::1/32", "2001:db8::1/32", "2001:db8::/32"},
      {"2001:DB8:1:2::/127", "2001:db8:1:2::/127", "2001:db8:1:2::/127"},
      {"::/0", "::/0", "::/0"},
      {"::ffff:1.2.3.4/100", "::ffff:1.2.3.4/100", "::ffff:0.0.0.0/100"},
  };
  for (const auto& c : cases) {
    IPPrefix p = P(c.in);
    EXPECT_EQ(p.String(), c.text) << c.in;
    EXPECT_EQ(p.Masked().String(), c.masked) << c.in;
    EXPECT_EQ(p.IsCanonical(), std::string(c.text) == c.masked) << c.in;
  }
  EXPECT_EQ(IPPrefix().String(), "invalid Prefix");
  EXPECT_FALSE(IPPrefix().Masked().IsValid());
  // From has no error to return; a length beyond the family's 32 bits shows up as an invalid
  // prefix.
  EXPECT_FALSE(IPPrefix::From(A("10.0.0.0"), 33).IsValid());
  EXPECT_EQ(IPPrefix::From(A("fe80::1%eth0"), 64).String(), "fe80::1/64");  // zone dropped
}

TEST(IPPrefix, RejectsWithGoMessages) {
  struct Case {
    const char* in;
    const char* msg;
  };
  // A bad length fails in one of two ways. Text that is not a plain decimal, or is too big a
  // number to read, gives "bad bits"; a readable number beyond the family's width, such as 33 or
  // 1234 for IPv4, gives "out of range".
  const Case cases[] = {
      {"10.0.0.0", "no '/'"},
      {"1.2.3/8", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"/8", R"(ParseAddr(""): unable to parse IP)"},
      {"fe80::1%eth0/64", "IPv6 zones cannot be present in a prefix"},
      {"10.0.0.0/", R"(bad bits after slash: "")"},
      {"10.0.0.0/08", R"(bad bits after slash: "08")"},
      {"10.0.0.0/+8", R"(bad bits after slash: "+8")"},
      {"10.0.0.0/-1", R"(bad bits after slash: "-1")"},
      {"10.0.0.0/8a", R"(bad bits after slash: "8a")"},
      {"10.0.0.0/99999999999999999999", R"(bad bits after slash: "99999999999999999999")"},
      {"10.0.0.0/33", "prefix length out of range"},
      {"10.0.0.0/1234", "prefix length out of range"},
      {"::/129", "prefix length out of range"},
  };
  for (const auto& c : cases) {
    auto p = IPPrefix::Parse(c.in);
    ASSERT_FALSE(p) << c.in;
    // The outer message quotes the whole input, while a nested ParseAddr message quotes just the
    // part before the slash: "1.2.3/8" outside, "1.2.3" inside.
    EXPECT_EQ(p.error().Text(), "netip.ParsePrefix(" + Quote(c.in) + "): " + c.msg);
  }
}

TEST(IPPrefix, ContainsCoversAndWalkOrder) {
  IPPrefix p = P("10.0.0.0/8");
  EXPECT_TRUE(p.Contains(A("10.255.0.1")));
  EXPECT_FALSE(p.Contains(A("11.0.0.1")));
  EXPECT_FALSE(p.Contains(A("::ffff:10.0.0.1")));        // a mapped address is IPv6
  EXPECT_TRUE(P("10.1.2.3/8").Contains(A("10.9.9.9")));  // host bits ignored
  EXPECT_TRUE(P("2001:db8::/32").Contains(A("2001:db8:ffff::1")));
  EXPECT_FALSE(P("2001:db8::/32").Contains(A("fe80::1%eth0")));

  EXPECT_TRUE(p.Covers(P("10.1.0.0/16")));
  EXPECT_TRUE(p.Covers(p));
  EXPECT_FALSE(P("10.1.0.0/16").Covers(p));
  // At length 0 there are no address bits to compare, so the family check alone keeps these two
  // apart.
  EXPECT_FALSE(P("0.0.0.0/0").Covers(P("::/0")));

  // Address first, then shorter before longer: the order of table walks.
  std::vector<IPPrefix> want = {P("10.0.0.0/8"), P("10.0.0.0/16"), P("10.1.0.0/16"),
                                P("11.0.0.0/8"), P("::/0"),        P("2001:db8::/32")};
  std::vector<IPPrefix> got(want.rbegin(), want.rend());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vizo
