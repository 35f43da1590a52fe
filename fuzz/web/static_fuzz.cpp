// The web page's answers for untrusted request parts: the asset name from the
// path, the query (its "v" version), If-None-Match and whether gzip is
// accepted. Input lines: name, query, If-None-Match, and a first byte of the
// fourth line of '1' for gzip.
//
// Besides "no crash": every answer carries the security policy, a 200 is
// exactly one of the stored bodies with the ETag of that body, a 304 has no
// body, and anything else is the plain 404.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/assets.h"
#include "web/static_files.h"

using namespace vizo::web;

namespace {

std::string_view line(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view out = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return out;
}

std::string_view header(const StaticAnswer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  StaticRequest req;
  req.name = line(in);
  req.raw_query = line(in);
  req.if_none_match = line(in);
  req.accepts_gzip = !in.empty() && in[0] == '1';

  const StaticAnswer a = ServeStatic(req);
  if (header(a, "Content-Security-Policy") != kContentSecurityPolicy) abort();
  const Asset* asset = FindAsset(req.name.empty() ? "index.html" : req.name);
  switch (a.status) {
    case 200: {
      if (asset == nullptr) abort();
      const bool gz = header(a, "Content-Encoding") == "gzip";
      if (a.body != (gz ? asset->gzip : asset->body)) abort();
      if (header(a, "ETag").find(asset->version) != 1) abort();
      if (etagMatches(req.if_none_match, header(a, "ETag"))) abort();
      break;
    }
    case 304:
      if (asset == nullptr || !a.body.empty()) abort();
      if (!etagMatches(req.if_none_match, header(a, "ETag"))) abort();
      break;
    case 404:
      if (asset != nullptr || a.body != "404 page not found\n") abort();
      break;
    default:
      abort();
  }
  return 0;
}
