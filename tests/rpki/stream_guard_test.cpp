/*
 * Feeds hand-built RTR byte streams to a StreamGuard and checks whether each is accepted, how many
 * records it announces and whether a transfer is still under way. Small builders make single PDUs,
 * which are joined into a query and a reply. The query goes to OnSent before the reply goes to
 * OnReceived, since the kind of query decides whether records already held count towards the cap.
 */
#include "rpki/stream_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace vizo::rpki {
namespace {

using Bytes = std::vector<uint8_t>;

// The length goes out big-endian and includes these eight bytes: 20 is written as 0, 0, 0, 20 and
// leaves 12 bytes of body.
Bytes Header(uint8_t type, uint8_t b2, uint32_t length) {
  return {1,
          type,
          b2,
          0,
          static_cast<uint8_t>(length >> 24),
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

Bytes Prefix4(bool announce) {
  Bytes b = Header(4, 0, 20);
  // The announce flag is the first byte after the header here, but RouterKey puts it in the
  // header's third byte, so the guard must look in a different place by type.
  b.insert(b.end(), {static_cast<uint8_t>(announce), 24, 24, 0, 192, 0, 2, 0, 0, 0, 0, 1});
  return b;
}

Bytes Prefix6(bool announce) {
  Bytes b = Header(6, 0, 32);
  b.insert(b.end(), {static_cast<uint8_t>(announce), 48, 48, 0});
  b.resize(32, 0);
  return b;
}

Bytes RouterKey(bool announce) {
  Bytes b = Header(9, static_cast<uint8_t>(announce), 40);
  b.resize(40, 0);
  return b;
}

// Leaves the header's length as it was. Nine bytes of an IPv4 prefix already include the flag, so
// the half-PDU case expects one announcement.
Bytes Head(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kSerialQuery = Cat({Header(1, 0, 12), Bytes(4, 0)});
const Bytes kResetQuery = Header(2, 0, 8);
const Bytes kCacheResponse = Header(3, 0, 8);
const Bytes kEndOfData = Cat({Header(7, 0, 24), Bytes(16, 0)});

TEST(StreamGuardTest, CountsWhatATransferAnnouncesAgainstTheCap) {
  struct Case {
    const char* name;
    Bytes query;
    int64_t held, cap;
    Bytes stream;
    bool ok;
    int64_t announced;
    bool busy;
  };
  // A serial answer is measured together with what is held: 3 held and 1 announced break a cap of
  // 3. After a reset query, 3 held and 3 announced still fit.
  const std::vector<Case> cases = {
      {"within the cap", kResetQuery, 0, 3,
       Cat({kCacheResponse, Prefix4(true), Prefix6(true), RouterKey(true), kEndOfData}), true, 3,
       false},
      {"one over the cap", kResetQuery, 0, 2,
       Cat({kCacheResponse, Prefix4(true), Prefix6(true), Prefix4(true), kEndOfData}), false, 3,
       true},
      {"a reset replaces what the cache holds", kResetQuery, 3, 3,
       Cat({kCacheResponse, Prefix4(true), Prefix4(true), Prefix4(true), kEndOfData}), true, 3,
       false},
      {"a serial adds to what the cache holds", kSerialQuery, 3, 3,
       Cat({kCacheResponse, Prefix4(true), kEndOfData}), false, 1, true},
      {"withdrawals are not counted", kSerialQuery, 3, 3,
       Cat({kCacheResponse, Prefix4(false), Prefix6(false), RouterKey(false), kEndOfData}), true, 0,
       false},
      {"a length below a header", kResetQuery, 0, 3, Cat({kCacheResponse, Header(4, 0, 7)}), false,
       0, true},
      {"a length beyond any PDU", kResetQuery, 0, 3,
       Cat({kCacheResponse, Header(4, 0, StreamGuard::kMaxPDU + 1)}), false, 0, true},
      {"an unknown type is framed and skipped", kResetQuery, 0, 3,
       Cat({kCacheResponse, Header(99, 0, 12), Bytes(4, 1), Prefix4(true), kEndOfData}), true, 1,
       false},
      {"no End of Data yet", kResetQuery, 0, 3, Cat({kCacheResponse, Prefix4(true)}), true, 1,
       true},
      {"half a PDU", kResetQuery, 0, 3, Cat({kCacheResponse, Head(Prefix4(true), 9)}), true, 1,
       true},
      {"a Cache Reset ends the transfer", kSerialQuery, 0, 3, Header(8, 0, 8), true, 0, false},
  };
  for (const Case& c : cases) {
    // Whole, and one byte per read: the verdict must not depend on the cut.
    for (size_t piece : {c.stream.size(), size_t{1}}) {
      StreamGuard g(c.cap);
      g.OnSent(c.query, c.held);
      EXPECT_TRUE(g.Busy()) << c.name;
      bool ok = true;
      // Stops at the first refusal, so the count and Busy are read as that piece left them.
      for (size_t i = 0; i < c.stream.size() && ok; i += piece) {
        const size_t n = std::min(piece, c.stream.size() - i);
        ok = g.OnReceived(std::span<const uint8_t>(c.stream).subspan(i, n));
      }
      EXPECT_EQ(ok, c.ok) << c.name << " in pieces of " << piece;
      EXPECT_EQ(g.Announced(), c.announced) << c.name << " in pieces of " << piece;
      EXPECT_EQ(g.Busy(), c.busy) << c.name << " in pieces of " << piece;
      g.Reset();
      EXPECT_FALSE(g.Busy()) << c.name;
      EXPECT_TRUE(g.OnReceived(kCacheResponse)) << c.name << ": a new connection starts clean";
    }
  }
}

}  // namespace
}  // namespace vizo::rpki
