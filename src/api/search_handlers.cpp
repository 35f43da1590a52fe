#include "api/internal/search_handlers.h"

#include <optional>

#include "api/internal/handlers.h"
#include "api/internal/json.h"
#include "api/internal/query.h"
#include "base/text.h"
#include "search/search.h"

namespace vizo::api {

namespace {

void pathList(JSONWriter& w, const rib::PathList& paths) {
  w.BeginArray();
  for (const auto& p : paths) toPathJSON(w, p);
  w.EndArray();
}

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
  w.BeginArray();
}

// One search result, its keys in byte order, written in one piece as path
// records are: a page holds up to a thousand.
void hitRecord(JSONWriter& w, const search::Hit& h, const std::string& vantage) {
  size_t depth;
  std::string& out = w.Raw(&depth);
  const std::string inner(depth + 1, ' ');
  out += "{\n";
  out += inner;
  out += "\"afi\": ";
  out += h.afi == 4 ? "4" : "6";
  out += ",\n";
  out += inner;
  out += "\"path\": ";
  appendPathRecord(out, depth + 1, h.path);
  out += ",\n";
  out += inner;
  out += "\"prefix\": \"";
  h.prefix.AppendTo(out);
  out += "\",\n";
  out += inner;
  out += "\"rib\": \"";
  out += rib::RibKindName(h.rib);
  out += "\",\n";
  out += inner;
  out += "\"vantage\": ";
  AppendJSONString(out, vantage);
  out += "\n";
  out.append(depth, ' ');
  out += "}";
}

// A list as the writer lays it out at `depth`: "[]" when empty, else one
// element a line, one level deeper.
template <class List, class Each>
void listAt(std::string& out, size_t depth, const List& list, Each each) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += "[";
  for (size_t i = 0; i < list.size(); i++) {
    out += i == 0 ? "\n" : ",\n";
    out.append(depth + 1, ' ');
    each(list[i]);
  }
  out += "\n";
  out.append(depth, ' ');
  out += "]";
}

// One difference, its keys in byte order, written in one piece.
void diffRecord(JSONWriter& w, const search::DiffItem& d) {
  size_t depth;
  std::string& out = w.Raw(&depth);
  const std::string inner(depth + 1, ' ');
  auto paths = [&](const rib::PathList& l) {
    listAt(out, depth + 1, l, [&](const rib::Path& p) { appendPathRecord(out, depth + 2, p); });
  };
  out += "{\n";
  out += inner;
  out += "\"a\": ";
  paths(d.a);
  out += ",\n";
  out += inner;
  out += "\"b\": ";
  paths(d.b);
  out += ",\n";
  out += inner;
  out += "\"change\": \"";
  out += search::ChangeName(d.change);
  out += "\",\n";
  out += inner;
  out += "\"fields\": ";
  listAt(out, depth + 1, search::FieldNames(d.fields), [&](std::string_view f) {
    out += '"';
    out += f;
    out += '"';
  });
  out += ",\n";
  out += inner;
  out += "\"prefix\": \"";
  d.prefix.AppendTo(out);
  out += "\"\n";
  out.append(depth, ' ');
  out += "}";
}

// The page that answers a question, or nullopt once its refusal is written.
template <class Req, class Page>
std::optional<Page> answer(const rib::Store& store, const Request& req, Response& res,
                           search::Outcome<Req> (*parse)(const search::Pairs&),
                           search::Outcome<Page> (*run)(const rib::Store&, const Req&)) {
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

void covering(rib::Store& store, Request& req, Response& res) {
  std::string id(req.Param("v"));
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
  for (const auto& r : rows) {
    w.BeginObject();
    w.Key("prefix");
    w.Prefix(r.Prefix);
    w.Key("paths");
    pathList(w, r.Paths);
    w.EndObject();
  }
  w.EndArray();
  w.Key("stale");
  w.Bool(stale);
  w.Key("vantage");
  w.String(id);
  w.EndObject();
  writeJSON(res, 200, std::move(out));
}

void search(rib::Store& store, Request& req, Response& res) {
  auto page = answer(store, req, res, search::ParseSearch, search::Search);
  if (!page) return;

  std::string out;
  out.reserve(256 + page->results.size() * 600);
  JSONWriter w(out);
  w.BeginObject();
  resultsOpen(w, page->more, page->next);
  for (const auto& h : page->results) hitRecord(w, h, page->vantages[h.vantage]);
  w.EndArray();
  w.EndObject();
  writeJSON(res, 200, std::move(out));
}

void diff(rib::Store& store, Request& req, Response& res) {
  auto page = answer(store, req, res, search::ParseDiff, search::Diff);
  if (!page) return;

  size_t npaths = 0;
  for (const auto& d : page->results) npaths += d.a.size() + d.b.size();
  std::string out;
  out.reserve(256 + page->results.size() * 160 + npaths * 420);
  JSONWriter w(out);
  w.BeginObject();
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
  for (const auto& d : page->results) diffRecord(w, d);
  w.EndArray();
  w.EndObject();
  writeJSON(res, 200, std::move(out));
}

}  // namespace vizo::api
