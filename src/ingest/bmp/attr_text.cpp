/*
 * Turns an attribute set's AS path, communities and large communities into a run of 32-bit
 * numbers, and such runs into text. Flatten appends the run to a caller's vector and returns its
 * offset, lengths and presence bits. SameTexts and SameText compare two runs as numbers, so
 * equality needs no rendering, and AppendText renders one kind. They must be given the vector
 * Flatten filled, as a FlatTexts holds positions, not the numbers.
 */
#include "ingest/bmp/attr_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vizo::bmp {

namespace {

// Ten characters hold the largest value, 4294967295, so to_chars cannot run out of room and its
// error code needs no check.
void appendUint(std::string& out, uint32_t v) {
  char buf[10];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Reads segments laid out as type, count, numbers: 2, 2, 65001, 65002, 1, 2, 7, 8 gives "65001
// 65002 (7 8)".
void appendASPath(std::string& out, const uint32_t* w, const uint32_t* end) {
  bool first = true;
  while (w + 2 <= end) {
    const uint32_t type = w[0], n = w[1];
    const uint32_t* asns = w + 2;
    // Moved on before the type test, so that a skipped segment's numbers are not read as the next
    // header.
    w = asns + n;
    if (type != 1 && type != 2) continue;  // confederation segments are not shown
    if (!first) out.push_back(' ');        // an empty segment still counts as one
    first = false;
    if (type == 1) out.push_back('(');
    for (uint32_t i = 0; i < n; ++i) {
      if (i) out.push_back(' ');
      appendUint(out, asns[i]);
    }
    if (type == 1) out.push_back(')');
  }
}

void appendCommunities(std::string& out, const uint32_t* w, const uint32_t* end) {
  for (const uint32_t* p = w; p < end; ++p) {
    if (p != w) out.push_back(' ');
    appendUint(out, *p);
  }
}

void appendLarge(std::string& out, const uint32_t* w, const uint32_t* end) {
  for (const uint32_t* p = w; p + 3 <= end; p += 3) {
    if (p != w) out.push_back(' ');
    out.push_back('(');
    appendUint(out, p[0]);
    out.push_back(',');
    appendUint(out, p[1]);
    out.push_back(',');
    appendUint(out, p[2]);
    out.push_back(')');
  }
}

}  // namespace

FlatTexts Flatten(const WireAttrs& a, std::vector<uint32_t>& words) {
  FlatTexts f;
  f.at = static_cast<uint32_t>(words.size());
  if (a.as_path) {
    f.present |= 1 << kTextASPath;
    for (const auto& s : *a.as_path) {
      words.push_back(s.type);
      words.push_back(static_cast<uint32_t>(s.asns.size()));
      words.insert(words.end(), s.asns.begin(), s.asns.end());
    }
  }
  // Measured from the vector's growth, as each segment adds two header words to its numbers.
  f.len[kTextASPath] = static_cast<uint32_t>(words.size()) - f.at;
  if (a.communities) {
    f.present |= 1 << kTextCommunities;
    words.insert(words.end(), a.communities->begin(), a.communities->end());
    f.len[kTextCommunities] = static_cast<uint32_t>(a.communities->size());
  }
  if (a.large_communities) {
    f.present |= 1 << kTextLarge;
    for (const auto& lc : *a.large_communities) words.insert(words.end(), lc.begin(), lc.end());
    f.len[kTextLarge] = static_cast<uint32_t>(a.large_communities->size() * 3);
  }
  return f;
}

bool SameTexts(const std::vector<uint32_t>& words, const FlatTexts& x, const FlatTexts& y) {
  // Absent and present but empty both add no words; only these bits tell them apart.
  if (x.present != y.present) return false;
  for (int k = 0; k < kTextKinds; ++k) {
    if (x.len[k] != y.len[k]) return false;
  }
  // With equal lengths per kind both runs divide alike, so one comparison covers all three.
  const uint32_t n = x.End() - x.at;
  return n == 0 || std::memcmp(words.data() + x.at, words.data() + y.at, n * sizeof(uint32_t)) == 0;
}

bool SameText(const std::vector<uint32_t>& words, const FlatTexts& x, const FlatTexts& y, int k) {
  if (x.Has(k) != y.Has(k) || x.len[k] != y.len[k]) return false;
  return x.len[k] == 0 || std::memcmp(words.data() + x.Begin(k), words.data() + y.Begin(k),
                                      x.len[k] * sizeof(uint32_t)) == 0;
}

void AppendText(std::string& out, const std::vector<uint32_t>& words, const FlatTexts& f, int k) {
  if (!f.Has(k)) return;
  const uint32_t* b = words.data() + f.Begin(k);
  const uint32_t* e = b + f.len[k];
  switch (k) {
    case kTextASPath:
      appendASPath(out, b, e);
      break;
    case kTextCommunities:
      appendCommunities(out, b, e);
      break;
    default:
      appendLarge(out, b, e);
      break;
  }
}

}  // namespace vizo::bmp
