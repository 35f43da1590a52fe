// ParseBGPTable on any text: rows or an error, never a crash; rows are
// always usable by the poller.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ingest/rpcapi/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = vizo::rpcapi::ParseBGPTable(text);
  if (rows) {
    for (const auto& r : *rows) {
      // Every row has a prefix, a next hop, a weight and one origin code.
      if (!r.Prefix.IsValid() || !r.NextHop.IsValid() || !r.Weight || r.Origin.size() != 1) {
        std::abort();
      }
    }
  }
  return 0;
}
