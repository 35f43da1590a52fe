// Untrusted query strings and Last-Event-ID values through the change
// stream's parameter parsing, and the filter it yields against a few
// events. The input is the raw query, then optionally a newline and the
// header's value.
//
// Besides "no crash", it checks what must hold for every input: a refusal
// is a 400 with a message; a parsed prefix is canonical and of the family
// asked for; parsing is a function of its input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/internal/query.h"
#include "api/internal/stream_filter.h"
#include "rib/intern.h"

using namespace vizo;

namespace {

history::Event eventAt(std::string_view vantage, rib::RibKind rib, std::string_view prefix,
                       history::Kind kind) {
  history::Event e;
  e.prefix = IPPrefix::MustParse(prefix);
  e.table = {std::string(vantage), rib, e.prefix.Addr().Is4() ? 4 : 6};
  e.kind = kind;
  e.path.ASPath = rib::Intern("65001 {65002,65003}");
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view header;
  if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
    header = in.substr(nl + 1);
    in = in.substr(0, nl);
  }
  const auto pairs = api::queryPairs(in);
  auto r = api::parseStream(pairs, header);
  auto again = api::parseStream(pairs, header);
  if (r.has_value() != again.has_value()) std::abort();
  if (!r) {
    if (r.error().status != 400 || r.error().message.empty()) std::abort();
    if (r.error().message != again.error().message) std::abort();
    return 0;
  }
  const api::StreamFilter& f = r->filter;
  if (f.prefix) {
    if (!f.prefix->IsCanonical()) std::abort();
    if (f.afi != 0 && f.afi != (f.prefix->Addr().Is4() ? 4 : 6)) std::abort();
  }
  static const history::Event events[] = {
      eventAt("r1", rib::RibKind::kLocRib, "10.0.0.0/8", history::Kind::kAnnounce),
      eventAt("r2", rib::RibKind::kAdjInPre, "10.1.0.0/16", history::Kind::kWithdraw),
      eventAt("r1", rib::RibKind::kAdjInPost, "2001:db8::/32", history::Kind::kAnnounce),
  };
  for (const auto& e : events) {
    const bool place = f.MatchesPlace(e);
    // A filter never lets through what an exact prefix or a family rules out.
    if (place && f.prefix && !f.longer && e.prefix != *f.prefix) std::abort();
    if (place && f.afi != 0 && e.table.AFI != f.afi) std::abort();
    (void)f.MatchesOrigin(e.path);
  }
  return 0;
}
