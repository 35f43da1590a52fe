// The per-request test of stored paths against a search's filters.
//
// Paths share their AS-path and community texts (interned: equal texts are
// one handle), and a full table holds a few hundred thousand distinct ones
// for millions of paths. So each filter is decided once per distinct text
// and remembered by the text's handle for the rest of the request; a path
// then costs a few hash probes, whatever the pattern. The next hop is
// compared per path (it is not a text).
//
// Not thread-safe: one Matcher per request. Memory grows with the distinct
// texts the request meets (a byte and a pointer each).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "rib/table.h"
#include "search/request.h"

namespace vizo::search {

// Answers remembered by text handle:
// an open-addressing map from handle to one bit.
class TextVerdicts {
 public:
  // The remembered answer for `key`, or -1.
  int Find(const void* key) const;
  void Put(const void* key, bool v);

 private:
  void grow();
  struct Cell {
    const void* key = nullptr;
    uint8_t used = 0;
    uint8_t v = 0;
  };
  std::vector<Cell> cells_;
  size_t n_ = 0;
};

class Matcher {
 public:
  explicit Matcher(const Filter& f) : f_(f) {}
  // Whether the texts of a path pass every text filter. (The next hop and
  // the prefix are the caller's.)
  bool Texts(const rib::ScanEntry::Fields& p);
  bool NeedsNextHop() const { return f_.nexthop.has_value(); }
  bool NextHop(const IPAddr& a) const { return *f_.nexthop == a; }

 private:
  bool asPath(rib::IStr s);
  bool communities(rib::IStr s);
  bool large(rib::IStr s);

  const Filter& f_;
  TextVerdicts as_path_, communities_, large_;
};

// The origin AS of an AS-path text: the last AS, or every member of a final
// AS set, written "(a b)" or "{a,b}". Empty for an empty path.
std::vector<uint32_t> OriginsOf(std::string_view as_path);
// Whether the communities text holds every value of `want` (ascending).
bool HasCommunities(std::string_view text, const std::vector<uint32_t>& want);
bool HasLargeCommunities(std::string_view text, const std::vector<std::array<uint32_t, 3>>& want);

}  // namespace vizo::search
