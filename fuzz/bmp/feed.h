// Feeds a fuzzer's input to one router connection the way a socket delivers
// it: the first byte picks the chunk size, so message boundaries fall
// anywhere relative to reads; the rest is the byte stream. Stops where the
// connection would close.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ingest/bmp/listener_conn.h"

namespace vizo::bmp::fuzz {

inline void FeedInChunks(RouterConn& conn, const uint8_t* data, size_t size) {
  if (size == 0) return;
  size_t chunk = size_t{data[0]} * 7 + 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::vector<uint8_t> pending;
  for (size_t off = 0; off < in.size(); off += chunk) {
    auto part = in.subspan(off, std::min(chunk, in.size() - off));
    pending.insert(pending.end(), part.begin(), part.end());
    auto p = conn.Consume(pending);
    if (p.close) return;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(p.consumed));
  }
}

}  // namespace vizo::bmp::fuzz
