// The paging cursors of search and diff: a position in the walk of a
// question's tables, as opaque text.
//
// A cursor holds the kind of question, the question's fingerprint, the
// position (vantage by registration index, rib, AFI, range, prefix, path)
// and a check value, in base64url. Decoding refuses text longer than 128
// bytes without reading it, anything that is not base64url, a wrong length,
// kind or fingerprint, a bad check value and impossible fields: a cursor
// this daemon did not write for this question is never taken for one.
// Cursors stay valid across restarts with the same configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"

namespace vizo::search {

enum class CursorKind : uint8_t { kSearch = 1, kDiff = 2, kHistory = 3 };

struct Position {
  uint32_t vantage = 0;  // index in registration order
  uint8_t rib = 0;       // rib::RibKind
  uint8_t afi = 4;
  uint8_t range = 0;  // index of the range in the question's list
  IPPrefix prefix;    // the first prefix of the page, valid
  uint32_t path = 0;  // the first path of that prefix on the page
  friend bool operator==(const Position&, const Position&) = default;
};

std::string EncodeCursor(CursorKind kind, uint64_t fingerprint, const Position& pos);
std::optional<Position> DecodeCursor(std::string_view text, CursorKind kind, uint64_t fingerprint);

// The envelope of every cursor, for other paged answers: `body` with a
// check value appended, in base64url. OpenToken gives the body back, or
// nullopt for text over 128 bytes, not base64url, or with a bad check.
std::string SealToken(std::vector<uint8_t> body);
std::optional<std::vector<uint8_t>> OpenToken(std::string_view text);

}  // namespace vizo::search
