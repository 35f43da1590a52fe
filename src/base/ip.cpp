/*
 * Parses, prints, orders, hashes and masks IP addresses and prefixes. An address is 16 bytes plus
 * a family (0, 4 or 6) and a zone index; IPv4 sits in the last four bytes, so masking can treat
 * both families as 128 bits by adding 96 for IPv4. IPAddr::Parse picks the IPv4 or IPv6 parser,
 * and printing runs from String through AppendTo to WriteText. Zone texts live in one process-wide
 * table, filled under a mutex and read without it, so copies carry just an index.
 */
#include "base/ip.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/text.h"
#include "base/thread_annotations.h"

namespace vizo {
namespace {

// The zone table: index 0 means "no zone". Texts are allocated once and never
// freed, so a reader needs no lock once it holds an index.
constexpr size_t kMaxZones = 65535;
// Slot i holds the text for index i and is written once, before that index is handed out.
std::atomic<const std::string*> g_zones[kMaxZones + 1];
Mutex g_zone_mu;
std::unordered_map<std::string, uint16_t>& ZoneIndex() VIZO_REQUIRES(g_zone_mu) {
  static auto* m = new std::unordered_map<std::string, uint16_t>();
  return *m;
}

// 0 when the table is full (the zone is then dropped; see InternZone callers).
uint16_t InternZone(std::string_view z) {
  MutexLock lock(g_zone_mu);
  auto& idx = ZoneIndex();
  if (auto it = idx.find(std::string(z)); it != idx.end()) return it->second;
  if (idx.size() >= kMaxZones) return 0;
  auto id = static_cast<uint16_t>(idx.size() + 1);
  // The release store pairs with the acquire load in Zone(), so a reader there sees a finished
  // string.
  g_zones[id].store(new std::string(z), std::memory_order_release);
  idx.emplace(std::string(z), id);
  return id;
}

Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string t = "ParseAddr(" + Quote(in) + "): ";
  t.append(msg);
  if (!at.empty()) t += " (at " + Quote(at) + ")";
  return Error::New(std::move(t));
}

// `s` is the IPv4 text; `in` the whole input that error texts name (they
// differ for an IPv4 address embedded in IPv6).
Result<IPAddr> ParseIPv4(std::string_view s, std::string_view in) {
  std::array<uint8_t, 4> fields{};
  int val = 0, pos = 0, dig_len = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a lone 0 fails, so "01" is refused while "0" passes.
      if (dig_len == 1 && val == 0)
        return Fail(AddrError(in, "IPv4 field has octet with leading zero"));
      val = val * 10 + (c - '0');
      dig_len++;
      if (val > 255) return Fail(AddrError(in, "IPv4 field has value >255"));
    } else if (c == '.') {
      // Refuses a dot at either end or right after another, so an octet is never empty.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return Fail(AddrError(in, "IPv4 field must have at least one digit", s.substr(i)));
      }
      if (pos == 3) return Fail(AddrError(in, "IPv4 address too long"));
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      dig_len = 0;
    } else {
      return Fail(AddrError(in, "unexpected character", s.substr(i)));
    }
  }
  if (pos < 3) return Fail(AddrError(in, "IPv4 address too short"));
  fields[3] = static_cast<uint8_t>(val);
  return IPAddr::From4(fields);
}

Result<IPAddr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The zone is cut off at the first '%' before any field is read, so it may hold any further
  // characters, '%' included.
  if (auto i = s.find('%'); i != std::string_view::npos) {
    zone = s.substr(i + 1);
    s = s.substr(0, i);
    if (zone.empty()) return Fail(AddrError(in, "zone must be a non-empty string"));
  }
  std::array<uint8_t, 16> ip{};
  // Byte offset in ip where "::" stood, or -1; i below is the next byte to fill.
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IPAddr::From16(ip).WithZone(zone);
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); off++) {
      char c = s[off];
      if (c >= '0' && c <= '9') {
        acc = (acc << 4) + static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        acc = (acc << 4) + static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        acc = (acc << 4) + static_cast<uint32_t>(c - 'A' + 10);
      } else {
        break;
      }
      if (off > 3) {
        return Fail(AddrError(in, "each colon-separated field must have at most 4 hex digits", s));
      }
      if (acc > 0xffff) return Fail(AddrError(in, "IPv6 field has value >=2^16", s));
    }
    if (off == 0) {
      return Fail(AddrError(in, "each colon-separated field must have at least one digit", s));
    }
    // The digits before the dot were read as hex, but s has not moved, so ParseIPv4 rereads them
    // as decimal and takes all that is left.
    if (off < s.size() && s[off] == '.') {
      // Without "::", six fields (12 bytes) must come before the dotted part.
      if (ellipsis < 0 && i != 12) {
        return Fail(AddrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return Fail(AddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      auto v4 = ParseIPv4(s, in);
      if (!v4) return Fail(v4.error());
      uint32_t x = v4->V4();
      ip[i] = static_cast<uint8_t>(x >> 24);
      ip[i + 1] = static_cast<uint8_t>(x >> 16);
      ip[i + 2] = static_cast<uint8_t>(x >> 8);
      ip[i + 3] = static_cast<uint8_t>(x);
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(AddrError(in, "unexpected character, want colon", s));
    if (s.size() == 1) return Fail(AddrError(in, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(AddrError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return Fail(AddrError(in, "trailing garbage after address", s));
  if (i < 16) {
    if (ellipsis < 0) return Fail(AddrError(in, "address string too short"));
    // Moves the fields after "::" to the end and zeroes the gap. "1::2" fills 4 bytes with
    // ellipsis 2, so n is 12: bytes 2-3 go to 14-15, and 2-13 become 0. Copying runs from the high
    // end because the ranges may overlap.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; j--) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; j--) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return Fail(AddrError(in, "the :: must expand to at least one field of zeros"));
  }
  return IPAddr::From16(ip).WithZone(zone);
}

void AppendDec(std::string& out, unsigned v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// The decimal text of every octet: answers print addresses by the thousand.
struct OctetText {
  char digits[3];
  uint8_t len;
};
constexpr std::array<OctetText, 256> kOctetTexts = [] {
  std::array<OctetText, 256> t{};
  for (unsigned v = 0; v < 256; v++) {
    OctetText& o = t[v];
    if (v >= 100) o.digits[o.len++] = static_cast<char>('0' + v / 100);
    // 105 becomes '1', '0', '5' with len 3; the middle digit needs % 10 as 105 / 10 is 10.
    if (v >= 10) o.digits[o.len++] = static_cast<char>('0' + v / 10 % 10);
    o.digits[o.len++] = static_cast<char>('0' + v % 10);
  }
  return t;
}();

// Writes the dotted quad at `out` (room for 4 * 4 + 3 bytes: each octet is
// copied as a whole 4-byte entry, its length byte overwritten after) and
// returns its length.
size_t WriteV4(char* out, const uint8_t* b) {
  static_assert(sizeof(OctetText) == 4);
  // Only len bytes count: for 7, n moves by 1 and the dot and next octet cover the spare bytes;
  // those after the last octet lie past the returned length.
  std::memcpy(out, &kOctetTexts[b[0]], 4);
  size_t n = kOctetTexts[b[0]].len;
  for (int k = 1; k < 4; k++) {
    out[n++] = '.';
    std::memcpy(out + n, &kOctetTexts[b[k]], 4);
    n += kOctetTexts[b[k]].len;
  }
  return n;
}

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IPAddr IPAddr::From4(uint32_t x) {
  return From4({static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16),
                static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)});
}

IPAddr IPAddr::FromBytes(const uint8_t* p, size_t n) {
  if (n == 4) return From4({p[0], p[1], p[2], p[3]});
  if (n == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), p, 16);
    return From16(b);
  }
  return {};
}

Result<IPAddr> IPAddr::Parse(std::string_view s) {
  for (char c : s) {
    if (c == '.') return ParseIPv4(s, s);
    if (c == ':') return ParseIPv6(s);
    if (c == '%') return Fail(AddrError(s, "missing IPv6 address"));
  }
  return Fail(AddrError(s, "unable to parse IP"));
}

// A text that does not parse gives a default IPAddr; nothing is thrown or logged here.
IPAddr IPAddr::MustParse(std::string_view s) {
  auto r = Parse(s);
  return r ? *r : IPAddr();
}

bool IPAddr::Is4In6() const {
  return family_ == 6 && std::memcmp(b_.data(), kV4Prefix.data(), 12) == 0;
}

bool IPAddr::IsUnspecified() const {
  if (family_ == 4) return V4() == 0;
  if (family_ == 6) return Hi() == 0 && Lo() == 0;
  return false;
}

// The bytes stay as they are, since V4() reads the same last four in both forms; only the family
// changes and the zone is dropped.
IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  IPAddr a = *this;
  a.family_ = 4;
  a.zone_ = 0;
  return a;
}

// Only IPv6 carries a zone, and an empty one clears it. A full zone table also leaves the address
// without one.
IPAddr IPAddr::WithZone(std::string_view zone) const {
  if (family_ != 6) return *this;
  IPAddr a = *this;
  a.zone_ = zone.empty() ? 0 : InternZone(zone);
  return a;
}

std::string_view IPAddr::Zone() const {
  if (zone_ == 0) return {};
  return *g_zones[zone_].load(std::memory_order_acquire);
}

uint32_t IPAddr::V4() const {
  return (uint32_t{b_[12]} << 24) | (uint32_t{b_[13]} << 16) | (uint32_t{b_[14]} << 8) | b_[15];
}

// Writes no zone and no terminating NUL; the caller uses the returned length, and AppendTo adds
// the zone.
size_t IPAddr::WriteText(char* out) const {
  if (family_ == 0) {
    std::memcpy(out, "invalid IP", 10);
    return 10;
  }
  if (family_ == 4) return WriteV4(out, b_.data() + 12);
  if (Is4In6()) {
    std::memcpy(out, "::ffff:", 7);
    return 7 + WriteV4(out + 7, b_.data() + 12);
  }
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>((b_[2 * i] << 8) | b_[2 * i + 1]);
  // RFC 5952 4.2: compress the longest run of two or more zero groups, the
  // first one on a tie.
  int best = -1, best_len = 1;
  // best_len starts at 1 and the test is strict, so a lone zero group stays and the first of equal
  // runs wins. 1:0:0:2:0:0:0:3 gives best 4 and best_len 3, printed as 1:0:0:2::3.
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out[n++] = ':';
      out[n++] = ':';
      i += best_len - 1;
      continue;
    }
    // The group right after "::" gets no colon of its own; without a run, best + best_len is 0,
    // which changes nothing.
    if (i != 0 && i != best + best_len) out[n++] = ':';
    uint16_t v = g[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xf;
      // Leading zeros are skipped, but the last digit is always written so that a zero group
      // prints as 0.
      if (d != 0 || started || shift == 0) {
        out[n++] = kHex[d];
        started = true;
      }
    }
  }
  return n;
}

void IPAddr::AppendTo(std::string& out) const {
  char text[kMaxTextSize];
  out.append(text, WriteText(text));
  if (zone_ != 0) {
    out.push_back('%');
    out += Zone();
  }
}

std::string IPAddr::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

// Orders by width, then bytes, then zone. Zones compare by text, not index, because indexes depend
// on which zone was seen first.
std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b) {
  if (auto c = a.BitLen() <=> b.BitLen(); c != 0) return c;
  if (int c = std::memcmp(a.b_.data(), b.b_.data(), 16); c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (a.zone_ == b.zone_) return std::strong_ordering::equal;
  return a.Zone().compare(b.Zone()) <=> 0;
}

size_t IPAddr::Hash() const {
  uint64_t h = Hi() * 0x9E3779B97F4A7C15ull ^ Lo();
  // Family enters at bit 56 and up and zone at bits 40 to 55, so neither masks the other.
  h ^= (uint64_t{family_} << 56) ^ (uint64_t{zone_} << 40);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

Result<IPPrefix> IPPrefix::Parse(std::string_view s) {
  auto fail = [&](std::string_view msg) {
    return Fail("netip.ParsePrefix(" + Quote(s) + "): " + std::string(msg));
  };
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto ip = IPAddr::Parse(s.substr(0, slash));
  if (!ip) return fail(ip.error().Text());
  if (ip->Is6() && ip->HasZone()) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bits = s.substr(slash + 1);
  auto bad_bits = [&] { return fail("bad bits after slash: " + Quote(bits)); };
  // A leading zero or sign is refused, though "0" alone is a valid length.
  if (bits.size() > 1 && (bits[0] < '1' || bits[0] > '9')) return bad_bits();
  // Any length of digits is a number (1234 is out of range, not malformed);
  // only one too large for an int64 is malformed, as with Go's Atoi.
  if (bits.empty()) return bad_bits();
  int64_t n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return bad_bits();
    if (n > (INT64_MAX - (c - '0')) / 10) return bad_bits();
    n = n * 10 + (c - '0');
  }
  if (n > ip->BitLen()) return fail("prefix length out of range");
  return From(*ip, static_cast<int>(n));
}

IPPrefix IPPrefix::MustParse(std::string_view s) {
  auto r = Parse(s);
  return r ? *r : IPPrefix();
}

IPPrefix IPPrefix::Masked() const {
  if (!IsValid()) return {};
  std::array<uint8_t, 16> b = addr_.As16();
  int keep = bits_ + (addr_.Is4() ? 96 : 0);
  for (int i = 0; i < 16; i++) {
    int bit0 = i * 8;
    if (bit0 >= keep) {
      b[i] = 0;
    } else if (bit0 + 8 > keep) {
      b[i] &= static_cast<uint8_t>(0xff00 >> (keep - bit0));
    }
  }
  IPAddr a = addr_.Is4() ? IPAddr::From4({b[12], b[13], b[14], b[15]}) : IPAddr::From16(b);
  return From(a, bits_);
}

// Cuts the address to this prefix's length and compares; the widths must match, and a zoned
// address is in no prefix.
bool IPPrefix::Contains(IPAddr a) const {
  if (!IsValid() || !a.IsValid() || a.HasZone() || a.BitLen() != addr_.BitLen()) return false;
  return IPPrefix::From(a, bits_).Masked().addr_ == Masked().addr_;
}

bool IPPrefix::Covers(const IPPrefix& o) const {
  if (!IsValid() || !o.IsValid() || o.addr_.BitLen() != addr_.BitLen() || o.bits_ < bits_) {
    return false;
  }
  return IPPrefix::From(o.addr_, bits_).Masked().addr_ == Masked().addr_;
}

void IPPrefix::AppendTo(std::string& out) const {
  if (!IsValid()) {
    out += "invalid Prefix";
    return;
  }
  addr_.AppendTo(out);
  out.push_back('/');
  AppendDec(out, static_cast<unsigned>(bits_));
}

std::string IPPrefix::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

std::strong_ordering operator<=>(const IPPrefix& a, const IPPrefix& b) {
  if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
  return a.bits_ <=> b.bits_;
}

int AFIOf(const IPAddr& a) {
  return (a.Is4() || a.Is4In6()) ? 4 : 6;
}

}  // namespace vizo
