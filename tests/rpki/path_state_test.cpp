#include "rpki/path_state.h"

#include <gtest/gtest.h>

#include <string>

namespace vizo::rpki {
namespace {

TEST(OriginAS, OfTheTextsTheStoreHolds) {
  const struct {
    std::string as_path;
    std::optional<uint32_t> want;
  } cases[] = {
      {"64500 65001", 65001},
      {"65001", 65001},
      {"64500 65001 ", 65001},
      {"4294967295", 4294967295u},
      {"64500 4294967296", std::nullopt},  // does not fit 32 bits
      {"", std::nullopt},                  // the router's own route
      {"   ", std::nullopt},
      {"64500 (65010 65011)", std::nullopt},  // an AS_SET as BMP renders it
      {"64500 {65010,65011}", std::nullopt},  // and as the switches print it
      {"(65010 65011) 65001", 65001},         // a set before the end is no matter
      {"64500 {65010,65011", std::nullopt},   // a set left open
      {"64500 (65010", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginAS(c.as_path), c.want) << '"' << c.as_path << '"';
}

TEST(PathValidator, JudgesEachPathByItsOwnOrigin) {
  const VRP vrps[] = {
      {IPPrefix::MustParse("10.0.0.0/8"), 16, 65001},
      {IPPrefix::MustParse("2001:db8::/32"), 48, 65002},
  };
  // One validator through the table, in order: consecutive paths of one
  // prefix with different origins must not share an answer.
  PathValidator v(VRPSet::Build(vrps));
  const struct {
    std::string prefix, as_path;
    State want;
  } cases[] = {
      {"10.1.0.0/16", "64500 65001", State::kValid},
      {"10.1.0.0/16", "64500 65009", State::kInvalid},
      {"10.1.0.0/16", "64500 65001", State::kValid},
      {"10.1.0.0/16", "64500 (65001 65002)", State::kInvalid},
      {"10.1.0.0/16", "", State::kInvalid},
      {"10.1.2.0/24", "64500 65001", State::kInvalid},  // beyond the max length
      {"10.1.2.0/24", "64500 65001", State::kInvalid},
      {"192.0.2.0/24", "64500 65001", State::kNotFound},
      {"192.0.2.0/24", "", State::kNotFound},
      {"10.1.2.3/16", "65001", State::kValid},  // host bits as a client may write them
      {"2001:db8:1::/48", "65002", State::kValid},
      {"2001:db8:1::/49", "65002", State::kInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v.Of(IPPrefix::MustParse(c.prefix), c.as_path), c.want)
        << c.prefix << " " << c.as_path;
  }
}

}  // namespace
}  // namespace vizo::rpki
