/*
 * Serves recorded route events page by page, for one vantage or for all. The query string is
 * parsed into HistoryParams, the journal gives the recent events, and the archive fills the rest
 * of the page when the question reaches back past the journal. Both parts go into one JSON answer
 * with a cursor for the next page. The cursor holds a fingerprint of the question and a position
 * whose top bit tells archive from journal, so it is accepted only with the question it came from.
 */
#include "api/internal/history_handlers.h"

#include "api/internal/event_json.h"
#include "api/internal/handlers.h"
#include "api/internal/json.h"
#include "api/internal/query.h"
#include "api/internal/stored_json.h"
#include "base/decimal.h"
#include "base/text.h"
#include "search/cursor.h"

namespace vizo::api {

namespace {

// 17 bytes: the kind at 0, the fingerprint at 1 to 8 and the position at 9 to 16. historyCursor
// writes this layout and parseHistoryParams reads it at those offsets.
constexpr size_t kCursorBody = 1 + 8 + 8;  // kind, fingerprint, before

// Most significant byte first, so 0x0102 becomes six zero bytes, then 01 and 02. getBE is the
// inverse.
void putBE(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 7; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Reads eight bytes without a bounds check; the caller must have checked the size.
uint64_t getBE(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (size_t i = at; i < at + 8; i++) v = v << 8 | b[i];
  return v;
}

// FNV-1a over the question's canonical parts, each closed by a byte no
// part holds.
uint64_t fingerprintOf(std::string_view vantage, const HistoryParams& p) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto add = [&h](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    // Without the closing byte the parts "ab", "c" and "a", "bc" would hash alike.
    h = (h ^ 0xFF) * 0x100000001b3ull;
  };
  // The limit is left out, so a client may change it between pages. The prefix goes in masked, so
  // host bits make no difference. Changing the parts or their order makes cursors already handed
  // out invalid.
  add("history");
  add(vantage);
  add(rib::RibKindName(p.rib));
  add(std::to_string(p.afi));
  add(p.prefix.Masked().String());
  add(p.match == history::Match::kLonger ? "longer" : "exact");
  add(std::to_string(p.since.UnixNanos()));
  add(std::to_string(p.until.UnixNanos()));
  return h;
}

tl::unexpected<std::string> bad(std::string m) {
  return tl::unexpected<std::string>(std::move(m));
}

// A missing or empty time gives the zero Timestamp, which the code below treats as an open end.
tl::expected<Timestamp, std::string> parseTime(const Params& params, std::string_view key) {
  std::string_view v = params.Get(key);
  if (v.empty()) return Timestamp();
  auto t = ParseRFC3339(v);
  if (!t) return bad(std::string(key) + ": " + t.error().Text());
  return *t;
}

// A cursor's `before` with this bit set is a position in the archive: the
// journal's part of the question is behind it.
constexpr uint64_t kArchiveCursor = uint64_t{1} << 63;

// The part of a page older than the journal, when the question asks for it
// (a `since` before the journal's oldest event) and the journal's part is
// used up; nullopt when the archive has nothing to add.
struct Older {
  history::ArchivePage page;
};

// Has three outcomes: an error when the archive failed, an empty optional when it has no part in
// this page, and otherwise its page.
Result<std::optional<Older>> olderPart(const history::Journal& journal,
                                       const history::Archive* archive, const HistoryParams& p,
                                       std::string_view vantage, const history::Page& page,
                                       Request& req) {
  // UINT64_MAX stands for no cursor and has the top bit set as well, so it must be ruled out
  // before the bit is tested.
  const bool in_archive = p.before != UINT64_MAX && (p.before & kArchiveCursor) != 0;
  if (archive == nullptr || p.since.IsZero()) return std::optional<Older>();
  // The journal already reaches back to `since`. With an empty journal there is no oldest time to
  // compare, and the question goes on to the archive.
  if (!page.oldest.IsZero() && p.since >= page.oldest) return std::optional<Older>();
  if (!in_archive && (page.more || page.events.size() >= static_cast<size_t>(p.limit))) {
    return std::optional<Older>();
  }
  // The limit is the room left on the page: with a limit of 100 and 30 journal events the archive
  // is asked for 70. It is at least 1, because a full journal page has returned above. The marker
  // bit is cleared from the position, as it belongs to the cursor alone.
  history::ArchiveQuery q{
      .vantage = std::string(vantage),
      .rib = p.rib,
      .afi = p.afi,
      .prefix = p.prefix,
      .longer = p.match == history::Match::kLonger,
      .since = p.since,
      .until = p.until,
      .journal_first_seq = journal.Snapshot().first_seq,
      .before_position = in_archive ? p.before & ~kArchiveCursor : UINT64_MAX,
      .limit = static_cast<size_t>(p.limit) - page.events.size(),
      // A second for the answer itself before the request's deadline.
      .deadline = req.deadline == std::chrono::steady_clock::time_point::max()
                      ? std::chrono::steady_clock::now() + std::chrono::seconds(29)
                      : req.deadline - std::chrono::seconds(1)};
  auto older = archive->Older(q);
  if (!older) return Fail(older.error());
  return std::optional<Older>(Older{std::move(*older)});
}

void answer(const history::Journal& journal, const history::Archive* archive,
            const HistoryParams& p, std::string_view vantage, std::vector<uint32_t> tables,
            Request& req, Response& res) {
  // The same test as in olderPart, and the two must agree: here it empties the journal's part,
  // there it hands the position to the archive.
  const bool in_archive = p.before != UINT64_MAX && (p.before & kArchiveCursor) != 0;
  // A cursor into the archive still reads the journal for its oldest
  // time, but none of its events (they came on earlier pages).
  const history::Page page = journal.History({.tables = std::move(tables),
                                              .prefix = p.prefix,
                                              .match = p.match,
                                              .since = p.since,
                                              .until = p.until,
                                              .before = in_archive ? 1 : p.before,
                                              .limit = static_cast<size_t>(p.limit)});
  if (page.too_wide) {
    badRequest(res, "match=longer: more than " + std::to_string(history::kMaxLongerPrefixes) +
                        " prefixes under " + p.prefix.Masked().String() +
                        " have history; ask for a narrower prefix");
    return;
  }
  auto older = olderPart(journal, archive, p, vantage, page, req);
  // `older` wraps an optional in a result: this tests for failure, while `*older` below tests
  // whether there is an archive part. A failure answers 503 even if journal events were found, so
  // a cut-off page does not pass for the whole history.
  if (!older) {
    writeError(
        res, 503, "unavailable",
        "history before " + FormatRFC3339(page.oldest) +
            " is kept in the cluster's stream, which did not answer: " + older.error().Text());
    return;
  }
  std::string out;
  out.reserve(256 + page.events.size() * 700);
  JSONWriter w(out);
  w.BeginObject();
  w.Key("events");
  w.BeginArray();
  for (const auto& e : page.events) eventJSON(w, e);
  if (*older) {
    for (const auto& e : (*older)->page.events) storedEventJSON(w, e.line);
  }
  w.EndArray();
  bool more = page.more;
  uint64_t next = page.next_before;
  // olderPart returns a page only when the journal's part is used up, so the archive's position
  // replaces the journal's. The added bit sends the next request straight to the archive.
  if (*older) {
    more = (*older)->page.more;
    next = kArchiveCursor | (*older)->page.next_before;
  }
  w.Key("more");
  w.Bool(more);
  w.Key("next");
  w.String(more ? historyCursor(p.fingerprint, next) : "");
  w.Key("oldest");
  w.Time(page.oldest);
  w.EndObject();
  writeJSON(res, 200, std::move(out));
}

}  // namespace

std::string historyCursor(uint64_t fingerprint, uint64_t before) {
  std::vector<uint8_t> b;
  b.push_back(static_cast<uint8_t>(search::CursorKind::kHistory));
  putBE(b, fingerprint);
  putBE(b, before);
  return search::SealToken(std::move(b));
}

// Turns the query string into a checked question or an error text for the client. `vantage` is
// used only for the fingerprint and is empty when the question covers all vantages.
tl::expected<HistoryParams, std::string> parseHistoryParams(std::string_view raw_query,
                                                            std::string_view vantage) {
  Params params = Params::Parse(raw_query);
  if (params.Get("prefix").empty()) return bad("prefix= required");
  // The question is always about prefix=, as with routes.
  params.Drop("ip");
  auto q = query(params);
  if (!q) return bad(q.error().Text());
  HistoryParams p;
  // prefix= is not empty and ip= has been dropped, so a successful query holds a prefix.
  p.prefix = *q->prefix;
  p.rib = q->rib;
  p.afi = q->afi;
  if (std::string_view m = params.Get("match"); !m.empty()) {
    if (m == "exact") {
      p.match = history::Match::kExact;
    } else if (m == "longer") {
      p.match = history::Match::kLonger;
    } else {
      return bad("match must be exact or longer");
    }
  }
  auto since = parseTime(params, "since");
  if (!since) return tl::unexpected(since.error());
  p.since = *since;
  auto until = parseTime(params, "until");
  if (!until) return tl::unexpected(until.error());
  p.until = *until;
  // Checked only when both ends are given; equal times are allowed.
  if (!p.since.IsZero() && !p.until.IsZero() && p.until < p.since) {
    return bad("until is before since");
  }
  if (std::string_view l = params.Get("limit"); !l.empty()) {
    int64_t v = 0;
    if (!ParseDecimalInt(l, v) || v < 1 || v > 1000) return bad("limit must be 1..1000");
    p.limit = static_cast<int>(v);
  }
  // Must come after every field that the fingerprint covers is set, and before the cursor is
  // compared with it.
  p.fingerprint = fingerprintOf(vantage, p);
  if (std::string_view c = params.Get("cursor"); !c.empty()) {
    auto body = search::OpenToken(c);
    // The size is tested first because the index and the getBE calls rely on it. A cursor made for
    // another vantage, prefix or time range fails on the fingerprint.
    if (!body || body->size() != kCursorBody ||
        (*body)[0] != static_cast<uint8_t>(search::CursorKind::kHistory) ||
        getBE(*body, 1) != p.fingerprint) {
      return bad("cursor: invalid");
    }
    p.before = getBE(*body, 9);
    // Nothing can come before position 0.
    if (p.before == 0) return bad("cursor: invalid");
  }
  return p;
}

void vantageHistory(const rib::Store& store, const history::Journal& journal,
                    const history::Archive* archive, Request& req, Response& res) {
  const std::string id(req.Param("v"));
  if (!store.Has(id)) {
    notFound(res, "unknown vantage " + Quote(id));
    return;
  }
  // With the id in the fingerprint, a cursor from one vantage is refused at another.
  auto p = parseHistoryParams(req.raw_query, id);
  if (!p) {
    badRequest(res, p.error());
    return;
  }
  const rib::Key key{id, p->rib, p->afi};
  answer(journal, archive, *p, id,
         journal.FindTables([&key](const rib::Key& k) { return k == key; }), req, res);
}

// The empty vantage goes into both the fingerprint and the archive query, and the journal's tables
// are chosen by rib and afi alone.
void allHistory(const history::Journal& journal, const history::Archive* archive, Request& req,
                Response& res) {
  auto p = parseHistoryParams(req.raw_query, "");
  if (!p) {
    badRequest(res, p.error());
    return;
  }
  answer(journal, archive, *p, "",
         journal.FindTables([&p](const rib::Key& k) { return k.Rib == p->rib && k.AFI == p->afi; }),
         req, res);
}

}  // namespace vizo::api
