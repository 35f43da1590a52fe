/*
 * Decides whether a path's texts pass a filter, parsing each distinct text as rarely as possible.
 * Matcher looks up a text's ID in a verdict table for its column and evaluates the text only when
 * the ID is not there yet, then stores the answer. The verdicts depend on the filter, so a table
 * serves one filter only, and an ID must keep meaning the same text while the table lives. Both
 * hash tables use linear probing over a power-of-two number of cells.
 */
#include "search/match.h"

#include <algorithm>
#include <bit>
#include <charconv>

namespace vizo::search {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Every run of digits in s, as numbers; false when one does not fit 32 bits.
bool numbersIn(std::string_view s, std::vector<uint32_t>* out) {
  size_t i = 0;
  while (i < s.size()) {
    if (!isDigit(s[i])) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < s.size() && isDigit(s[j])) j++;
    uint32_t v = 0;
    auto r = std::from_chars(s.data() + i, s.data() + j, v);
    if (r.ec != std::errc()) return false;
    out->push_back(v);
    i = j;
  }
  return true;
}

}  // namespace

void TextVerdicts::Put(uint32_t id, bool v) {
  // ID 0 with a false verdict would pack to 0, the mark of a free cell, so it is kept outside the
  // table.
  if (id == 0) {
    empty_ = v;
    return;
  }
  // At most half the cells are filled, so a probe always meets a free one: 4096 cells take 2048
  // IDs, and the next Put doubles them.
  if (2 * (n_ + 1) > cells_.size()) grow();
  const size_t mask = cells_.size() - 1;
  for (size_t i = slotOf(id);; i = (i + 1) & mask) {
    uint32_t& c = cells_[i];
    if (c == 0 || c >> 1 == id) {
      n_ += c == 0;
      // ID and verdict share one cell, so IDs must fit 31 bits: ID 5 with true is stored as 11.
      c = id << 1 | (v ? 1u : 0u);
      return;
    }
  }
}

void TextVerdicts::grow() {
  std::vector<uint32_t> old = std::move(cells_);
  cells_.assign(old.empty() ? 4096 : old.size() * 2, 0);
  // The shift follows the size (4096 cells give 52) and must be set before the Put calls below
  // place old cells anew. Those calls recount `n_` and cannot grow again, as the old cells fill at
  // most a quarter of the new table.
  shift_ = 64 - std::countr_zero(cells_.size());
  n_ = 0;
  for (uint32_t c : old) {
    if (c != 0) Put(c >> 1, c & 1);
  }
}

void TextOrigins::Put(uint32_t id, uint32_t origin) {
  if (2 * (n_ + 1) > cells_.size()) grow();
  const size_t mask = cells_.size() - 1;
  for (size_t i = slotOf(id);; i = (i + 1) & mask) {
    Cell& c = cells_[i];
    // The free mark is a reserved ID here, so 0 is an ordinary key but kFree itself must not be
    // stored.
    if (c.id == kFree || c.id == id) {
      n_ += c.id == kFree;
      c = Cell{id, origin};
      return;
    }
  }
}

void TextOrigins::grow() {
  std::vector<Cell> old = std::move(cells_);
  cells_.assign(old.empty() ? 4096 : old.size() * 2, Cell{});
  shift_ = 64 - std::countr_zero(cells_.size());
  n_ = 0;
  for (const Cell& c : old) {
    if (c.id != kFree) Put(c.id, c.origin);
  }
}

// Reads the origin from the end of the path: "10 20" gives 20, and "10 {20 30}" gives both 20 and
// 30. A path with no number at its end, or one too large for 32 bits there, gives an empty list.
std::vector<uint32_t> OriginsOf(std::string_view p) {
  std::vector<uint32_t> out;
  while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
  if (p.empty()) return out;
  const char last = p.back();
  if (last == ')' || last == '}') {
    const size_t open = p.find_last_of(last == ')' ? '(' : '{');
    if (open == std::string_view::npos) return out;
    // numbersIn may have stored some members before it failed, so a partial set is dropped.
    if (!numbersIn(p.substr(open + 1, p.size() - open - 2), &out)) out.clear();
    return out;
  }
  size_t start = p.size();
  while (start > 0 && isDigit(p[start - 1])) start--;
  if (start == p.size()) return out;
  uint32_t v = 0;
  auto r = std::from_chars(p.data() + start, p.data() + p.size(), v);
  if (r.ec == std::errc()) out.push_back(v);
  return out;
}

bool HasCommunities(std::string_view text, const std::vector<uint32_t>& want) {
  std::vector<uint32_t> have;
  if (!numbersIn(text, &have) || have.size() < want.size()) return false;
  std::sort(have.begin(), have.end());
  // Both ranges must be ascending, and `want` is not sorted here, so the caller must do it.
  // Duplicates count: two equal values in `want` need two in the text.
  return std::includes(have.begin(), have.end(), want.begin(), want.end());
}

bool HasLargeCommunities(std::string_view text, const std::vector<std::array<uint32_t, 3>>& want) {
  std::vector<uint32_t> nums;
  // Numbers are grouped by position alone, so a count that is no multiple of three rejects the
  // whole text.
  if (!numbersIn(text, &nums) || nums.size() % 3 != 0 || nums.size() / 3 < want.size()) {
    return false;
  }
  std::vector<std::array<uint32_t, 3>> have;
  for (size_t i = 0; i < nums.size(); i += 3) have.push_back({nums[i], nums[i + 1], nums[i + 2]});
  std::sort(have.begin(), have.end());
  return std::includes(have.begin(), have.end(), want.begin(), want.end());
}

// One cached verdict covers the origin and the regular expression together. The expression runs
// only if the origin passed, and it may match anywhere in the text.
bool Matcher::asPath(rib::IStr s, uint32_t id) {
  if (!f_.origin && !f_.aspath) return true;
  const int known = as_path_.Find(id);
  if (known >= 0) return known != 0;
  bool ok = true;
  if (f_.origin) {
    const auto origins = OriginsOf(s);
    ok = std::find(origins.begin(), origins.end(), *f_.origin) != origins.end();
  }
  if (ok && f_.aspath) {
    const std::string_view v = s;
    ok = RE2::PartialMatch(re2::StringPiece(v.data(), v.size()), *f_.aspath);
  }
  as_path_.Put(id, ok);
  fresh_++;
  return ok;
}

bool Matcher::communities(rib::IStr s, uint32_t id) {
  if (f_.communities.empty()) return true;
  const int known = communities_.Find(id);
  if (known >= 0) return known != 0;
  const bool ok = HasCommunities(s, f_.communities);
  communities_.Put(id, ok);
  fresh_++;
  return ok;
}

bool Matcher::large(rib::IStr s, uint32_t id) {
  if (f_.large_communities.empty()) return true;
  const int known = large_.Find(id);
  if (known >= 0) return known != 0;
  const bool ok = HasLargeCommunities(s, f_.large_communities);
  large_.Put(id, ok);
  fresh_++;
  return ok;
}

bool Matcher::Texts(const rib::ScanEntry::Fields& p) {
  // Evaluation stops at the first failing column, so later texts may stay without a verdict.
  return asPath(p.ASPath, p.ASPathID) && communities(p.Communities, p.CommunitiesID) &&
         large(p.LargeCommunities, p.LargeCommunitiesID);
}

}  // namespace vizo::search
