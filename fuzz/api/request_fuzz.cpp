// Untrusted request parts through the API's plain decoders: the query string
// (form decoding, the lookup parameters and those of /v1/rpki/validate, which
// are then validated against a small VRP set), the path (percent-decoding, the
// router's raw-versus-decoded choice and matching), and the JSON string writer
// that echoes parameters back in error messages.
//
// Besides "no crash", it checks what must hold for every input: the JSON
// writer emits valid UTF-8 with no raw control characters, decoding undoes
// the standard path escaping, route parameters never span a "/", and a
// validation's explanation agrees with its state.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/internal/json.h"
#include "api/internal/query.h"
#include "api/internal/router.h"
#include "api/internal/rpki_handlers.h"
#include "base/text.h"
#include "rpki/vrp_set.h"

using namespace vizo;
using namespace vizo::api;

namespace {

const Router& router() {
  static const Router r = [] {
    Router root;
    root.Get("/health", [](Request&, Response&) {});
    root.Handle("", "/metrics", [](Request&, Response&) {});
    Router v1;
    v1.Get("/vantages", [](Request&, Response&) {});
    v1.Get("/vantages/{v}/peers", [](Request&, Response&) {});
    v1.Get("/vantages/{v}/lpm", [](Request&, Response&) {});
    v1.Get("/vantages/{v}/routes", [](Request&, Response&) {});
    v1.Get("/prefix/{p}", [](Request&, Response&) {});
    root.Mount("/v1", v1);
    return root;
  }();
  return r;
}

// A few nested VRPs, so that validate's parameters reach covered routes.
const rpki::VRPSet& vrps() {
  static const std::shared_ptr<const rpki::VRPSet> set = rpki::VRPSet::Build(std::vector<rpki::VRP>{
      {IPPrefix::MustParse("10.0.0.0/8"), 24, 64500},
      {IPPrefix::MustParse("10.1.0.0/16"), 16, 0},
      {IPPrefix::MustParse("2001:db8::/32"), 48, 64501},
      {IPPrefix::MustParse("::ffff:10.0.0.0/104"), 128, 64502},
  });
  return *set;
}

void checkJSONString(std::string_view in) {
  std::string out;
  AppendJSONString(out, in);
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') abort();
  for (size_t i = 0; i < out.size();) {
    Rune r = DecodeRune(out, i);
    if (r.r == 0xFFFD && r.len == 1) abort();  // invalid UTF-8 escaped the writer
    if (r.r < 0x20 || r.r == '<' || r.r == '>' || r.r == '&' || r.r == 0x2028 || r.r == 0x2029) {
      abort();
    }
    i += static_cast<size_t>(r.len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first '?' splits the input into a path and a query, as in a request-target.
  size_t q = in.find('?');
  std::string_view raw_path = in.substr(0, q);
  std::string_view raw_query = q == std::string_view::npos ? std::string_view() : in.substr(q + 1);

  Params params = Params::Parse(raw_query);
  if (auto r = query(params)) {
    if (!r->addr.IsValid() || (r->afi != 4 && r->afi != 6)) abort();
  } else {
    checkJSONString(r.error().Text());
  }
  if (auto v = validateQuery(params)) {
    if (!v->prefix.IsValid() || !v->prefix.IsCanonical()) abort();
    const rpki::Explanation e = vrps().Explain(v->prefix, v->origin);
    if (e.state != vrps().Validate(v->prefix, v->origin)) abort();
    for (const rpki::VRP& m : e.matched) {
      if (!m.Prefix.Covers(v->prefix) || m.ASN != v->origin) abort();
    }
  } else {
    checkJSONString(v.error().Text());
  }

  if (auto decoded = unescapePath(raw_path)) {
    if (unescapePath(escapePath(*decoded)) != *decoded) abort();
    Request req;
    req.method = "GET";
    req.raw_path = std::string(raw_path);
    req.path = *decoded;
    auto m = router().Find(req.method, routePath(req));
    for (const auto& [name, value] : m.params) {
      if (value.find('/') != std::string::npos) abort();
      checkJSONString(Quote(value));
    }
  }
  checkJSONString(in);
  return 0;
}
