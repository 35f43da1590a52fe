/*
 * Checks VRPSet's origin validation against hand-written answers and against RTRlib's own prefix
 * table loaded with the same records. One table of VRPs serves the named cases, which compare the
 * state from Validate with the state and the covering VRPs from Explain. Random sets then widen
 * the comparison to nested and repeated prefixes in both families. VRPs enter RTRlib as pfx_record
 * values and come back through VRPSet::FromRecord, so both sides can be compared as plain VRPs.
 */
#include "rpki/vrp_set.h"

#include <gtest/gtest.h>

extern "C" {
#include <rtrlib/rtrlib.h>
}

#include <algorithm>
#include <optional>
#include <random>

namespace vizo::rpki {
namespace {

VRP V(const char* prefix, int max, uint32_t asn) {
  return VRP{IPPrefix::MustParse(prefix), static_cast<uint8_t>(max), asn};
}

const std::vector<VRP> kVRPs = {
    V("192.0.2.0/24", 24, 64500),        // exact only
    V("198.51.100.0/22", 24, 64501),     // a max length
    V("203.0.113.0/24", 24, 0),          // AS 0: no route here may be valid
    V("2001:db8::/32", 48, 64502),       // IPv6
    V("10.0.0.0/8", 8, 64510),           // several VRPs over 10.1.0.0/16,
    V("10.0.0.0/8", 16, 64511),          // of which exactly one matches
    V("10.1.0.0/16", 16, 64512),         //
    V("100.64.0.0/10", 24, 64520),       // an AS_SET-ended path under a VRP
    V("2001:db8:ffff::/48", 48, 64502),  // a second, more specific v6 VRP
};

TEST(VRPSetTest, OriginValidationCases) {
  struct Case {
    const char* name;
    const char* route;
    std::optional<uint32_t> origin;  // nullopt: the path ends in an AS_SET
    State want;
    size_t matched, unmatched;
  };
  const std::vector<Case> cases = {
      {"exact", "192.0.2.0/24", 64500, State::kValid, 1, 0},
      {"exact, wrong origin", "192.0.2.0/24", 64999, State::kInvalid, 0, 1},
      {"more specific than the max length", "192.0.2.0/25", 64500, State::kInvalid, 0, 1},
      {"within the max length", "198.51.101.0/24", 64501, State::kValid, 1, 0},
      {"at the VRP's own length", "198.51.100.0/22", 64501, State::kValid, 1, 0},
      {"beyond the max length", "198.51.101.128/25", 64501, State::kInvalid, 0, 1},
      {"less specific than any VRP", "198.51.96.0/20", 64501, State::kNotFound, 0, 0},
      {"uncovered", "8.8.8.0/24", 15169, State::kNotFound, 0, 0},
      {"AS 0 VRP against a real origin", "203.0.113.0/24", 64500, State::kInvalid, 0, 1},
      {"AS 0 VRP against origin 0", "203.0.113.0/24", 0, State::kInvalid, 0, 1},
      {"AS 0 VRP against an AS_SET", "203.0.113.0/24", std::nullopt, State::kInvalid, 0, 1},
      {"AS_SET under a VRP", "100.64.1.0/24", std::nullopt, State::kInvalid, 0, 1},
      {"AS_SET uncovered", "8.8.4.0/24", std::nullopt, State::kNotFound, 0, 0},
      {"IPv6 within", "2001:db8:1::/48", 64502, State::kValid, 1, 0},
      {"IPv6 too specific", "2001:db8:1::/49", 64502, State::kInvalid, 0, 1},
      {"IPv6 two covering, both match", "2001:db8:ffff::/48", 64502, State::kValid, 2, 0},
      {"IPv6 uncovered", "2001:db9::/32", 64502, State::kNotFound, 0, 0},
      {"several VRPs, one matches", "10.1.0.0/16", 64511, State::kValid, 1, 2},
      {"several VRPs, none matches", "10.1.0.0/16", 64999, State::kInvalid, 0, 3},
      {"a non-canonical route is masked", "192.0.2.77/24", 64500, State::kValid, 1, 0},
  };
  auto set = VRPSet::Build(kVRPs);
  EXPECT_EQ(set->Count4(), 7u);
  EXPECT_EQ(set->Count6(), 2u);

  // The library's own table with the same records, for the cases where our
  // rules and its answer are meant to agree.
  pfx_table lib;
  pfx_table_init(&lib, nullptr);
  for (const VRP& v : kVRPs) {
    pfx_record r{};
    r.asn = v.ASN;
    ASSERT_EQ(lrtr_ip_str_to_addr(v.Prefix.Addr().String().c_str(), &r.prefix), 0);
    r.min_len = static_cast<uint8_t>(v.Prefix.Bits());
    r.max_len = v.MaxLength;
    ASSERT_EQ(pfx_table_add(&lib, &r), PFX_SUCCESS);
  }
  for (const Case& c : cases) {
    const IPPrefix route = IPPrefix::MustParse(c.route);
    EXPECT_EQ(set->Validate(route, c.origin), c.want) << c.name;
    Explanation e = set->Explain(route, c.origin);
    EXPECT_EQ(e.state, c.want) << c.name;
    EXPECT_EQ(e.matched.size(), c.matched) << c.name;
    EXPECT_EQ(e.unmatched.size(), c.unmatched) << c.name;

    lrtr_ip_addr a;
    ASSERT_EQ(lrtr_ip_str_to_addr(route.Masked().Addr().String().c_str(), &a), 0);
    pfxv_state got;
    // The library takes a plain AS number, so a path ending in an AS_SET is passed as AS 0. That
    // matches no VRP, not even one for AS 0, which gives the same answer as our nullopt.
    ASSERT_EQ(pfx_table_validate(&lib, c.origin.value_or(0), &a, static_cast<uint8_t>(route.Bits()),
                                 &got),
              PFX_SUCCESS);
    const State lib_state = got == BGP_PFXV_STATE_VALID     ? State::kValid
                            : got == BGP_PFXV_STATE_INVALID ? State::kInvalid
                                                            : State::kNotFound;
    // The library's answer to the same case; where its rules ever part from
    // ours, the case says which.
    EXPECT_EQ(lib_state, c.want) << c.name << ": the library's answer differs";
  }
  pfx_table_free(&lib);
}

TEST(VRPSetTest, ExplainNamesTheVRPs) {
  auto set = VRPSet::Build(kVRPs);
  Explanation e = set->Explain(IPPrefix::MustParse("10.1.0.0/16"), 64511);
  ASSERT_EQ(e.matched.size(), 1u);
  EXPECT_EQ(e.matched[0], V("10.0.0.0/8", 16, 64511));
  // The other two covering VRPs belong to 64510 and 64512; their number is checked but not their
  // order.
  ASSERT_EQ(e.unmatched.size(), 2u);
}

TEST(VRPSetTest, BuildDropsWhatCannotBeAVRP) {
  auto set = VRPSet::Build(std::vector<VRP>{
      V("192.0.2.0/24", 24, 1), V("192.0.2.0/24", 24, 1),  // duplicate
      V("192.0.2.0/24", 23, 1),                            // max below length
      V("192.0.2.0/24", 33, 1),                            // max beyond 32
      V("192.0.2.1/24", 24, 1),                            // not canonical
      V("2001:db8::/32", 129, 1),                          // max beyond 128
  });
  // One of the two equal entries must survive, so the count is 1 and not 0: a duplicate is merged,
  // while the malformed entries go entirely.
  EXPECT_EQ(set->Count4(), 1u);
  EXPECT_EQ(set->Count6(), 0u);
  EXPECT_EQ(VRPSet::Empty()->Validate(IPPrefix::MustParse("192.0.2.0/24"), 1), State::kNotFound);
}

// Our table against RTRlib's trie on random sets dense enough that VRPs nest,
// share prefixes and sit at every length: the state, and the covering VRPs
// the library reports, must be the same for every route.
TEST(VRPSetTest, AgreesWithTheLibraryOnRandomSets) {
  // The fixed seed gives the same sets on every run, so a failure can be repeated.
  std::mt19937_64 rng(5);
  auto addr = [&](bool v4) {
    if (v4) return IPAddr::From4(0x0A000000u | (static_cast<uint32_t>(rng()) & 0x0003FFFFu));
    std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
    b[4] = static_cast<uint8_t>(rng() & 3);
    b[5] = static_cast<uint8_t>(rng());
    b[15] = static_cast<uint8_t>(rng());
    return IPAddr::From16(b);
  };
  for (int round = 0; round < 20; round++) {
    std::vector<VRP> vrps;
    pfx_table lib;
    pfx_table_init(&lib, nullptr);
    for (int i = 0; i < 400; i++) {
      const bool v4 = rng() % 4 != 0;
      const int width = v4 ? 32 : 128;
      // IPv4 lengths run from 8 to 32 and IPv6 from 32 to 128. The max length is up to three bits
      // longer, capped at the address width, so Build has no reason to drop an entry for its
      // range.
      const int bits = v4 ? 8 + static_cast<int>(rng() % 25) : 32 + static_cast<int>(rng() % 97);
      const int max = std::min(width, bits + static_cast<int>(rng() % 4));
      const VRP v{IPPrefix::From(addr(v4), bits).Masked(), static_cast<uint8_t>(max),
                  static_cast<uint32_t>(rng() % 5)};  // AS 0 among them
      vrps.push_back(v);
      pfx_record r{};
      r.asn = v.ASN;
      ASSERT_EQ(lrtr_ip_str_to_addr(v.Prefix.Addr().String().c_str(), &r.prefix), 0);
      r.min_len = static_cast<uint8_t>(v.Prefix.Bits());
      r.max_len = v.MaxLength;
      pfx_table_add(&lib, &r);  // a duplicate is refused, as Build drops it
    }
    auto set = VRPSet::Build(vrps);
    for (int i = 0; i < 400; i++) {
      const bool v4 = rng() % 4 != 0;
      const int bits = v4 ? 8 + static_cast<int>(rng() % 25) : 32 + static_cast<int>(rng() % 97);
      const IPPrefix route = IPPrefix::From(addr(v4), bits).Masked();
      // Origins run from 1 to 4 while VRPs use 0 to 4, so a covering VRP often has the right
      // origin but AS 0 never matches.
      const uint32_t origin = static_cast<uint32_t>(1 + rng() % 4);
      lrtr_ip_addr a;
      ASSERT_EQ(lrtr_ip_str_to_addr(route.Addr().String().c_str(), &a), 0);
      pfxv_state got;
      ASSERT_EQ(pfx_table_validate(&lib, origin, &a, static_cast<uint8_t>(bits), &got),
                PFX_SUCCESS);
      const State want = got == BGP_PFXV_STATE_VALID     ? State::kValid
                         : got == BGP_PFXV_STATE_INVALID ? State::kInvalid
                                                         : State::kNotFound;
      ASSERT_EQ(set->Validate(route, origin), want) << route.String() << " AS" << origin;

      pfx_record* reasons = nullptr;
      unsigned int n = 0;
      // Asks with origin 0 on purpose. The library's search ends at a matching record, and AS 0
      // matches none, so it goes through every covering record and reports them all. This call
      // also overwrites got, which is why want was worked out before it.
      ASSERT_EQ(pfx_table_validate_r(&lib, &reasons, &n, 0, &a, static_cast<uint8_t>(bits), &got),
                PFX_SUCCESS);
      std::vector<VRP> lib_covering;
      for (unsigned int k = 0; k < n; k++) lib_covering.push_back(VRPSet::FromRecord(&reasons[k]));
      // The library allocates the array and leaves it to the caller. It stays null when nothing
      // covers the route, and free accepts that.
      std::free(reasons);
      const Explanation e = set->Explain(route, origin);
      std::vector<VRP> covering = e.matched;
      covering.insert(covering.end(), e.unmatched.begin(), e.unmatched.end());
      auto order = [](const VRP& x, const VRP& y) {
        return std::tie(x.Prefix, x.MaxLength, x.ASN) < std::tie(y.Prefix, y.MaxLength, y.ASN);
      };
      // The two sides list the VRPs in their own orders, so both are sorted by the full VRP before
      // they are compared.
      std::sort(covering.begin(), covering.end(), order);
      std::sort(lib_covering.begin(), lib_covering.end(), order);
      ASSERT_EQ(covering, lib_covering) << route.String();
      ASSERT_EQ(e.state, want) << route.String();
    }
    pfx_table_free(&lib);
  }
}

}  // namespace
}  // namespace vizo::rpki
