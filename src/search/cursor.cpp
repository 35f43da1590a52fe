/*
 * Turns a paging position into opaque base64url text and back. EncodeCursor lays the fields out as
 * big-endian bytes, and SealToken appends a 4-byte check value and encodes the result.
 * DecodeCursor goes the other way: OpenToken verifies the envelope, then Reader takes the fields
 * one by one. The field order and widths are written out separately in both directions, so a
 * change to one must be made in the other.
 */
#include "search/cursor.h"

#include <array>
#include <cstring>
#include <vector>

namespace vizo::search {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// 128 characters decode to 96 bytes, so a body can be opened again only if it has at most 92 bytes
// beside its check.
constexpr size_t kMaxText = 128;

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// A keyed mix of the bytes: not a secret, only a guard against text that
// merely looks like a cursor (a truncated or edited one).
uint32_t check(const std::vector<uint8_t>& b, size_t n) {
  uint64_t h = 0x6a09e667f3bcc909ull;
  for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 0x100000001b3ull;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  // Multiplication carries only upward, so the high half is the better mixed one.
  return static_cast<uint32_t>(h >> 32);
}

void put(std::vector<uint8_t>& b, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A bounded reader over the decoded bytes.
struct Reader {
  const std::vector<uint8_t>& b;
  size_t at = 0;
  bool ok = true;
  uint64_t take(int bytes) {
    // `at` never passes the end, so the subtraction cannot wrap. A failed take leaves `at` in
    // place, and `ok` stays false, so callers can take several fields and test once.
    if (b.size() - at < static_cast<size_t>(bytes)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v = v << 8 | b[at++];
    return v;
  }
};

}  // namespace

std::string SealToken(std::vector<uint8_t> b) {
  put(b, check(b, b.size()), 4);
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    const size_t n = std::min<size_t>(3, b.size() - i);
    uint32_t w = 0;
    for (size_t j = 0; j < 3; j++) w = w << 8 | (j < n ? b[i + j] : 0);
    // n bytes need n + 1 characters, without padding: the single byte 0xFF gives w = 0xFF0000,
    // indexes 63 and 48, and the text "_w".
    for (size_t j = 0; j < n + 1; j++) out.push_back(kAlphabet[(w >> (18 - 6 * j)) & 63]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> OpenToken(std::string_view text) {
  // A remainder of one character carries 6 bits, too few for a byte.
  if (text.empty() || text.size() > kMaxText || text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> b;
  for (size_t i = 0; i < text.size(); i += 4) {
    const size_t n = std::min<size_t>(4, text.size() - i);
    uint32_t w = 0;
    for (size_t j = 0; j < 4; j++) {
      int v = 0;
      if (j < n) {
        v = valueOf(text[i + j]);
        if (v < 0) return std::nullopt;
      }
      w = w << 6 | static_cast<uint32_t>(v);
    }
    // The unused low bits of a short group are zero in what we write.
    if (n < 4 && (w & ((1u << (6 * (4 - n))) - 1)) != 0) return std::nullopt;
    for (size_t j = 0; j + 1 < n; j++) b.push_back(static_cast<uint8_t>(w >> (16 - 8 * j)));
  }
  if (b.size() < 4) return std::nullopt;
  const size_t body = b.size() - 4;
  uint64_t got = 0;
  for (size_t i = body; i < b.size(); i++) got = got << 8 | b[i];
  if (got != check(b, body)) return std::nullopt;
  b.resize(body);
  return b;
}

std::string EncodeCursor(CursorKind kind, uint64_t fingerprint, const Position& pos) {
  std::vector<uint8_t> b;
  put(b, static_cast<uint8_t>(kind), 1);
  put(b, fingerprint, 8);
  put(b, pos.vantage, 4);
  put(b, pos.rib, 1);
  put(b, pos.afi, 1);
  put(b, pos.range, 1);
  const IPAddr a = pos.prefix.Addr();
  // The family goes before the address because it tells the decoder whether 4 or 16 bytes follow.
  put(b, a.Is4() ? 4 : 6, 1);
  const auto& bytes = a.As16();
  for (size_t i = a.Is4() ? 12 : 0; i < 16; i++) b.push_back(bytes[i]);
  put(b, static_cast<uint8_t>(pos.prefix.Bits()), 1);
  put(b, pos.path, 4);
  return SealToken(std::move(b));
}

std::optional<Position> DecodeCursor(std::string_view text, CursorKind kind, uint64_t fingerprint) {
  auto opened = OpenToken(text);
  if (!opened) return std::nullopt;
  const std::vector<uint8_t>& b = *opened;
  Reader r{b};
  // A body too short for the fingerprint reads as 0 and could equal a fingerprint of 0; the `r.ok`
  // test below still refuses it.
  if (r.take(1) != static_cast<uint8_t>(kind) || r.take(8) != fingerprint) return std::nullopt;
  Position p;
  p.vantage = static_cast<uint32_t>(r.take(4));
  p.rib = static_cast<uint8_t>(r.take(1));
  p.afi = static_cast<uint8_t>(r.take(1));
  p.range = static_cast<uint8_t>(r.take(1));
  const uint64_t family = r.take(1);
  if (!r.ok || (family != 4 && family != 6) || p.rib > 2 || (p.afi != 4 && p.afi != 6)) {
    return std::nullopt;
  }
  std::array<uint8_t, 16> addr{};
  const int n = family == 4 ? 4 : 16;
  for (int i = 0; i < n; i++) addr[i] = static_cast<uint8_t>(r.take(1));
  const int bits = static_cast<int>(r.take(1));
  p.path = static_cast<uint32_t>(r.take(4));
  // Trailing bytes are refused as well as missing ones, and an IPv4 length of 33 stops here,
  // before a prefix is built from it.
  if (!r.ok || r.at != b.size() || bits > 8 * n) return std::nullopt;
  const IPAddr a =
      family == 4 ? IPAddr::From4({addr[0], addr[1], addr[2], addr[3]}) : IPAddr::From16(addr);
  p.prefix = IPPrefix::From(a, bits);
  if (!p.prefix.IsValid() || !p.prefix.IsCanonical()) return std::nullopt;
  return p;
}

}  // namespace vizo::search
