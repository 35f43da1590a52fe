// Untrusted query strings through the covering, search, diff and history
// handlers over a small store and journal, and untrusted text through the
// cursor decoder.
//
// The first byte picks the target: 0 covering, 1 search, 2 diff, 3 a
// cursor on its own, 4 one vantage's history, 5 every vantage's history,
// and with 6 added the same with route origin validation against a few VRPs
// (so rpki= is parsed and judged); the rest is the raw query (or cursor
// text). Besides
// "no crash", it checks what must hold for every input: every answer is
// 200, 400 or 404 with a JSON body; a page's `next` cursor is taken by the
// same question; a cursor that decodes is exactly the text its position
// encodes to.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/internal/history_handlers.h"
#include "api/internal/search_handlers.h"
#include "history/journal.h"
#include "rib/store.h"
#include "rpki/path_state.h"
#include "search/cursor.h"

using namespace vizo;

namespace {

// Made for each input: a table's extra paths hang off its arena's mapped
// memory, which the leak checker does not search, so a store kept across
// inputs would read as leaked.
std::unique_ptr<rib::Store> makeStore() {
  auto st = rib::NewStore();
  st->Register("r1", "bmp");
  st->Register("r2", "bmp");
  const char* prefixes[] = {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "2001:db8::/32"};
  for (int v = 0; v < 2; v++) {
    for (int i = 0; i < 4; i++) {
      const IPPrefix p = IPPrefix::MustParse(prefixes[i]);
      rib::Path path;
      path.Peer = IPAddr::MustParse(v == 0 ? "192.0.2.1" : "192.0.2.2");
      path.NextHop = path.Peer;
      path.ASPath = rib::Intern(i == 2 ? "64500 (65001 65002)" : "64500 65001");
      path.Communities = rib::Intern(i == 1 ? "4294902426 4259840100" : "");
      path.LargeCommunities = rib::Intern(v == 1 ? "(1,2,3)" : "");
      path.Best = true;
      const int afi = p.Addr().Is4() ? 4 : 6;
      st->Table(rib::Key{v == 0 ? "r1" : "r2", rib::RibKind::kLocRib, afi})->Upsert(p, path);
      if (i != 3 || v != 1) continue;
      path.PathID = 1;
      st->Table(rib::Key{"r2", rib::RibKind::kLocRib, afi})->Upsert(p, path);
    }
  }
  return st;
}

// A few events on the store's prefixes and a covering one; kept across
// inputs, as it owns no mapped memory.
const history::Journal& journal() {
  static const history::Journal* j = [] {
    auto* out = new history::Journal(history::Options{});
    const char* prefixes[] = {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "0.0.0.0/0"};
    for (const char* v : {"r1", "r2"}) {
      const uint32_t t = out->TableID({v, rib::RibKind::kLocRib, 4});
      for (int i = 0; i < 12; i++) {
        history::Change c{t,
                          IPPrefix::MustParse(prefixes[i % 4]),
                          i % 3 == 2 ? history::Kind::kWithdraw : history::Kind::kAnnounce,
                          {}};
        c.path.Peer = IPAddr::MustParse("192.0.2.1");
        c.path.ASPath = rib::Intern("64500 65001");
        out->Record(std::span<const history::Change>(&c, 1),
                    Timestamp::FromUnixSeconds(1'800'000'000 + i * 60));
      }
    }
    return out;
  }();
  return *j;
}

const rpki::SetSource& vrps() {
  static const rpki::SetSource source = [] {
    const rpki::VRP list[] = {
        {IPPrefix::MustParse("10.0.0.0/8"), 16, 65001},
        {IPPrefix::MustParse("10.1.2.0/24"), 24, 65001},
        {IPPrefix::MustParse("2001:db8::/32"), 48, 0},
    };
    std::shared_ptr<const rpki::VRPSet> set = rpki::VRPSet::Build(list);
    return [set] { return set; };
  }();
  return source;
}

api::Response ask(rib::Store& store, int which, bool validate, std::string query) {
  api::Request req;
  req.method = "GET";
  req.raw_query = std::move(query);
  req.params.emplace_back("v", "r1");
  api::Response res;
  const rpki::SetSource none;
  const rpki::SetSource& source = validate ? vrps() : none;
  switch (which) {
    case 0:
      api::covering(store, req, res, source);
      break;
    case 1:
      api::search(store, req, res, source);
      break;
    case 2:
      api::diff(store, req, res, source);
      break;
    case 4:
      api::vantageHistory(store, journal(), nullptr, req, res);
      break;
    default:
      api::allHistory(journal(), nullptr, req, res);
      break;
  }
  const int st = res.Status();
  if (st != 200 && st != 400 && st != 404) std::abort();
  const std::string& body = res.Body();
  if (body.size() < 3 || body.front() != '{' || body.substr(body.size() - 2) != "}\n") std::abort();
  return res;
}

// The text of the "next" key of an answer, "" when none.
std::string nextOf(const std::string& body) {
  const std::string key = "\n \"next\": \"";
  const size_t at = body.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return body.substr(from, body.find('"', from) - from);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int which = data[0] % 6;
  const bool validate = data[0] / 6 % 2 == 1;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (which == 3) {
    for (auto kind : {search::CursorKind::kSearch, search::CursorKind::kDiff}) {
      for (uint64_t fp : {uint64_t{0}, uint64_t{42}}) {
        auto pos = search::DecodeCursor(rest, kind, fp);
        if (pos && search::EncodeCursor(kind, fp, *pos) != rest) std::abort();
      }
    }
    auto body = search::OpenToken(rest);
    if (body && search::SealToken(*body) != rest) std::abort();
    return 0;
  }
  auto store = makeStore();
  api::Response res = ask(*store, which, validate, rest);
  if (which != 0 && res.Status() == 200) {
    const std::string next = nextOf(res.Body());
    // Cursors are base64url: they go back into a query unescaped.
    if (!next.empty() && ask(*store, which, validate, rest + "&cursor=" + next).Status() != 200) {
      // Only a query that repeats cursor= keeps its first one; that is fine.
      if (rest.find("cursor=") == std::string::npos) std::abort();
    }
  }
  return 0;
}
