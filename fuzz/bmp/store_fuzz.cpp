// One router connection's bytes past the decoder, into a real store: the
// adapter factory and its sinks (the vantage's tables, the generations of
// its peers), the AS-path and community text rendering and the text cache,
// then the resync sweep and the settle the daemon runs afterwards. Fed in
// chunks the way a socket delivers them; the first byte picks the chunk
// size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ingest/bmp/factory.h"
#include "ingest/bmp/listener_conn.h"
#include "rib/store.h"

using namespace vizo;
using namespace vizo::bmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = size_t{data[0]} * 7 + 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::unique_ptr<rib::Store> store = rib::NewStore();
  store->Register("edge1", "bmp");
  Factory factory(
      store.get(), [](const IPAddr&) { return std::optional<std::string>("edge1"); }, Logger());
  {
    RouterRecord router({192, 0, 2, 254});
    RouterConn conn(router, factory, Logger());
    std::vector<uint8_t> pending;
    for (size_t off = 0; off < in.size(); off += chunk) {
      auto part = in.subspan(off, std::min(chunk, in.size() - off));
      pending.insert(pending.end(), part.begin(), part.end());
      auto p = conn.Consume(pending);
      if (p.close) break;
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(p.consumed));
    }
    conn.PushWrites();
    for (int afi : {4, 6}) factory.Sweep("edge1", afi);
    store->Settle();
  }
  store->Settle();
  return 0;
}
