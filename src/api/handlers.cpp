/*
 * Answers the HTTP endpoints that read the route store, along with health, readiness and metrics.
 * A store handler checks its parameters first and answers a bad one with an error at once; then it
 * reads the tables, builds the whole JSON text in a string and hands it to writeJSON. Helpers that
 * return nullopt have already written the error, so their callers just return. v1Routes ties the
 * handlers to their paths.
 */
#include "api/internal/handlers.h"

#include <zlib.h>

#include <algorithm>
#include <optional>

#include "api/internal/json.h"
#include "api/internal/path_states.h"
#include "api/internal/query.h"
#include "api/internal/search_handlers.h"
#include "base/decimal.h"
#include "base/text.h"
#include "health/health.h"
#include "metrics/metrics.h"

namespace vizo::api {

namespace {

// The shared first step of the per-vantage endpoints: the {v} parameter as
// matched, answered with 404 when no such vantage is registered.
std::optional<std::string> vantage(rib::Store& store, const Request& req, Response& res) {
  std::string id(req.Param("v"));
  if (!store.Has(id)) {
    notFound(res, "unknown vantage " + Quote(id));
    return std::nullopt;
  }
  return id;
}

// Each path is judged together with the prefix it was found under, so callers must pass the
// matched prefix and not the one the client asked for.
void pathList(JSONWriter& w, const rib::PathList& paths, const IPPrefix& prefix,
              PathStates& states) {
  w.BeginArray();
  for (const auto& p : paths) toPathJSON(w, p, states(prefix, p));
  w.EndArray();
}

}  // namespace

namespace detail {

// After a nullopt the 400 is already written and the caller must return without writing. After
// success the query holds a prefix, which callers read without checking.
std::optional<Query> prefixQuery(Params& params, Response& res) {
  if (params.Get("prefix").empty()) {
    badRequest(res, "prefix= required");
    return std::nullopt;
  }
  // The question is always about prefix=; an ip= beside it is ignored rather
  // than letting it take precedence and leave no prefix.
  params.Drop("ip");
  auto q = query(params);
  if (!q) {
    badRequest(res, q.error().Text());
    return std::nullopt;
  }
  return *q;
}

}  // namespace detail

namespace {

// Gathers everything from the store into plain lines first and writes the JSON afterwards, so the
// ribs can be sorted in between.
void vantages(rib::Store& store, Request&, Response& res) {
  struct RibLine {
    rib::RibKind rib;
    std::string_view name;
    int afi;
    int64_t routes;
    Timestamp updated;
    bool stale, eor;
  };
  struct Line {
    rib::VantageMeta meta;
    std::vector<RibLine> ribs;
  };
  std::vector<Line> lines;
  for (auto& meta : store.Vantages()) {
    // `meta` is moved from here, so the id has to be read from line.meta below.
    Line line{std::move(meta), {}};
    for (const auto& [key, table] : store.Tables(line.meta.ID)) {
      line.ribs.push_back({key.Rib, rib::RibKindName(key.Rib), key.AFI, table->Size(),
                           table->Updated(), table->Stale(), table->EOR()});
    }
    // Sorts by the printed name and then by afi, so the output does not depend on the order in
    // which the store returns its tables.
    std::sort(line.ribs.begin(), line.ribs.end(), [](const RibLine& a, const RibLine& b) {
      if (a.name != b.name) return a.name < b.name;
      return a.afi < b.afi;
    });
    lines.push_back(std::move(line));
  }

  std::string out;
  JSONWriter w(out);
  w.BeginArray();
  for (const auto& line : lines) {
    w.BeginObject();
    // MergeVantages accepts a record only with these five keys and their present JSON types.
    // Renaming one, or changing its type, makes the merge count the answering member as partial.
    w.Key("id");
    w.String(line.meta.ID);
    w.Key("kind");
    w.String(line.meta.Kind);
    w.Key("session");
    w.BeginObject();
    w.Key("up");
    w.Bool(line.meta.SessionUp);
    w.Key("since");
    w.Time(line.meta.SessionSince);
    w.EndObject();
    w.Key("last_error");
    w.String(line.meta.LastError);
    w.Key("ribs");
    w.BeginArray();
    for (const auto& r : line.ribs) {
      w.BeginObject();
      w.Key("rib");
      w.String(r.name);
      w.Key("afi");
      w.Int(r.afi);
      w.Key("routes");
      w.Int(r.routes);
      w.Key("updated");
      w.Time(r.updated);
      w.Key("stale");
      w.Bool(r.stale);
      w.Key("eor");
      w.Bool(r.eor);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  writeJSON(res, 200, std::move(out));
}

// A known vantage without peers answers an empty array; an unknown one has already been answered
// with 404.
void peers(rib::Store& store, Request& req, Response& res) {
  auto id = vantage(store, req, res);
  if (!id) return;
  std::vector<rib::PeerState> list = store.Peers(*id);
  std::string out;
  JSONWriter w(out);
  w.BeginArray();
  for (const auto& p : list) peerJSON(w, p);
  w.EndArray();
  writeJSON(res, 200, std::move(out));
}

// Finds the paths for an address or a prefix. An exact entry for prefix= wins; failing that, the
// longest match for the address decides. Asking for a /24 that is not in the table can thus answer
// with the /16 that covers it, and "matched" tells the client which one it was.
void lpm(rib::Store& store, const rpki::SetSource& rpki, Request& req, Response& res) {
  auto id = vantage(store, req, res);
  if (!id) return;
  Params params = Params::Parse(req.raw_query);
  auto q = query(params);
  if (!q) {
    badRequest(res, q.error().Text());
    return;
  }
  auto table = store.Table(rib::Key{*id, q->rib, q->afi});

  IPPrefix matched;
  rib::PathList paths;
  bool found = false;
  if (q->prefix) {
    if (auto exact = table->Get(*q->prefix)) {
      matched = *q->prefix;  // as the client wrote it, host bits and all
      paths = std::move(*exact);
      found = true;
    }
  }
  if (!found) {
    // Reached for a plain ip= question and for a prefix= without an exact entry.
    auto hit = table->Lookup(q->addr);
    if (!hit) {
      notFound(res, "no covering prefix");
      return;
    }
    matched = hit->Matched;
    paths = std::move(hit->Paths);
  }
  bool stale = table->Stale();

  // The answer echoes the client's own text and not the parsed form.
  std::string_view raw = params.Get("ip");
  if (raw.empty()) raw = params.Get("prefix");
  std::string out;
  // A guess at the size that saves regrowth; a longer answer still fits, because the string grows.
  out.reserve(256 + paths.size() * 320);
  JSONWriter w(out);
  w.BeginObject();
  w.Key("afi");
  w.Int(q->afi);
  w.Key("matched");
  w.String(matched.String());
  w.Key("paths");
  PathStates states(rpki);
  pathList(w, paths, matched, states);
  w.Key("query");
  w.String(raw);
  w.Key("rib");
  w.String(rib::RibKindName(q->rib));
  w.Key("stale");
  w.Bool(stale);
  w.Key("vantage");
  w.String(*id);
  w.EndObject();
  writeJSON(res, 200, std::move(out));
}

void routes(rib::Store& store, const rpki::SetSource& rpki, Request& req, Response& res) {
  auto id = vantage(store, req, res);
  if (!id) return;
  Params params = Params::Parse(req.raw_query);
  auto q = detail::prefixQuery(params, res);
  if (!q) return;
  // 100 rows when limit= is missing or empty. A value out of range is refused and not clamped, so
  // 0 and 1001 both answer 400.
  int limit = 100;
  if (std::string_view l = params.Get("limit"); !l.empty()) {
    int64_t v = 0;
    if (!ParseDecimalInt(l, v) || v < 1 || v > 1000) {
      badRequest(res, "limit must be 1..1000");
      return;
    }
    limit = static_cast<int>(v);
  }
  // Stays at its default for the first page. On later pages the client sends back the "next" of
  // the page before, which is a prefix in plain text.
  IPPrefix cursor;
  if (std::string_view c = params.Get("cursor"); !c.empty()) {
    auto p = IPPrefix::Parse(c);
    if (!p) {
      badRequest(res, "cursor: " + p.error().Text());
      return;
    }
    cursor = *p;
  }
  auto table = store.Table(rib::Key{*id, q->rib, q->afi});
  rib::SubnetsPage page = table->Subnets(*q->prefix, cursor, limit);

  std::string out;
  size_t npaths = 0;
  for (const auto& r : page.Rows) npaths += r.Paths.size();
  out.reserve(256 + page.Rows.size() * 64 + npaths * 420);
  JSONWriter w(out);
  w.BeginObject();
  w.Key("afi");
  w.Int(q->afi);
  w.Key("more");
  w.Bool(page.More);
  w.Key("next");
  // Empty on the last page. An empty cursor= counts as none and would start again at the first
  // page, so clients must go by "more".
  w.String(page.More ? page.Next.String() : std::string());
  w.Key("prefix");
  w.String(q->prefix->String());
  w.Key("rib");
  w.String(rib::RibKindName(q->rib));
  w.Key("rows");
  w.BeginArray();
  PathStates states(rpki);
  for (const auto& r : page.Rows) toRowJSON(w, r, &states);
  w.EndArray();
  w.Key("vantage");
  w.String(*id);
  w.EndObject();
  writeJSON(res, 200, std::move(out));
}

// Asks every vantage about one address and sets the answers side by side. Both /prefix routes end
// here.
void prefixFanout(rib::Store& store, const rpki::SetSource& rpki, Request& req, Response& res) {
  std::string_view p = req.Param("p");
  // When the escapes cannot be decoded the raw text is kept, and the parsers below decide whether
  // it is usable.
  auto decoded = unescapePath(p);
  std::string text = decoded ? std::move(*decoded) : std::string(p);

  IPAddr addr;
  if (auto pfx = IPPrefix::Parse(text)) {
    // Only the network address is kept and the length is dropped: a /24 written with .77 at its
    // end asks about the .0 address.
    addr = pfx->Masked().Addr();
  } else if (auto a = IPAddr::Parse(text)) {
    addr = *a;
  } else {
    badRequest(res, "path must be an IP address or prefix (encode '/' as %2F)");
    return;
  }
  Params params = Params::Parse(req.raw_query);
  std::string_view rib_text = params.Get("rib");
  if (rib_text.empty()) rib_text = "loc-rib";
  std::string_view afi_text = params.Get("afi");
  // Anything but "4" or "6", a missing afi= included, falls back to the family of the address.
  int afi = afi_text == "4" ? 4 : afi_text == "6" ? 6 : AFIOf(addr);

  // Made in place: the answers are held inline, so a move would copy them.
  const auto kind = rib::ParseRibKind(rib_text);
  rib::FanoutResult fan = kind ? store.Fanout(*kind, afi, addr) : rib::FanoutResult();
  if (!kind) {
    // An unknown rib names no table: every vantage answers not found.
    for (auto& meta : store.Vantages()) fan.Answers.emplace_back().Vantage = std::move(meta.ID);
  }

  std::string out;
  out.reserve(256 + fan.Answers.size() * 480);
  JSONWriter w(out);
  w.BeginObject();
  w.Key("afi");
  w.Int(afi);
  w.Key("disagree");
  w.Bool(fan.Disagree);
  w.Key("query");
  w.String(text);
  w.Key("rib");
  w.String(rib_text);
  w.Key("vantages");
  w.BeginArray();
  PathStates states(rpki);
  // These keys and types are what MergePrefix demands of a member's record, so the two must change
  // together.
  for (const auto& a : fan.Answers) {
    w.BeginObject();
    w.Key("id");
    w.String(a.Vantage);
    w.Key("found");
    w.Bool(a.Found);
    w.Key("matched");
    w.String(a.Found ? a.Matched.String() : std::string());
    w.Key("stale");
    w.Bool(a.Stale);
    w.Key("best");
    // `Best` is an index into `Paths`, used only when it is set and in range. Otherwise "best" is
    // null, a value the merge accepts where it would refuse a missing key.
    if (a.Found && a.Best && *a.Best < a.Paths.size()) {
      toPathJSON(w, a.Paths[*a.Best], states(a.Matched, a.Paths[*a.Best]));
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  writeJSON(res, 200, std::move(out));
}

}  // namespace

// The lambdas hold the store by reference, so it must outlive the router. Those that need `rpki`
// keep a copy of their own, since the parameter is gone once this function returns.
Router v1Routes(rib::Store& store, rpki::SetSource rpki) {
  Router r;
  r.Get("/vantages", [&store](Request& q, Response& s) { vantages(store, q, s); });
  r.Get("/vantages/{v}/peers", [&store](Request& q, Response& s) { peers(store, q, s); });
  r.Get("/vantages/{v}/lpm", [&store, rpki](Request& q, Response& s) { lpm(store, rpki, q, s); });
  r.Get("/vantages/{v}/routes",
        [&store, rpki](Request& q, Response& s) { routes(store, rpki, q, s); });
  r.Get("/prefix/{p}",
        [&store, rpki](Request& q, Response& s) { prefixFanout(store, rpki, q, s); });
  r.Get("/vantages/{v}/covering",
        [&store, rpki](Request& q, Response& s) { covering(store, q, s, rpki); });
  r.Get("/search", [&store, rpki](Request& q, Response& s) { search(store, q, s, rpki); });
  r.Get("/diff", [&store, rpki](Request& q, Response& s) { diff(store, q, s, rpki); });
  // The same fan-out with the prefix in the query, for proxies that refuse
  // an encoded slash in a path.
  r.Get("/prefix", [&store, rpki](Request& q, Response& s) {
    // Copied into a string because the Params object is a temporary that is gone after this
    // statement.
    std::string p(Params::Parse(q.raw_query).Get("q"));
    if (!IPPrefix::Parse(p) && !IPAddr::Parse(p)) {
      badRequest(s, "q must be an IP address or prefix");
      return;
    }
    // prefixFanout unescapes its parameter, so the text is escaped here to come out of that step
    // unchanged.
    q.params = {{"p", escapePath(p)}};
    prefixFanout(store, rpki, q, s);
  });
  return r;
}

// Does not look at the store: it answers 200 whenever the server can run a handler at all.
void health(Request&, Response& res) {
  writeJSON(res, 200, statusBody("ok"));
}

// Unlike health this depends on the tables, so a process can be healthy and still answer 503 here.
void ready(const rib::Store& store, Request&, Response& res) {
  if (health::Ready(store)) {
    writeJSON(res, 200, statusBody("ready"));
  } else {
    writeJSON(res, 503, statusBody("no table has end-of-rib yet"));
  }
}

// The first gzip entry in the list decides. "br, gzip;q=0.5" gives true and "gzip;q=0" false; a
// lone "*" is not taken as gzip and gives false.
bool acceptsGzip(std::string_view ae) {
  while (!ae.empty()) {
    size_t comma = ae.find(',');
    std::string_view part = ae.substr(0, comma);
    // The rest is cut off before the entry is looked at, so the `continue` below still moves the
    // loop forward.
    ae = comma == std::string_view::npos ? std::string_view() : ae.substr(comma + 1);
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    size_t semi = part.find(';');
    std::string_view coding = trim(part.substr(0, semi));
    if (!EqualFold(coding, "gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = trim(part.substr(semi + 1));
    // A parameter other than q does not refuse the coding.
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') return true;
    param.remove_prefix(2);
    // q=0, q=0.0, q=0.000 refuse the coding; anything else accepts it.
    bool zero = !param.empty() && param[0] == '0';
    // With "0.000" every character is a zero or a dot, so the coding is refused; with "0.5" the 5
    // clears the flag and it is accepted.
    for (size_t i = 1; zero && i < param.size(); i++) zero = param[i] == '0' || param[i] == '.';
    return !zero;
  }
  return false;
}

// An empty result means failure. It cannot be mistaken for a good one, because even empty input
// compresses to a gzip header and trailer.
std::string gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16 selects the gzip wrapper of RFC 1952.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  // deflateBound gives the most that a single finishing call can produce, which is why there is
  // one deflate call and no loop. It has to come after deflateInit2, whose settings it takes into
  // account.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Runs before the result is checked, so zlib's state is freed on failure too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return {};
  return out;
}

void metricsHandler(Request& req, Response& res) {
  std::string text = metrics::Expose();
  res.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  if (acceptsGzip(req.headers.Get("Accept-Encoding"))) {
    std::string z = gzip(text);
    // The encoding header is set only once there is compressed data; after a failure the plain
    // text goes out below without it.
    if (!z.empty()) {
      res.Header().Set("Content-Encoding", "gzip");
      res.WriteHeader(200);
      res.WriteBody(std::move(z));
      return;
    }
  }
  res.WriteHeader(200);
  res.WriteBody(std::move(text));
}

}  // namespace vizo::api
