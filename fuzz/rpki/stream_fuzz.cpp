// Bytes of an RTR session through StreamGuard. The guard sees the stream in
// whatever pieces TCP and RTRlib's reads make of it, so besides "no crash"
// the verdict must not depend on the cut: the stream fed whole and fed in
// pieces (sizes taken from the input) ends in the same state.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rpki/stream_guard.h"

using vizo::rpki::StreamGuard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int64_t cap = data[0] % 8;
  const int64_t held = data[1] % 4;
  const size_t piece = data[2] % 13 + 1;
  std::span<const uint8_t> stream(data + 3, size - 3);

  // A Serial Query from RTRlib first, so that the held records count.
  const uint8_t query[12] = {1, 1, 0, 42, 0, 0, 0, 12, 0, 0, 0, 1};
  StreamGuard whole(cap), cut(cap);
  whole.OnSent(query, held);
  cut.OnSent(query, held);
  const bool whole_ok = whole.OnReceived(stream);
  bool cut_ok = true;
  for (size_t i = 0; i < stream.size() && cut_ok; i += piece) {
    cut_ok = cut.OnReceived(stream.subspan(i, std::min(piece, stream.size() - i)));
  }
  if (whole_ok != cut_ok || whole.OverCap() != cut.OverCap() ||
      whole.LostFraming() != cut.LostFraming()) {
    abort();
  }
  if (whole_ok && (whole.Busy() != cut.Busy() || whole.Announced() != cut.Announced())) abort();
  // No announcement let through goes over the cap (withdrawals may still
  // bring a cache that is over it back under).
  if (whole_ok && whole.Announced() > 0 && held + whole.Announced() > cap) abort();
  return 0;
}
