// The three attribute texts of a stored path (AS path, communities, large
// communities) in two steps: the decoded numbers are first copied flat into a
// word buffer, and the texts are rendered from there.
//
// The split lets the texts be made away from the decoder: a connection's
// write queue copies an UPDATE's numbers once (a few dozen words) and its
// writer thread renders and interns the texts of a whole batch of UPDATEs
// together, so the interning lookups of many UPDATEs overlap their cache
// misses. This is the only rendering of these texts.
//
// Renderings:
//   AS path: segments joined by one space; AS_SEQUENCE as its ASNs, AS_SET as
//            "(a b)", confederation segments render as nothing.
//   communities: each whole 32-bit value in decimal ("65000:100" → 4259840100).
//   large communities: "(global,local1,local2)" joined by one space.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ingest/bmp/wire/records.h"

namespace vizo::bmp {

enum TextKind : uint8_t { kTextASPath = 0, kTextCommunities = 1, kTextLarge = 2 };
inline constexpr int kTextKinds = 3;

// Where one attribute set's numbers sit in a word buffer: from `at`, the AS
// path's words (per segment its type, its count, its numbers), then one word
// per community, then three per large community. An absent attribute has no
// text, unlike a present empty one (which renders as "").
struct FlatTexts {
  uint32_t at = 0;
  uint32_t len[kTextKinds] = {};
  uint8_t present = 0;  // bit k: text kind k is present
  bool Has(int k) const { return (present >> k) & 1; }
  uint32_t Begin(int k) const {
    uint32_t b = at;
    for (int i = 0; i < k; ++i) b += len[i];
    return b;
  }
  uint32_t End() const { return at + len[0] + len[1] + len[2]; }
};

// Appends the numbers of a's three texts to `words`.
FlatTexts Flatten(const WireAttrs& a, std::vector<uint32_t>& words);
// The two sets render the same texts.
bool SameTexts(const std::vector<uint32_t>& words, const FlatTexts& x, const FlatTexts& y);
// The same for text kind `k` alone.
bool SameText(const std::vector<uint32_t>& words, const FlatTexts& x, const FlatTexts& y, int k);
// Appends text `k` of `f` to `out` (nothing when absent).
void AppendText(std::string& out, const std::vector<uint32_t>& words, const FlatTexts& f, int k);

// One text on its own, through the same two steps (tests, tools).
std::string RenderASPath(const std::vector<WireASSegment>& segs);
std::string RenderCommunities(const std::vector<uint32_t>& comms);
std::string RenderLargeCommunities(const std::vector<std::array<uint32_t, 3>>& lcs);

}  // namespace vizo::bmp
