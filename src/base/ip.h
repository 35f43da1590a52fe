// IP addresses and prefixes as small value types.
//
// IPAddr holds an IPv4 or IPv6 address (optionally with an IPv6 zone) in 20
// bytes; IPPrefix adds a length. Both are trivially copyable, ordered and
// hashable. Parsing and text forms follow Go's net/netip exactly, because
// operators and tests compare our error texts and renderings byte for byte:
//   - IPv4 in dotted decimal, no leading zeros, exactly four fields;
//   - IPv6 per RFC 4291 on input and RFC 5952 on output (lower case, longest
//     run of two or more zero groups compressed, the first on a tie);
//   - IPv4-mapped IPv6 prints as ::ffff:a.b.c.d and stays IPv6 until Unmap();
//   - the zero IPAddr is invalid and prints "invalid IP"; the zero IPPrefix is
//     invalid and prints "invalid Prefix".
//
// Zones are interned process-wide (a grow-only table of at most 65535 distinct
// zone texts) so that an address stays a fixed-size value. Prefixes never
// carry a zone.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vizo {

class IPAddr {
 public:
  constexpr IPAddr() = default;

  // Inline, as the next few: every stored or listed prefix passes here.
  static IPAddr From4(std::array<uint8_t, 4> b) {
    IPAddr a;
    a.b_[10] = 0xff;
    a.b_[11] = 0xff;
    std::memcpy(a.b_.data() + 12, b.data(), 4);
    a.family_ = 4;
    return a;
  }
  static IPAddr From4(uint32_t host_order);
  static IPAddr From16(const std::array<uint8_t, 16>& b) {
    IPAddr a;
    a.b_ = b;
    a.family_ = 6;
    return a;
  }
  // Raw bytes as found on the wire: 4 → IPv4, 16 → IPv6, anything else → invalid.
  static IPAddr FromBytes(const uint8_t* p, size_t n);

  // Go's netip.ParseAddr: the error text is Go's, e.g.
  // ParseAddr("1.2.3"): IPv4 address too short
  static Result<IPAddr> Parse(std::string_view s);
  // Parse, invalid address on error.
  static IPAddr MustParse(std::string_view s);

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  bool Is4In6() const;
  bool IsUnspecified() const;
  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }

  // IPv4-mapped IPv6 → IPv4 (zone dropped); anything else unchanged.
  IPAddr Unmap() const;
  IPAddr WithoutZone() const {
    IPAddr a = *this;
    a.zone_ = 0;
    return a;
  }
  IPAddr WithZone(std::string_view zone) const;  // ignored for IPv4
  bool HasZone() const { return zone_ != 0; }
  std::string_view Zone() const;

  // The address as 16 bytes (IPv4 in its mapped form).
  const std::array<uint8_t, 16>& As16() const { return b_; }
  // The IPv4 address in host order; only meaningful for Is4().
  uint32_t V4() const;
  // High and low 64 bits of the 16-byte form, for fast trie keys and
  // ordering (inline: a page of a diff compares thousands of prefixes).
  uint64_t Hi() const { return bigEndian64(b_.data()); }
  uint64_t Lo() const { return bigEndian64(b_.data() + 8); }

  std::string String() const;
  void AppendTo(std::string& out) const;
  // The text form without the zone, written at `out`, which has room for
  // kMaxTextSize bytes (more than the longest form needs: pieces are copied
  // whole); returns its length. For writers with a buffer of their own.
  static constexpr size_t kMaxTextSize = 48;
  size_t WriteText(char* out) const;

  // Go's Addr.Compare: invalid < IPv4 < IPv6, then bytes, then zone text.
  friend std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b);
  friend bool operator==(const IPAddr& a, const IPAddr& b) {
    return a.family_ == b.family_ && a.zone_ == b.zone_ && a.b_ == b.b_;
  }
  size_t Hash() const;

 private:
  static uint64_t bigEndian64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }

  std::array<uint8_t, 16> b_{};  // IPv4 stored as ::ffff:a.b.c.d
  uint8_t family_ = 0;           // 0 invalid, 4, 6
  uint16_t zone_ = 0;            // 0 = none; else index into the zone table
};

class IPPrefix {
 public:
  constexpr IPPrefix() = default;
  // Like Go's PrefixFrom: host bits kept, zone dropped; an out-of-range
  // length or invalid address gives the invalid prefix.
  static IPPrefix From(IPAddr addr, int bits) {
    IPPrefix p;
    if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return p;
    p.addr_ = addr.WithoutZone();
    p.bits_ = static_cast<int16_t>(bits);
    return p;
  }

  // Go's netip.ParsePrefix with its error texts, e.g.
  // netip.ParsePrefix("10.0.0.0"): no '/'
  static Result<IPPrefix> Parse(std::string_view s);
  static IPPrefix MustParse(std::string_view s);

  bool IsValid() const { return bits_ >= 0 && addr_.IsValid(); }
  IPAddr Addr() const { return addr_; }
  int Bits() const { return bits_; }
  // Host bits cleared; the invalid prefix stays invalid.
  IPPrefix Masked() const;
  bool IsCanonical() const { return Masked() == *this; }
  bool Contains(IPAddr a) const;
  // Whether `other` lies within this prefix (same family, at least as long).
  bool Covers(const IPPrefix& other) const;

  std::string String() const;
  void AppendTo(std::string& out) const;

  friend bool operator==(const IPPrefix& a, const IPPrefix& b) = default;
  // Address first, then shorter before longer (the walk order of tables).
  friend std::strong_ordering operator<=>(const IPPrefix& a, const IPPrefix& b);
  size_t Hash() const { return addr_.Hash() * 31 + static_cast<size_t>(bits_ + 1); }

 private:
  IPAddr addr_;
  int16_t bits_ = -1;
};

// The address family as the integer 4 or 6: 4 for IPv4 and IPv4-mapped IPv6,
// 6 for everything else (the invalid address included).
int AFIOf(const IPAddr& a);

}  // namespace vizo

template <>
struct std::hash<vizo::IPAddr> {
  size_t operator()(const vizo::IPAddr& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<vizo::IPPrefix> {
  size_t operator()(const vizo::IPPrefix& p) const noexcept { return p.Hash(); }
};
