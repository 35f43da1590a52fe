/*
 * Answers a GET for the whole cluster by putting the question to the members and merging what they
 * say, with the wrapped local handler doing this daemon's share. The call operator picks the way:
 * vantages and prefix go to the members in the view, search and history go through `pages`, a
 * per-vantage path goes to the one holder, and the rest stays local. `gather` sends the questions
 * and runs the local one meanwhile; its answers match its questions by index, which the code after
 * it relies on. `answerLocally` is the receiving end, for questions from other members.
 */
#include "api/internal/cluster_front.h"

#include <algorithm>

#include "api/internal/cluster_merge.h"
#include "api/internal/history_handlers.h"
#include "api/internal/json.h"
#include "api/internal/query.h"
#include "api/internal/router.h"
#include "base/text.h"
#include "search/request.h"

namespace vizo::api {

namespace {

using Clock = std::chrono::steady_clock;
using View = ClusterView;

// Bounded metric labels for answers no local route produced.
constexpr std::string_view kForwardedRoute = "/v1/vantages/{v}/...";

// One path segment: the standard path escaping, with '/' escaped too.
std::string escapeSegment(std::string_view id) {
  // The id has to stay one segment: a bare '/' would end it early when the path is split again, so
  // "a/b" becomes "a%2Fb".
  std::string out;
  for (char c : api::escapePath(id)) {
    if (c == '/') {
      out += "%2F";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Form encoding of one key or value.
void appendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string encodeQuery(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    appendQueryEscaped(out, k);
    out.push_back('=');
    appendQueryEscaped(out, v);
  }
  return out;
}

bool holds(const View& view, const std::string& member, std::string_view id) {
  auto it = view.vantages.find(member);
  return it != view.vantages.end() &&
         std::find(it->second.begin(), it->second.end(), id) != it->second.end();
}

// The member holding a vantage named as the answers show it: "v", or
// "member/v" for an id more than one member holds.
struct Owner {
  std::string member;
  std::string vantage;  // the id on that member
};
enum class Lookup { kFound, kUnknown, kAmbiguous };
Lookup owner(const View& view, std::string_view shown, Owner& out) {
  // The qualified form is tried first and split at the first slash: "m1/a/b" means id "a/b" on
  // member "m1". If that member does not hold it, the whole text is looked up as a plain id, since
  // an id may itself contain a slash.
  if (const size_t slash = shown.find('/'); slash != std::string_view::npos) {
    std::string m(shown.substr(0, slash));
    std::string_view v = shown.substr(slash + 1);
    if (holds(view, m, v)) {
      out = {std::move(m), std::string(v)};
      return Lookup::kFound;
    }
  }
  // This has to come before the scan, which would otherwise settle a clash silently in favour of
  // the first member listed.
  if (view.clashes.contains(shown)) return Lookup::kAmbiguous;
  for (const auto& m : view.members) {
    if (holds(view, m, shown)) {
      out = {m, std::string(shown)};
      return Lookup::kFound;
    }
  }
  return Lookup::kUnknown;
}

std::string ambiguous(std::string_view id) {
  return "vantage " + Quote(id) + " is held by more than one member; name it as member/vantage";
}

std::string target(std::string_view raw_path, std::string_view raw_query) {
  std::string out(raw_path);
  if (!raw_query.empty()) {
    out.push_back('?');
    out.append(raw_query);
  }
  return out;
}

// The query of a paged question, taken apart: what every member is asked
// alike, and the parts the cluster rewrites per member.
struct PagedQuery {
  Pairs base;
  std::vector<std::string> vantages;  // named, distinct, in order
  std::string limit, cursor;          // the first of each

  // What the question's own checks read: all but the vantages and cursor.
  Pairs Checked() const {
    Pairs p = base;
    if (!limit.empty()) p.emplace_back("limit", limit);
    return p;
  }
};

// Holds nothing but the cluster and the local handler, and its methods are const: what belongs to
// one request lives in locals, `req` and `res`, so one object can serve several requests at once
// without a lock of its own.
class ClusterFront {
 public:
  ClusterFront(std::shared_ptr<Cluster> cluster, Handler local)
      : cluster_(std::move(cluster)), local_(std::move(local)) {}

  void operator()(api::Request& req, api::Response& res) const {
    if (req.method != "GET" || !req.path_error.empty()) return local_(req, res);
    const std::string_view path = api::routePath(req);
    if (path == "/v1/vantages") return vantages(req, res);
    if (path == "/v1/prefix" || (path.starts_with("/v1/prefix/") && path.size() > 11 &&
                                 path.find('/', 11) == std::string_view::npos)) {
      return prefix(req, res);
    }
    if (path == "/v1/search") return search(req, res);
    if (path == "/v1/history") return history(req, res);
    constexpr std::string_view kPer = "/v1/vantages/";
    if (path.starts_with(kPer)) {
      const size_t slash = path.find('/', kPer.size());
      // Both the id and what follows it must be non-empty. In "/v1/vantages/r1/search" the slash
      // is at 15, the id is "r1" and "/search" is passed on; "/v1/vantages/r1" and
      // "/v1/vantages/r1/" stay local.
      if (slash != std::string_view::npos && slash > kPer.size() && slash + 1 < path.size()) {
        std::string_view seg = path.substr(kPer.size(), slash - kPer.size());
        std::optional<std::string> id;
        // Equal pointers mean that `path` is a view of the raw text, whose segment is still
        // escaped. Otherwise it is decoded already, and a second decoding would turn an id such as
        // "a%41" into "aA".
        if (path.data() == req.raw_path.data()) {
          id = api::unescapePath(seg);
        } else {
          id = std::string(seg);
        }
        if (id) return forward(req, res, *id, path.substr(slash));
      }
    }
    local_(req, res);
  }

 private:
  struct Question {
    std::string member;
    std::string raw_path;
    std::string raw_query;
  };

  Clock::time_point deadline(const api::Request& req) const {
    // Worked out afresh for each round of questions: a second round in `pages` gets a full query
    // timeout again, but is still capped by the request's own deadline.
    return std::min(req.deadline,
                    Clock::now() + std::chrono::nanoseconds(cluster_->QueryTimeout().ns));
  }

  // Runs this member's question locally while the others' are out; the
  // answers in the order of `qs`.
  std::vector<MemberAnswer> gather(api::Request& req, const std::vector<Question>& qs,
                                   api::Response& own) const {
    const std::string& self = cluster_->Self();
    std::vector<std::string> others, targets;
    std::vector<size_t> where;
    // qs.size() stands for "this member is not asked". For questions to a, self and c, `others` is
    // {a, c}, `where` is {0, 2} and self_at is 1, so got[1] lands in out[2].
    size_t self_at = qs.size();
    for (size_t i = 0; i < qs.size(); i++) {
      if (qs[i].member == self) {
        self_at = i;
        continue;
      }
      others.push_back(qs[i].member);
      targets.push_back(target(qs[i].raw_path, qs[i].raw_query));
      where.push_back(i);
    }
    auto runLocal = [&] {
      if (self_at == qs.size()) return;
      // Works on a copy, as the caller's request must keep its own path: `pages` may build a
      // second question from it after this has run.
      api::Request r = req;
      r.raw_path = qs[self_at].raw_path;
      r.raw_query = qs[self_at].raw_query;
      r.path = api::unescapePath(r.raw_path).value_or(r.raw_path);
      local_(r, own);
      if (!r.route.empty()) req.route = r.route;
    };
    // Called even when `others` is empty, because the local question runs inside it.
    std::vector<MemberAnswer> got = cluster_->Ask(others, targets, deadline(req), runLocal);
    std::vector<MemberAnswer> out(qs.size());
    for (size_t j = 0; j < got.size(); j++) out[where[j]] = std::move(got[j]);
    if (self_at != qs.size()) {
      // Status 0 means the handler set none, which counts as 200. The body is copied, as callers
      // may still send `own` itself.
      out[self_at] = {self, true, own.Status() == 0 ? 200 : own.Status(), own.Body()};
    }
    return out;
  }

  std::vector<Question> toEveryone(const View& view, const api::Request& req) const {
    std::vector<Question> qs;
    for (const auto& m : view.members) qs.push_back({m, req.raw_path, req.raw_query});
    return qs;
  }

  void vantages(api::Request& req, api::Response& res) const {
    req.route = "/v1/vantages";
    auto view = cluster_->View();
    api::Response own;
    auto answers = gather(req, toEveryone(*view, req), own);
    Merged m = MergeVantages(answers, view->clashes);
    if (!m.partial.empty()) res.Header().Set("Vizo-Partial", Join(m.partial, ","));
    api::writeJSON(res, 200, std::move(m.body));
  }

  void prefix(api::Request& req, api::Response& res) const {
    req.route = "/v1/prefix/{p}";
    auto view = cluster_->View();
    api::Response own;
    auto answers = gather(req, toEveryone(*view, req), own);
    // A question this member refuses is refused by all: its answer stands.
    if (own.Status() != 200) {
      res = std::move(own);
      return;
    }
    auto m = MergePrefix(answers, view->clashes);
    if (!m) {
      res = std::move(own);
      return;
    }
    api::writeJSON(res, 200, std::move(m->body));
  }

  void forward(api::Request& req, api::Response& res, const std::string& shown,
               std::string_view rest) const {
    auto view = cluster_->View();
    Owner o;
    switch (owner(*view, shown, o)) {
      case Lookup::kUnknown:
        return local_(req, res);  // this daemon's own 404
      case Lookup::kAmbiguous:
        req.route = kForwardedRoute;
        api::notFound(res, ambiguous(shown));
        return;
      case Lookup::kFound:
        break;
    }
    const std::string raw_path = "/v1/vantages/" + escapeSegment(o.vantage) + std::string(rest);
    if (o.member == cluster_->Self()) {
      // A plain id needs no rewriting. For "m1/r1" the local handler gets a copy of the request
      // whose path says "r1", the id it knows.
      if (o.vantage == shown) return local_(req, res);
      api::Request r = req;
      r.raw_path = raw_path;
      r.path = api::unescapePath(raw_path).value_or(raw_path);
      local_(r, res);
      req.route = r.route;
      return;
    }
    req.route = kForwardedRoute;
    // There is no local share to run, so Ask gets an empty function and has to accept one. One
    // member asked means one answer, which front() relies on.
    auto got = cluster_->Ask({o.member}, {target(raw_path, req.raw_query)}, deadline(req), {});
    const MemberAnswer& a = got.front();
    if (!a.answered) {
      api::writeError(res, 504, "member_unavailable",
                      "member " + Quote(o.member) + " did not answer in time");
      return;
    }
    relay(a, res);
  }

  // A forwarded answer as this daemon writes it: JSON re-rendered from the
  // tree, the router's short plain-text refusals as they are.
  static void relay(const MemberAnswer& a, api::Response& res) {
    // A status outside this list is not passed on, nor is a listed one whose body is neither
    // readable JSON nor the router's exact 404 text: both end in the 502 below. A readable answer
    // keeps its status, errors included.
    static constexpr int kStatuses[] = {200, 400, 404, 405, 500, 502, 503, 504};
    const bool known =
        std::find(std::begin(kStatuses), std::end(kStatuses), a.status) != std::end(kStatuses);
    if (known) {
      if (auto tree = ReadTree(a.body)) {
        std::string out;
        api::JSONWriter w(out);
        WriteTree(w, *tree);
        api::writeJSON(res, a.status, std::move(out));
        return;
      }
      if (a.status == 404 && a.body == "404 page not found\n") {
        res.Header().Set("Content-Type", "text/plain; charset=utf-8");
        res.WriteHeader(404);
        res.Write(a.body);
        return;
      }
    }
    api::writeError(res, 502, "invalid_answer",
                    "member " + Quote(a.member) + " sent an answer this daemon does not accept");
  }

  void search(Request& req, Response& res) const;
  void history(Request& req, Response& res) const;
  void pages(Request& req, Response& res, PageKind kind, const ClusterView& view,
             std::map<std::string, std::vector<std::string>>& scope, const PagedQuery& q,
             int64_t limit) const;

  std::shared_ptr<Cluster> cluster_;
  Handler local_;
};

PagedQuery splitQuery(std::string_view raw_query) {
  PagedQuery q;
  for (auto& kv : queryPairs(raw_query)) {
    if (kv.first == "vantage") {
      if (std::find(q.vantages.begin(), q.vantages.end(), kv.second) == q.vantages.end()) {
        q.vantages.push_back(std::move(kv.second));
      }
    } else if (kv.first == "limit") {
      // An empty value does not count as the first: "limit=&limit=5" gives 5. The cursor follows
      // the same rule.
      if (q.limit.empty()) q.limit = std::move(kv.second);
    } else if (kv.first == "cursor") {
      if (q.cursor.empty()) q.cursor = std::move(kv.second);
    } else {
      q.base.push_back(std::move(kv));
    }
  }
  return q;
}

void ClusterFront::search(Request& req, Response& res) const {
  req.route = "/v1/search";
  auto view = cluster_->View();
  PagedQuery q = splitQuery(req.raw_query);
  // The question's own checks first, in this daemon's order, so that a
  // refusal reads as it would without the cluster.
  auto parsed = search::ParseSearch(q.Checked());
  if (!parsed) {
    if (parsed.error().status == 404) {
      notFound(res, parsed.error().message);
    } else {
      badRequest(res, parsed.error().message);
    }
    return;
  }
  // The members in scope, each with the vantages named on it.
  std::map<std::string, std::vector<std::string>> scope;
  if (q.vantages.empty()) {
    for (const auto& m : view->members) scope[m];
  } else {
    for (const auto& shown : q.vantages) {
      Owner o;
      // One name that cannot be resolved refuses the whole question before a member is asked. With
      // r1 on both m1 and m2, and r2 on m2, naming "m1/r1" and "r2" gives m1 the list {r1} and m2
      // the list {r2}. A member with none of the named ids is left out.
      switch (owner(*view, shown, o)) {
        case Lookup::kUnknown:
          notFound(res, "unknown vantage " + Quote(shown));
          return;
        case Lookup::kAmbiguous:
          notFound(res, ambiguous(shown));
          return;
        case Lookup::kFound:
          scope[o.member].push_back(o.vantage);
      }
    }
  }
  pages(req, res, PageKind::kSearch, *view, scope, q, parsed->limit);
}

void ClusterFront::history(Request& req, Response& res) const {
  req.route = "/v1/history";
  auto view = cluster_->View();
  PagedQuery q = splitQuery(req.raw_query);
  Pairs checked = q.Checked();
  for (const auto& v : q.vantages) checked.emplace_back("vantage", v);
  auto parsed = parseHistoryParams(encodeQuery(checked), "");
  if (!parsed) {
    badRequest(res, parsed.error());
    return;
  }
  std::map<std::string, std::vector<std::string>> scope;
  for (const auto& m : view->members) scope[m];
  q.base = std::move(checked);  // history has no vantage filter: passed on as given
  q.vantages.clear();
  pages(req, res, PageKind::kHistory, *view, scope, q, parsed->limit);
}

// Pages run through the members one after another in name order, so a position is a member plus
// that member's own cursor. With a limit of 10, a holding 7 records and b 8, the first page takes
// 7 from a, has room for 3, asks b again for 3 and ends with a cursor made of b and b's own
// `next`. `scope` needs an entry for each member to ask; an empty list means no vantage filter.
void ClusterFront::pages(Request& req, Response& res, PageKind kind, const ClusterView& view,
                         std::map<std::string, std::vector<std::string>>& scope,
                         const PagedQuery& q, int64_t limit) const {
  // Drop the limit from base when history put it there; it is set per member.
  Pairs base;
  for (const auto& kv : q.base) {
    if (kv.first != "limit") base.push_back(kv);
  }
  std::vector<std::string> order;
  for (const auto& [m, _] : scope) order.push_back(m);
  size_t start = 0;
  std::string start_inner;
  if (!q.cursor.empty()) {
    auto c = decodeClusterCursor(q.cursor);
    // A cursor fits only a question whose scope has its member. One that cannot be decoded, or
    // names a member that has left the view or holds none of the vantages asked for, is refused
    // with 400.
    auto at = c ? std::find(order.begin(), order.end(), c->member) : order.end();
    if (at == order.end()) {
      badRequest(res, "cursor: invalid");
      return;
    }
    start = static_cast<size_t>(at - order.begin());
    start_inner = std::move(c->inner);
  }

  // `i` counts in `order`, while `answers` and `parts` below begin at `start`; hence start + i
  // when a member is asked again.
  auto question = [&](size_t i, int64_t n, const std::string& inner) {
    Pairs p = base;
    for (const auto& v : scope[order[i]]) p.emplace_back("vantage", v);
    p.emplace_back("limit", std::to_string(n));
    if (!inner.empty()) p.emplace_back("cursor", inner);
    return Question{order[i], req.raw_path, encodeQuery(p)};
  };
  std::vector<Question> qs;
  // Each is asked for the full limit at once, as it is not known yet how much the earlier ones
  // will give. Some records may go unused, but the members are not waited for one by one.
  for (size_t i = start; i < order.size(); i++) {
    qs.push_back(question(i, limit, i == start ? start_inner : std::string()));
  }
  Response own;
  std::vector<MemberAnswer> answers = gather(req, qs, own);

  // A refused question (bad parameter, stale cursor) is refused by every
  // member alike: this member's refusal, else the first other's, stands.
  if (own.Status() != 0 && own.Status() != 200) {
    res = std::move(own);
    return;
  }
  for (const auto& a : answers) {
    if (!a.answered || (a.status != 400 && a.status != 404)) continue;
    if (auto body = ReadError(a.body)) {
      writeJSON(res, a.status, std::move(*body));
      return;
    }
  }

  std::vector<std::optional<PagePart>> parts(answers.size());
  std::vector<std::string> partial;
  Timestamp oldest;
  for (size_t i = 0; i < answers.size(); i++) {
    if (answers[i].answered && answers[i].status == 200) {
      parts[i] = ReadPagePart(kind, answers[i].body);
    }
    // No answer, a status other than 200 or an unreadable page leaves the part empty; the member
    // is named as missing and the rest is still served.
    if (!parts[i]) {
      partial.push_back(answers[i].member);
    } else if (!parts[i]->oldest.IsZero() && (oldest.IsZero() || parts[i]->oldest < oldest)) {
      oldest = parts[i]->oldest;
    }
  }
  // Whether a member after the i-th has anything: the page then ends with
  // a cursor at that member's start.
  auto nextWithRecords = [&](size_t i) -> std::optional<size_t> {
    for (size_t j = i + 1; j < parts.size(); j++) {
      // A part with no records but `more` set counts as well, since its member has further to go.
      // If none is found the page carries no cursor, which spares the client an empty last page.
      if (parts[j] && (!parts[j]->records.empty() || parts[j]->more)) return j;
    }
    return std::nullopt;
  };

  // These point at records inside `parts`, so `parts` must stay as it is until RenderPage has run.
  std::vector<Hit> hits;
  std::optional<PagePart> refill;  // the cut member's shorter page
  bool more = false;
  std::string next;
  int64_t room = limit;
  for (size_t i = 0; i < parts.size() && room > 0; i++) {
    if (!parts[i]) continue;
    PagePart* part = &*parts[i];
    if (static_cast<int64_t>(part->records.size()) > room) {
      // A member's own cursor can only point where its page ended: ask it
      // again for just the room left.
      const std::string inner = i == 0 ? start_inner : std::string();
      Response own_again;
      std::vector<MemberAnswer> again = gather(req, {question(start + i, room, inner)}, own_again);
      if (again[0].answered && again[0].status == 200) {
        refill = ReadPagePart(kind, again[0].body);
      }
      if (!refill || static_cast<int64_t>(refill->records.size()) > room) {
        partial.push_back(answers[i].member);
        refill.reset();
        continue;
      }
      part = &*refill;
    }
    for (const Tree& r : part->records) hits.push_back({answers[i].member, &r});
    room -= static_cast<int64_t>(part->records.size());
    if (part->more) {
      more = true;
      // Later members are left for another page even if there is room, so that the rest of this
      // member's records come before theirs.
      next = encodeClusterCursor({answers[i].member, part->next});
      break;
    }
    // The page is full and this member is finished, so it has no cursor to give. If a gave exactly
    // 10 of 10 and b has records, the cursor is b with an empty inner part, and the next request
    // reads b from its beginning.
    if (room == 0) {
      if (auto j = nextWithRecords(i)) {
        more = true;
        next = encodeClusterCursor({answers[*j].member, ""});
      }
    }
  }
  // A failed second ask adds its name after those of the first round, so the list is put in order
  // here.
  std::sort(partial.begin(), partial.end());
  writeJSON(res, 200, RenderPage(kind, hits, more, next, oldest, partial, view.clashes));
}

}  // namespace

Handler clusterFront(std::shared_ptr<Cluster> cluster, Handler local) {
  auto front = std::make_shared<ClusterFront>(std::move(cluster), std::move(local));
  return [front](Request& req, Response& res) { (*front)(req, res); };
}

// `local` has to be the handler without the cluster in front of it; otherwise a question from one
// member would be sent out to the members again.
LocalAnswer answerLocally(const Handler& local, std::string_view raw_path,
                          std::string_view raw_query,
                          std::chrono::steady_clock::time_point deadline, size_t max_body) {
  Response res;
  Request req;
  req.method = "GET";
  req.raw_path = raw_path;
  req.raw_query = raw_query;
  if (auto p = unescapePath(req.raw_path)) {
    req.path = std::move(*p);
  } else {
    req.path = req.raw_path;
    req.path_error = pathEscapeError(req.raw_path);
  }
  req.remote = "cluster";
  req.deadline = deadline;
  try {
    local(req, res);
  } catch (...) {
    // The failure recovery sits outside `local`; a failure answers 500
    // here too rather than ending the thread that delivers questions.
    res = Response();
    writeError(res, 500, "internal", "internal error");
  }
  // The whole answer is replaced, as a cut one would not parse. The asking member relays these
  // words for a forwarded vantage path, and counts this member as missing in a search or history.
  if (res.Body().size() > max_body) {
    res = Response();
    writeError(res, 502, "answer_too_large",
               "the answer is larger than the message bus carries; ask a narrower question");
  }
  return {res.Status() == 0 ? 200 : res.Status(), std::move(res.MutableBody())};
}

}  // namespace vizo::api
