// The answer decoder on any body, whole or cut short: results or an error,
// never a crash; each result's raw JSON lies inside the body.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ingest/rpcapi/answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
  std::optional<vizo::Error> cut;
  if (size > 0 && data[0] == 'C') cut = vizo::Error::New("cut");
  auto got = vizo::rpcapi::decodeAnswer("http://fuzz", body, cut);
  if (got) {
    for (const auto& r : *got) {
      std::string_view raw = r.JSON.view();
      if (raw.empty() || raw.data() < body->data() ||
          raw.data() + raw.size() > body->data() + body->size()) {
        std::abort();
      }
    }
  }
  // The end detector must agree: a complete answer is seen as complete.
  vizo::rpcapi::valueEnd end;
  end.Feed(*body);
  if (got && !body->empty() && body->front() == '{' && !end.Done()) std::abort();
  return 0;
}
