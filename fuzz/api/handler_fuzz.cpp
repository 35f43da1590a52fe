// A request as a client sends it, through everything the API does with it:
// the HTTP parser (Beast, in memory, with the server's header limit), the
// path's percent-decoding, the whole middleware chain (request ID, access
// log, recovery, rate limit, body limit, deadline), the router and every
// handler with their parameter parsing (ip, prefix, rib, afi, limit, cursor)
// and JSON rendering, over a small store of two vantages.
//
// Besides "no crash": every answer has a status, and every error the
// handlers write is the JSON error body.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/internal/query.h"
#include "api/internal/stack.h"
#include "api/service.h"
#include "rib/store.h"

using namespace vizo;
using namespace vizo::api;
namespace http = boost::beast::http;

namespace {

struct Fixture {
  std::unique_ptr<rib::Store> store = rib::NewStore();
  Handler handler;

  Fixture() {
    const Timestamp now = Timestamp::Now();
    for (const char* id : {"edge1", "edge2"}) {
      store->Register(id, "bmp");
      rib::Trie t;
      for (uint32_t i = 0; i < 64; i++) {
        rib::Path p;
        p.Peer = IPAddr::From4(0xC0000201u + i % 3);
        p.NextHop = IPAddr::From4(0xC6336400u + i);
        p.ASPath = rib::Intern("65000 3356 " + std::to_string(1000 + i));
        p.Communities = rib::Intern("65000:100");
        p.Origin = rib::Intern("i");
        p.Best = i % 2 == 0;
        p.Received = now;
        t.Append(IPPrefix::From(IPAddr::From4(0x0A000000u + (i << 12)), 20), p);
        t.Append(IPPrefix::MustParse("2001:db8::/32"), p);
      }
      store->Table({id, rib::RibKind::kLocRib, 4})->Replace(std::move(t));
    }
    Options opts;
    opts.rate_limit = 1000;
    opts.rate_burst = 1000;
    opts.failure_report = [](std::string_view) { abort(); };  // a handler threw
    handler = buildHandler(*store, Logger(), opts);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  http::request_parser<http::string_body> p;
  p.header_limit(8192);
  p.body_limit(4096);
  p.eager(true);
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(data, size), ec);
  if (ec && ec != http::error::need_more) return 0;
  if (!p.is_header_done()) return 0;
  const auto& msg = p.get();

  Request req;
  req.method = std::string(msg.method_string());
  std::string_view target(msg.target().data(), msg.target().size());
  if (target.empty() || target[0] != '/') return 0;  // the server refuses other forms itself
  size_t q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  if (auto decoded = unescapePath(req.raw_path)) {
    req.path = std::move(*decoded);
  } else {
    req.path = req.raw_path;
    req.path_error = pathEscapeError(req.raw_path);
    if (req.path_error.empty()) abort();  // the decoder and its error disagree
  }
  for (const auto& h : msg) req.headers.Add(h.name_string(), h.value());
  req.remote = "192.0.2." + std::to_string(size % 200) + ":40000";

  Response res;
  f.handler(req, res);
  if (res.Status() == 0 && !res.Body().empty()) abort();
  if ((res.Status() == 400 || res.Status() == 429) &&
      res.Body().compare(0, 15, "{\n \"error\": {\n ") != 0) {
    abort();
  }
  return 0;
}
