/*
 * Serves covering-prefix lookups, searches and diffs over the route store as JSON pages. Each
 * handler parses its query, gets its rows or page from the search code, and ends early with a
 * written refusal if a step fails. The body is then built in one string, sized beforehand from the
 * result. Small records go through JSONWriter, while hits and differences are written in bulk by
 * RecordWriter with key layouts built once. A PathStates object made per request supplies the
 * validation states for its paths.
 */
#include "api/internal/search_handlers.h"

#include <optional>

#include "api/internal/handlers.h"
#include "api/internal/json.h"
#include "api/internal/path_states.h"
#include "api/internal/query.h"
#include "api/internal/record_writer.h"
#include "base/text.h"
#include "search/search.h"

namespace vizo::api {

namespace {

// Only 404 keeps its meaning; a refusal with another status is answered as a bad request.
void refuse(Response& res, const search::Refusal& r) {
  if (r.status == 404) {
    notFound(res, r.message);
  } else {
    badRequest(res, r.message);
  }
}

// The paging keys of a page and the start of its results.
void resultsOpen(JSONWriter& w, bool more, const std::string& next) {
  w.Key("more");
  w.Bool(more);
  w.Key("next");
  w.String(next);
  w.Key("results");
  // The array stays open for the caller's records: the caller must end it, and then the object
  // around it.
  w.BeginArray();
}

// One search result, its keys in byte order, written in one piece as path
// records are: a page holds up to a thousand. `vantage` is the vantage's
// name as a JSON literal, made once per page.
void hitRecord(JSONWriter& w, const search::Hit& h, std::string_view vantage, PathStates& states) {
  // The numbers given to key() below are positions in this list, so a new or moved name means
  // renumbering those calls and keeping the values in step.
  static const RecordLayout<5> kHit({"afi", "path", "prefix", "rib", "vantage"});
  size_t depth;
  // Raw also fills in depth, so this line has to come before the first use of the layout.
  RecordWriter b(w.Raw(&depth));
  b.piece(kHit.key(depth, 0));
  b.put(h.afi == 4 ? "4" : "6", 1);
  b.piece(kHit.key(depth, 1));
  appendPathRecord(b, depth + 1, h.path, states(h.prefix, h.path));
  b.piece(kHit.key(depth, 2));
  b.prefix(h.prefix);
  b.piece(kHit.key(depth, 3));
  b.literal(rib::RibKindName(h.rib));
  b.piece(kHit.key(depth, 4));
  b.put(vantage);
  b.piece(kHit.close(depth));
}

// One difference, its keys in byte order, written in one piece.
void diffRecord(JSONWriter& w, const search::DiffItem& d, PathStates& states) {
  static const RecordLayout<5> kDiff({"a", "b", "change", "fields", "prefix"});
  size_t depth;
  RecordWriter b(w.Raw(&depth));
  b.piece(kDiff.key(depth, 0));
  appendPathList(b, depth + 1, d.a, &states, d.prefix);
  b.piece(kDiff.key(depth, 1));
  appendPathList(b, depth + 1, d.b, &states, d.prefix);
  b.piece(kDiff.key(depth, 2));
  b.literal(search::ChangeName(d.change));
  b.piece(kDiff.key(depth, 3));
  const search::FieldNameList fields = search::FieldNames(d.fields);
  // The list is opened by its first item, so an empty one has to be written whole. With two
  // fields, listItem gets true and then false, and listEnd closes the list.
  if (fields.empty()) {
    b.put("[]", 2);
  } else {
    for (size_t i = 0; i < fields.size(); i++) {
      b.listItem(depth + 1, i == 0);
      b.literal(fields[i]);
    }
    b.listEnd(depth + 1);
  }
  b.piece(kDiff.key(depth, 4));
  b.prefix(d.prefix);
  b.piece(kDiff.close(depth));
}

// The page that answers a question, or nullopt once its refusal is written.
template <class Req, class Page>
std::optional<Page> answer(const rib::Store& store, const Request& req, Response& res,
                           search::Outcome<Req> (*parse)(const search::Pairs&),
                           search::Outcome<Page> (*run)(const rib::Store&, const Req&)) {
  // On nullopt the response is already complete, so the caller must return without writing to it.
  auto parsed = parse(queryPairs(req.raw_query));
  if (!parsed) {
    refuse(res, parsed.error());
    return std::nullopt;
  }
  auto page = run(store, *parsed);
  if (!page) {
    refuse(res, page.error());
    return std::nullopt;
  }
  return std::move(*page);
}

}  // namespace

void covering(rib::Store& store, Request& req, Response& res, const rpki::SetSource& rpki) {
  std::string id(req.Param("v"));
  // An unknown vantage is a 404, but a known one without a table for this RIB and family still
  // gets a 200, with no rows and stale false.
  if (!store.Has(id)) {
    notFound(res, "unknown vantage " + Quote(id));
    return;
  }
  Params params = Params::Parse(req.raw_query);
  auto q = detail::prefixQuery(params, res);
  if (!q) return;
  auto table = store.FindTable(rib::Key{id, q->rib, q->afi});
  std::vector<rib::Row> rows;
  bool stale = false;
  if (table) {
    rows = search::Covering(*table, *q->prefix);
    stale = table->Stale();
  }

  size_t npaths = 0;
  for (const auto& r : rows) npaths += r.Paths.size();
  std::string out;
  // An estimate to avoid regrowing the string, not a limit: 2 rows with 5 paths reserve 256 + 128
  // + 2100 = 2484 bytes.
  out.reserve(256 + rows.size() * 64 + npaths * 420);
  JSONWriter w(out);
  w.BeginObject();
  w.Key("afi");
  w.Int(q->afi);
  w.Key("prefix");
  w.String(q->prefix->String());
  w.Key("rib");
  w.String(rib::RibKindName(q->rib));
  w.Key("rows");
  w.BeginArray();
  PathStates states(rpki);
  for (const auto& r : rows) toRowJSON(w, r, &states);
  w.EndArray();
  w.Key("stale");
  w.Bool(stale);
  w.Key("vantage");
  w.String(id);
  w.EndObject();
  writeJSON(res, 200, std::move(out));
}

void search(rib::Store& store, Request& req, Response& res, const rpki::SetSource& rpki) {
  auto parsed = search::ParseSearch(queryPairs(req.raw_query));
  if (!parsed) return refuse(res, parsed.error());
  // One snapshot for the filter and the records, so that a path the filter
  // kept as "invalid" is never rendered "valid" by a newer serial.
  std::shared_ptr<const rpki::VRPSet> vrps = rpki ? rpki() : nullptr;
  // Has to be built before vrps is moved into Search on the next line; afterwards the pointer may
  // be empty.
  PathStates states(vrps);
  auto page = search::Search(store, *parsed, std::move(vrps));
  if (!page) return refuse(res, page.error());

  std::string out;
  out.reserve(256 + page->results.size() * 600);
  JSONWriter w(out);
  w.BeginObject();
  resultsOpen(w, page->more, page->next);
  // Names are escaped once per vantage rather than once per hit. A hit's vantage field is an index
  // into page->vantages, so this list must keep the same order and length.
  std::vector<std::string> vantages;
  for (const auto& v : page->vantages) {
    vantages.emplace_back();
    AppendJSONString(vantages.back(), v);
  }
  for (const auto& h : page->results) hitRecord(w, h, vantages[h.vantage], states);
  w.EndArray();
  w.EndObject();
  writeJSON(res, 200, std::move(out));
}

void diff(rib::Store& store, Request& req, Response& res, const rpki::SetSource& rpki) {
  // ParseDiff and Diff fix the template's request and page types; either one's refusal has been
  // written by the time this returns empty.
  auto page = answer(store, req, res, search::ParseDiff, search::Diff);
  if (!page) return;

  size_t npaths = 0;
  for (const auto& d : page->results) npaths += d.a.size() + d.b.size();
  std::string out;
  // Both sides count towards the paths: 10 differences with 30 paths in total reserve 256 + 1600 +
  // 12600 = 14456 bytes.
  out.reserve(256 + page->results.size() * 160 + npaths * 420);
  JSONWriter w(out);
  w.BeginObject();
  // Without counts the key is left out rather than written as null. When present it comes first,
  // which keeps the keys in byte order ahead of "more".
  if (page->counts) {
    w.Key("counts");
    w.BeginObject();
    w.Key("changed");
    w.Int(page->counts->changed);
    w.Key("only_a");
    w.Int(page->counts->only_a);
    w.Key("only_b");
    w.Int(page->counts->only_b);
    w.Key("same");
    w.Int(page->counts->same);
    w.EndObject();
  }
  resultsOpen(w, page->more, page->next);
  // Diff is given no VRP set, so unlike in search() there is no filter whose snapshot the rendered
  // states must share.
  PathStates states(rpki);
  for (const auto& d : page->results) diffRecord(w, d, states);
  w.EndArray();
  w.EndObject();
  writeJSON(res, 200, std::move(out));
}

}  // namespace vizo::api
