// Fuzzes one router connection's byte stream: framing, every BMP message
// type, UPDATE decoding and the peer bookkeeping, fed in chunks the way a
// socket delivers it. Traps on any broken promise to the sinks: a prefix
// longer than its family, a missing attribute set, a sink called after its
// flush, or a sink left unflushed at the end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "feed.h"
#include "ingest/bmp/listener_conn.h"

namespace {

using namespace vizo;
using namespace vizo::bmp;

struct Counts {
  int made = 0;
  int flushed = 0;
};

class CheckingSink : public Sink {
 public:
  explicit CheckingSink(Counts& c) : c_(c) {}
  Status AddPath(const WirePrefix& p, const WirePath* path) override {
    check(p, path);
    return Ok();
  }
  bool RemovePath(const WirePrefix& p, const WirePath* path) override {
    check(p, path);
    return false;
  }
  void Flush() override {
    if (flushed_) __builtin_trap();
    flushed_ = true;
    ++c_.flushed;
  }

 private:
  void check(const WirePrefix& p, const WirePath* path) {
    if (flushed_ || path == nullptr || path->attrs == nullptr) __builtin_trap();
    if ((p.addr_len != 4 && p.addr_len != 16) || p.bits > 8 * p.addr_len) __builtin_trap();
    if (path->attrs->serial == 0) __builtin_trap();
  }
  Counts& c_;
  bool flushed_ = false;
};

class CheckingFactory : public SinkFactory {
 public:
  std::unique_ptr<Sink> New(const SessionAttrs& s) override {
    if (!s.peer_addr || (s.peer_addr->size() != 4 && s.peer_addr->size() != 16)) __builtin_trap();
    ++c.made;
    return std::make_unique<CheckingSink>(c);
  }
  Counts c;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  CheckingFactory f;
  {
    RouterRecord router({192, 0, 2, 254});
    RouterConn conn(router, f, Logger());
    fuzz::FeedInChunks(conn, data, size);
    (void)router.Ready(4);
    (void)router.Ready(6);
  }
  if (f.c.made != f.c.flushed) __builtin_trap();
  return 0;
}
