// The answer decoder on any body, whole or cut short: results or an error,
// never a crash; each result's raw JSON lies inside the body; and decoding
// in place inside the body gives exactly what the copying decoder gives.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ingest/rpcapi/answer.h"
#include "ingest/rpcapi/scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
  std::optional<vizo::Error> cut;
  if (size > 0 && data[0] == 'C') cut = vizo::Error::New("cut");
  auto got = vizo::rpcapi::detail::decodeAnswer("http://fuzz", body, cut);
  if (got) {
    for (const auto& r : *got) {
      std::string_view raw = r.JSON.view();
      if (raw.empty() || raw.data() < body->data() ||
          raw.data() + raw.size() > body->data() + body->size()) {
        std::abort();
      }
    }
  }
  vizo::rpcapi::detail::PageBuffer buf;
  if (!buf.Append(*body)) std::abort();
  auto inPlace = vizo::rpcapi::detail::decodeAnswerInPlace("http://fuzz", std::move(buf), cut);
  if (bool(inPlace) != bool(got)) std::abort();
  if (!got) {
    if (inPlace.error().Text() != got.error().Text()) std::abort();
  } else {
    if (inPlace->Results().size() != got->size()) std::abort();
    for (size_t i = 0; i < got->size(); i++) {
      const auto& a = inPlace->Results()[i];
      const auto& b = (*got)[i];
      if (a.SourceDetails != b.SourceDetails || a.ErrorCode != b.ErrorCode ||
          a.ErrorDesc != b.ErrorDesc || a.Warnings != b.Warnings) {
        std::abort();
      }
    }
  }
  // The end detector must agree: a complete answer is seen as complete.
  vizo::rpcapi::detail::valueEnd end;
  end.Feed(*body);
  if (got && !body->empty() && body->front() == '{' && !end.Done()) std::abort();
  return 0;
}
