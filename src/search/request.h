// The parameters of the search and diff questions, parsed and checked.
//
// Every parameter is untrusted. Parsing copies nothing it does not keep,
// compiles the AS-path pattern once (at most 256 bytes, with a bounded RE2
// program), and answers the first failed check as a Refusal: a status (400
// or 404) and the message the client sees. Repeated parameters cost one
// parse each; repeated communities are kept once. The vantages named are
// checked against the store by the engines, not here.
//
// Thread safety: the parsed requests are immutable values; a compiled
// pattern may be matched from any thread.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "rib/types.h"
#include "rpki/vrp_set.h"
#include "tl/expected.hpp"

namespace vizo::search {

// A decoded URL query: every pair, in order, repeats kept.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Why a question is not answered: 400 or 404 and the message.
struct Refusal {
  int status = 400;
  std::string message;
};
template <class T>
using Outcome = tl::expected<T, Refusal>;

enum class Match : uint8_t { kLonger, kExact, kShorter };

// The filters of a search; a path must pass every one given.
struct Filter {
  std::optional<uint32_t> origin;
  std::shared_ptr<const re2::RE2> aspath;                  // null when not given
  std::vector<uint32_t> communities;                       // ascending, distinct
  std::vector<std::array<uint32_t, 3>> large_communities;  // ascending, distinct
  std::optional<IPAddr> nexthop;
  std::optional<IPPrefix> prefix;  // as written
  Match match = Match::kLonger;
  // The route origin validation state; decided against the VRP set the
  // caller hands Search, so the parse does not know whether one exists.
  std::optional<vizo::rpki::State> rpki;
};

struct SearchRequest {
  Filter filter;
  std::vector<std::string> vantages;  // as given, distinct; empty: every vantage
  std::vector<rib::RibKind> ribs;     // in byte order of their names
  std::vector<int> afis;              // ascending
  int limit = 100;
  std::string cursor;  // "" for the first page
  // Identifies the question (everything but limit and cursor), so that a
  // cursor of another question is refused.
  uint64_t fingerprint = 0;
};

enum class DiffMode : uint8_t { kBest, kPaths };

struct DiffRequest {
  std::string a, b;
  rib::RibKind rib_a = rib::RibKind::kLocRib, rib_b = rib::RibKind::kLocRib;
  int afi = 4;
  std::optional<IPPrefix> prefix;
  DiffMode mode = DiffMode::kBest;
  int limit = 100;
  std::string cursor;
  bool count = false;
  uint64_t fingerprint = 0;
};

inline constexpr size_t kMaxPatternBytes = 256;

Outcome<SearchRequest> ParseSearch(const Pairs& query);
Outcome<DiffRequest> ParseDiff(const Pairs& query);

// The texts each filter accepts, for the parsers and their tests.
std::optional<uint32_t> ParseCommunity(std::string_view s);
std::optional<std::array<uint32_t, 3>> ParseLargeCommunity(std::string_view s);
std::optional<uint32_t> ParseASN(std::string_view s);

}  // namespace vizo::search
