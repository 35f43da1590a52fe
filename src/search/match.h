// The per-request test of stored paths against a search's filters.
//
// Paths share their AS-path and community texts (interned: equal texts are
// one handle), and a full table holds a few hundred thousand distinct ones
// for millions of paths. So each filter is decided once per distinct text
// and remembered by the text's id for the rest of the request; a path
// then costs a few hash probes, whatever the pattern. The next hop is
// compared per path (it is not a text).
//
// Not thread-safe: one Matcher per request. Memory grows with the distinct
// texts the request meets (a byte and a pointer each).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "rib/table.h"
#include "search/request.h"

namespace vizo::search {

// Answers remembered by text id: an open-addressing map of 4-byte cells
// (the id and the answer in one word), so that the answers for a full
// table's hundred thousand distinct texts stay in the core's own cache.
class TextVerdicts {
 public:
  // The remembered answer for the text of `id`, or -1.
  int Find(uint32_t id) const {
    if (id == 0) return empty_;
    if (cells_.empty()) return -1;
    const size_t mask = cells_.size() - 1;
    for (size_t i = slotOf(id);; i = (i + 1) & mask) {
      const uint32_t c = cells_[i];
      if (c == 0) return -1;
      if (c >> 1 == id) return static_cast<int>(c & 1);
    }
  }
  void Put(uint32_t id, bool v);

 private:
  // The top bits of the product (Fibonacci hashing): ids are record
  // offsets, whose low bits carry little.
  size_t slotOf(uint32_t id) const {
    return static_cast<size_t>((uint64_t{id} * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void grow();
  std::vector<uint32_t> cells_;  // id << 1 | answer; 0 is free (id 0 is held apart)
  size_t n_ = 0;
  int shift_ = 64;  // 64 - log2(cells)
  int empty_ = -1;  // the answer for the empty text
};

// The origin AS of each AS-path text met, by text id (OriginAS, none kept
// as 0, which validates the same): a whole-table walk meets the same paths
// again and again, and reading a text's bytes again costs a cache miss.
// Open addressing over 8-byte cells, grown at half full.
class TextOrigins {
 public:
  // The remembered origin of the text of `id`, or nullopt when not met.
  std::optional<uint32_t> Find(uint32_t id) const {
    if (cells_.empty()) return std::nullopt;
    const size_t mask = cells_.size() - 1;
    for (size_t i = slotOf(id);; i = (i + 1) & mask) {
      const Cell& c = cells_[i];
      if (c.id == kFree) return std::nullopt;
      if (c.id == id) return c.origin;
    }
  }
  void Put(uint32_t id, uint32_t origin);

 private:
  static constexpr uint32_t kFree = ~0u;  // ids stay below 2^31
  struct Cell {
    uint32_t id = kFree;
    uint32_t origin = 0;
  };
  size_t slotOf(uint32_t id) const {
    return static_cast<size_t>((uint64_t{id} * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void grow();
  std::vector<Cell> cells_;
  size_t n_ = 0;
  int shift_ = 64;
};

class Matcher {
 public:
  explicit Matcher(const Filter& f) : f_(f) {}
  // Whether the texts of a path pass every text filter. (The next hop and
  // the prefix are the caller's.)
  bool Texts(const rib::ScanEntry::Fields& p);
  bool NeedsNextHop() const { return f_.nexthop.has_value(); }
  // Texts tested since the last call: the work a caller holding a table's
  // lock has done (an AS-path pattern can cost microseconds per text).
  size_t TakeFresh() { return std::exchange(fresh_, 0); }
  size_t Fresh() const { return fresh_; }
  bool NextHop(const IPAddr& a) const { return *f_.nexthop == a; }

 private:
  bool asPath(rib::IStr s, uint32_t id);
  bool communities(rib::IStr s, uint32_t id);
  bool large(rib::IStr s, uint32_t id);

  const Filter& f_;
  TextVerdicts as_path_, communities_, large_;
  size_t fresh_ = 0;
};

// The origin AS of an AS-path text: the last AS, or every member of a final
// AS set, written "(a b)" or "{a,b}". Empty for an empty path.
std::vector<uint32_t> OriginsOf(std::string_view as_path);
// Whether the communities text holds every value of `want` (ascending).
bool HasCommunities(std::string_view text, const std::vector<uint32_t>& want);
bool HasLargeCommunities(std::string_view text, const std::vector<std::array<uint32_t, 3>>& want);

}  // namespace vizo::search
