// One router connection's bytes past the decoder, into a real store: the
// adapter factory and its sinks (the vantage's tables, the generations of
// its peers), the AS-path and community text rendering and the text cache,
// then the resync sweep and the settle the daemon runs afterwards. Fed in
// chunks the way a socket delivers them (feed.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "feed.h"
#include "ingest/bmp/factory.h"
#include "ingest/bmp/listener_conn.h"
#include "rib/store.h"

using namespace vizo;
using namespace vizo::bmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::unique_ptr<rib::Store> store = rib::NewStore();
  store->Register("edge1", "bmp");
  Factory factory(
      store.get(), [](const IPAddr&) { return std::optional<std::string>("edge1"); }, Logger());
  {
    RouterRecord router({192, 0, 2, 254});
    RouterConn conn(router, factory, Logger());
    fuzz::FeedInChunks(conn, data, size);
    conn.PushWrites();
    for (int afi : {4, 6}) factory.Sweep("edge1", afi);
    store->Settle();
  }
  store->Settle();
  return 0;
}
