#include "api/internal/record_writer.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <memory>

#include "base/json_string.h"

namespace vizo::api {

Piece Piece::of(std::string_view s) {
  Piece p;
  p.len = static_cast<uint8_t>(std::min(s.size(), kSize));
  std::memcpy(p.bytes, s.data(), p.len);
  return p;
}

void RecordWriter::putLong(const char* p, size_t n) {
  if (n > kBuf / 2) {
    flush();
    out_.append(p, n);
    return;
  }
  room(n);
  std::memcpy(p_, p, n);
  p_ += n;
}

void RecordWriter::spaces(size_t n) {
  static constexpr char kSpaces[kShort + 1] =
      "                                                                ";
  for (; n > kShort; n -= kShort) put(kSpaces, kShort);
  put(kSpaces, n);
}

namespace {

constexpr size_t kListDepths = 32;

struct ListLayout {
  Piece first[kListDepths], next[kListDepths], end[kListDepths];
  ListLayout() {
    for (size_t d = 0; d < kListDepths; d++) {
      first[d] = Piece::of("[\n" + std::string(d + 1, ' '));
      next[d] = Piece::of(",\n" + std::string(d + 1, ' '));
      end[d] = Piece::of("\n" + std::string(d, ' ') + "]");
    }
  }
};
const ListLayout& lists() {
  static const ListLayout layout;
  return layout;
}

}  // namespace

void RecordWriter::listItem(size_t depth, bool first) {
  if (depth < kListDepths) return piece(first ? lists().first[depth] : lists().next[depth]);
  put(first ? "[\n" : ",\n");
  spaces(depth + 1);
}

void RecordWriter::listEnd(size_t depth) {
  if (depth < kListDepths) return piece(lists().end[depth]);
  put("\n");
  spaces(depth);
  put("]");
}

void RecordWriter::quotedLong(const char* p, size_t n) {
  put("\"");
  putLong(p, n);
  put("\"");
}

void RecordWriter::escaped(std::string_view s) {
  flush();
  AppendJSONString(out_, s);
}

void RecordWriter::text(std::string_view s) {
  if (PlainJSONRun(s) == s.size()) return quoted(s.data(), s.size());
  escaped(s);
}

// Interned texts live as long as the process, so a text's address names it
// for good: the verdict of the escape scan is kept under it, per thread, in
// a table big enough for the distinct texts of a page. A slot holds the
// address with its lowest bit set for a text with nothing to escape (stored
// texts are 8-aligned).
bool RecordWriter::plainInterned(rib::IStr s) {
  static constexpr int kSlotBits = 12;
  thread_local std::unique_ptr<uintptr_t[]> verdicts(new uintptr_t[1 << kSlotBits]());
  const auto key = reinterpret_cast<uintptr_t>(s.raw());
  uintptr_t& slot = verdicts[(key * 0x9E3779B97F4A7C15u) >> (64 - kSlotBits)];
  if ((slot & ~uintptr_t{1}) != key) {
    const std::string_view v = s.view();
    slot = key | (PlainJSONRun(v) == v.size() ? 1 : 0);
  }
  return slot & 1;
}

void RecordWriter::uint(uint64_t v) {
  room(20);
  if (v < 10) {  // a MED or path id of 0 on most paths
    *p_++ = static_cast<char>('0' + v);
    return;
  }
  p_ = std::to_chars(p_, p_ + 20, v).ptr;
}

// The paths of a table share a few peers and a few hundred next hops. IPv4
// is written directly; IPv6 texts (a dozen loops over groups each) are
// kept per thread under a hash of the address.
void RecordWriter::addr(const IPAddr& a) {
  if (a.HasZone()) {  // zones are interface names: escape like any text
    flush();
    AppendJSONString(out_, a.String());
    return;
  }
  room(IPAddr::kMaxTextSize + 2);
  if (!a.Is6()) {
    *p_++ = '"';
    p_ += a.WriteText(p_);
    *p_++ = '"';
    return;
  }
  struct Cached {
    IPAddr addr;
    uint8_t len = 0;
    char text[IPAddr::kMaxTextSize];
  };
  thread_local std::unique_ptr<Cached[]> cache(new Cached[256]);
  uint64_t hi, lo;
  std::memcpy(&hi, a.As16().data(), 8);
  std::memcpy(&lo, a.As16().data() + 8, 8);
  Cached& c = cache[((hi * 0x9E3779B97F4A7C15u) ^ (lo * 0xC2B2AE3D27D4EB4Fu)) >> 56];
  if (c.len == 0 || c.addr != a) {
    c.addr = a;
    c.len = static_cast<uint8_t>(a.WriteText(c.text));
  }
  *p_++ = '"';
  std::memcpy(p_, c.text, IPAddr::kMaxTextSize);
  p_ += c.len;
  *p_++ = '"';
}

void RecordWriter::prefix(const IPPrefix& p) {
  if (!p.IsValid()) return put("\"invalid Prefix\"");
  room(IPAddr::kMaxTextSize + 6);
  *p_++ = '"';
  p_ += p.Addr().WriteText(p_);
  *p_++ = '/';
  p_ = std::to_chars(p_, p_ + 3, p.Bits()).ptr;
  *p_++ = '"';
}

namespace {

// The three-digit groups of a fraction of a second.
constexpr std::array<std::array<char, 4>, 1000> kThreeDigits = [] {
  std::array<std::array<char, 4>, 1000> t{};
  for (int v = 0; v < 1000; v++) {
    t[v] = {static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
            static_cast<char>('0' + v % 10), 0};
  }
  return t;
}();

}  // namespace

// A table's paths were received over minutes to hours, in no order that the
// last second or two would catch: the texts of recent whole seconds are kept
// per thread (with the zone they were made in), and only the fraction is
// written per path.
void RecordWriter::time(Timestamp t) {
  const int64_t ns = t.UnixNanos();
  auto general = [&] {
    std::string text;
    AppendRFC3339(text, t);
    quoted(text.data(), text.size());
  };
  if (t.IsZero() || ns < 0) return general();
  struct Second {
    int64_t sec = -1;
    const char* std_name = nullptr;
    const char* dst_name = nullptr;
    long standard = 0;
    uint8_t zone_len = 0;
    char text[27];  // "YYYY-MM-DDTHH:MM:SS" and the zone
  };
  static constexpr size_t kDate = 19;
  thread_local std::unique_ptr<Second[]> cache(new Second[4096]);
  const int64_t sec = ns / 1'000'000'000;
  const auto nanos = static_cast<uint32_t>(ns % 1'000'000'000);
  Second& s = cache[static_cast<size_t>(sec) % 4096];
  if (s.sec != sec || s.std_name != tzname[0] || s.dst_name != tzname[1] ||
      s.standard != timezone) {
    std::string whole;
    AppendRFC3339(whole, Timestamp::FromUnixNanos(sec * 1'000'000'000));
    // The fraction goes after the seconds of a four-digit year's text.
    if (whole.size() <= kDate || whole.size() > sizeof s.text || whole[4] != '-' ||
        whole[16] != ':') {
      return general();
    }
    s.sec = sec;
    s.std_name = tzname[0];
    s.dst_name = tzname[1];
    s.standard = timezone;
    s.zone_len = static_cast<uint8_t>(whole.size() - kDate);
    std::memcpy(s.text, whole.data(), whole.size());
  }
  room(2 + sizeof s.text + 12);
  char* p = p_;
  *p++ = '"';
  std::memcpy(p, s.text, kDate);
  p += kDate;
  if (nanos != 0) {
    p[0] = '.';
    std::memcpy(p + 1, kThreeDigits[nanos / 1'000'000].data(), 4);
    std::memcpy(p + 4, kThreeDigits[nanos / 1000 % 1000].data(), 4);
    std::memcpy(p + 7, kThreeDigits[nanos % 1000].data(), 4);
    size_t len = 10;
    while (p[len - 1] == '0') len--;
    p += len;
  }
  std::memcpy(p, s.text + kDate, s.zone_len);
  p += s.zone_len;
  *p++ = '"';
  p_ = p;
}

}  // namespace vizo::api
