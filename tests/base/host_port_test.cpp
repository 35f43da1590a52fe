// Listen addresses: one rule for the API and the BMP listener, which once
// split and read ports each their own way.
#include "base/host_port.h"

#include <gtest/gtest.h>

namespace vizo {
namespace {

TEST(HostPort, SplitsEveryFormAConfigMayUse) {
  struct Case {
    std::string in, host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {":11019", "", 11019},
      {"[::1]:179", "::1", 179},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", 80},
      {"localhost:0", "localhost", 0},
      {"127.0.0.1:", "127.0.0.1", 0},  // an empty port: any free port
      {":", "", 0},
      {"[::]:00080", "::", 80},  // leading zeros, once refused by the BMP listener
      {"0.0.0.0:65535", "0.0.0.0", 65535},
      {":http", "", 80},  // service names, once refused by the BMP listener
  };
  for (const auto& c : cases) {
    auto got = ParseHostPort(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
  }
}

TEST(HostPort, RefusesWithGoTexts) {
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {"nonsense", "address nonsense: missing port in address"},
      {"1:2:3", "address 1:2:3: too many colons in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "address ab]:80: unexpected ']' in address"},
      {"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:99999999999999999999", "address 127.0.0.1:99999999999999999999: invalid port"},
      {"127.0.0.1:-1", "lookup tcp/-1: unknown port"},
      {":no-such-service", "lookup tcp/no-such-service: unknown port"},
  };
  for (const auto& c : cases) {
    auto got = ParseHostPort(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

TEST(HostPort, ResolvesTheAddressToBind) {
  auto any = ResolveListenAddress(":8080");
  ASSERT_TRUE(any);
  EXPECT_FALSE(any->addr);
  EXPECT_EQ(any->port, 8080);

  auto literal = ResolveListenAddress("[::1]:0");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->addr, IPAddr::MustParse("::1"));

  // A name binds its IPv4 address where it has one.
  auto name = ResolveListenAddress("localhost:1");
  ASSERT_TRUE(name) << name.error().Text();
  ASSERT_TRUE(name->addr);
  EXPECT_EQ(*name->addr, IPAddr::MustParse("127.0.0.1"));

  auto unknown = ResolveListenAddress("no-such-host.invalid:1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "lookup no-such-host.invalid: no such host");
}

}  // namespace
}  // namespace vizo
