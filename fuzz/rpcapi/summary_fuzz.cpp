// ParseSummary on any text: rows or an error, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ingest/rpcapi/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = vizo::rpcapi::ParseSummary(text);
  if (rows) {
    for (const auto& r : *rows) {
      if (!r.Peer.IsValid() || (r.Up && r.State != "Established") || (!r.Up && r.PfxRcvd != 0)) {
        std::abort();
      }
    }
  }
  return 0;
}
