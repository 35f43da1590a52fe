/*
 * Turns the numbers of an attribute set into decimal text by way of a shared word buffer. Flatten
 * appends the numbers and returns offsets and lengths, which AppendText turns into a word range
 * for one of the put functions. The two comparisons work on the words alone, so equal sets can be
 * found before anything is rendered. The offsets mean something only together with the buffer that
 * Flatten filled.
 */
#include "ingest/bmp/write/attr_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vizo::bmp {

namespace {

// The renderers write into room their caller has made: at most kMaxDigits
// digits and one separator or bracket per number, and two brackets per
// segment (whose two header words make room for them).
constexpr size_t kMaxDigits = 10;
// The tightest case is a large community: 30 digits, two commas, two brackets and a leading space
// make 35 bytes, against 36 for its three words.
constexpr size_t kRoomPerWord = kMaxDigits + 2;

// Ten bytes hold the largest value, 4294967295, so the conversion cannot fail and its error code
// needs no check. No terminator is written.
inline char* putUint(char* p, uint32_t v) {
  return std::to_chars(p, p + kMaxDigits, v).ptr;
}

char* putASPath(char* p, const uint32_t* w, const uint32_t* end) {
  bool first = true;
  while (end - w >= 2) {  // a distance: an empty path may be two null pointers
    const uint32_t type = w[0], n = w[1];
    const uint32_t* asns = w + 2;
    // Advanced before the type test, so that a skipped segment is stepped over too. Words
    // 2,2,10,20,1,2,30,40 give "10 20 (30 40)".
    w = asns + n;
    if (type != 1 && type != 2) continue;  // confederation segments are not shown
    if (!first) *p++ = ' ';                // an empty segment still counts as one
    first = false;
    if (type == 1) *p++ = '(';
    for (uint32_t i = 0; i < n; ++i) {
      if (i) *p++ = ' ';
      p = putUint(p, asns[i]);
    }
    if (type == 1) *p++ = ')';
  }
  return p;
}

char* putCommunities(char* p, const uint32_t* w, const uint32_t* end) {
  for (const uint32_t* q = w; q < end; ++q) {
    if (q != w) *p++ = ' ';
    p = putUint(p, *q);
  }
  return p;
}

char* putLarge(char* p, const uint32_t* w, const uint32_t* end) {
  for (const uint32_t* q = w; end - q >= 3; q += 3) {
    if (q != w) *p++ = ' ';
    *p++ = '(';
    p = putUint(p, q[0]);
    *p++ = ',';
    p = putUint(p, q[1]);
    *p++ = ',';
    p = putUint(p, q[2]);
    *p++ = ')';
  }
  return p;
}

}  // namespace

FlatTexts Flatten(const WireAttrs& a, std::vector<uint32_t>& words) {
  FlatTexts f;
  // An index, not a pointer: later appends may reallocate the buffer.
  f.at = static_cast<uint32_t>(words.size());
  if (a.as_path) {
    f.present |= 1 << kTextASPath;
    for (const auto& s : *a.as_path) {
      words.push_back(s.type);
      words.push_back(static_cast<uint32_t>(s.asns.size()));
      words.insert(words.end(), s.asns.begin(), s.asns.end());
    }
  }
  f.len[kTextASPath] = static_cast<uint32_t>(words.size()) - f.at;
  if (a.communities) {
    f.present |= 1 << kTextCommunities;
    words.insert(words.end(), a.communities->begin(), a.communities->end());
    f.len[kTextCommunities] = static_cast<uint32_t>(a.communities->size());
  }
  if (a.large_communities) {
    f.present |= 1 << kTextLarge;
    for (const auto& lc : *a.large_communities) words.insert(words.end(), lc.begin(), lc.end());
    // Counted in words, not communities: two large communities give 6.
    f.len[kTextLarge] = static_cast<uint32_t>(a.large_communities->size() * 3);
  }
  return f;
}

bool SameTexts(const std::vector<uint32_t>& words, const FlatTexts& x, const FlatTexts& y) {
  if (x.present != y.present) return false;
  for (int k = 0; k < kTextKinds; ++k) {
    if (x.len[k] != y.len[k]) return false;
  }
  // With all three lengths equal the inner boundaries coincide, so one comparison covers
  // everything. Paths that differ only in a confederation segment count as different, though they
  // render alike.
  const uint32_t n = x.End() - x.at;
  return n == 0 || std::memcmp(words.data() + x.at, words.data() + y.at, n * sizeof(uint32_t)) == 0;
}

bool SameText(const std::vector<uint32_t>& words, const FlatTexts& x, const FlatTexts& y, int k) {
  if (x.Has(k) != y.Has(k) || x.len[k] != y.len[k]) return false;
  // Begin adds up each set's own earlier lengths, so the texts may lie at different distances from
  // their set's start.
  return x.len[k] == 0 || std::memcmp(words.data() + x.Begin(k), words.data() + y.Begin(k),
                                      x.len[k] * sizeof(uint32_t)) == 0;
}

void AppendText(std::string& out, const std::vector<uint32_t>& words, const FlatTexts& f, int k) {
  if (!f.Has(k)) return;
  const uint32_t* b = words.data() + f.Begin(k);
  const uint32_t* e = b + f.len[k];
  auto render = [&](char* start) {
    switch (k) {
      case kTextASPath:
        return putASPath(start, b, e);
      case kTextCommunities:
        return putCommunities(start, b, e);
      default:
        return putLarge(start, b, e);
    }
  };
  // Room for the longest rendering, then the bytes written: no capacity
  // check per character. A usual text fits the stack buffer.
  const size_t room = f.len[k] * kRoomPerWord;
  // Enough for 85 words (1020 bytes); 86 need 1032 and are written straight into the string.
  char local[1024];
  if (room <= sizeof local) {
    out.append(local, static_cast<size_t>(render(local) - local));
    return;
  }
  const size_t at = out.size();
  out.resize(at + room);
  // Taken after the resize, which may move the string's storage.
  char* const start = out.data() + at;
  // The rendering runs while the argument is evaluated, before the string shrinks to the bytes
  // written.
  out.resize(at + static_cast<size_t>(render(start) - start));
}

namespace {

// The buffer starts empty and the callers set one attribute, so the words of text k begin at 0.
std::string renderOne(const WireAttrs& a, int k) {
  std::vector<uint32_t> words;
  const FlatTexts f = Flatten(a, words);
  std::string out;
  AppendText(out, words, f, k);
  return out;
}

}  // namespace

std::string RenderASPath(const std::vector<WireASSegment>& segs) {
  WireAttrs a;
  a.as_path = segs;
  return renderOne(a, kTextASPath);
}

std::string RenderCommunities(const std::vector<uint32_t>& comms) {
  WireAttrs a;
  a.communities = comms;
  return renderOne(a, kTextCommunities);
}

std::string RenderLargeCommunities(const std::vector<std::array<uint32_t, 3>>& lcs) {
  WireAttrs a;
  a.large_communities = lcs;
  return renderOne(a, kTextLarge);
}

}  // namespace vizo::bmp
