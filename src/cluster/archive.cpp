/*
 * Answers history questions by scanning a JetStream stream forward, once for each question. Older
 * turns the question into a subject filter, looks up the last message under it to fix where the
 * scan ends, then reads on in stream order through an ordered consumer. Each body goes through
 * ParseStoredEvent, which yields the checked fields used for matching, or nothing. Matches collect
 * in a queue bounded by the page limit, and the page returns their original bodies newest first,
 * with a cursor when older matches were dropped.
 */
#include "cluster/archive.h"

#include <boost/json.hpp>
#include <deque>

#include "api/internal/stored_json.h"
#include "cluster/subject.h"

namespace vizo::cluster {
namespace json = boost::json;
namespace {

// The keys an event may carry (api's event form); anything else is not ours.
bool KnownKey(std::string_view k) {
  static constexpr std::string_view kKeys[] = {"afi",    "kind", "path", "path_id", "peer",
                                               "prefix", "rib",  "seq",  "time",    "vantage"};
  for (std::string_view known : kKeys) {
    if (k == known) return true;
  }
  return false;
}

// Null means a missing key or a value that is not a string, so callers need a single check.
const json::string* StringAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr ? v->if_string() : nullptr;
}

// Boost.JSON parses 7 as a signed integer and uses the unsigned kind only above INT64_MAX, so both
// kinds have to be accepted. Negative numbers and 7.0 give nullopt.
std::optional<uint64_t> UintAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

// The subject filter of a question: one table's own subject, or one rib
// and family across vantages.
std::string FilterFor(std::string_view member, const history::ArchiveQuery& q) {
  if (!q.vantage.empty()) return EventSubject(member, {q.vantage, q.rib, q.afi});
  std::string s = EventSubject(member, {"*", q.rib, q.afi});
  // EventSubject escapes the '*'; the wildcard has to stay one.
  size_t at = s.find("%2A");
  return s.replace(at, 3, "*");
}

// Lets Older return from any point without leaking: either handle may still be null, and the
// subscription goes before the context it was made from.
struct Subscription {
  natsSubscription* sub = nullptr;
  jsCtx* js = nullptr;
  ~Subscription() {
    if (sub != nullptr) {
      natsSubscription_Unsubscribe(sub);
      natsSubscription_Destroy(sub);
    }
    if (js != nullptr) jsCtx_Destroy(js);
  }
};

}  // namespace

std::optional<StoredEvent> ParseStoredEvent(std::string_view body) {
  // Checked before parsing, so an oversized body costs no parse: 65536 bytes pass, 65537 do not.
  if (body.size() > kMaxStoredEventBytes) return std::nullopt;
  json::parse_options opt;
  opt.max_depth = api::kMaxStoredDepth + 1;
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(body.data(), body.size()), ec, {}, opt);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  for (const auto& kv : o) {
    if (!KnownKey(std::string_view(kv.key().data(), kv.key().size()))) return std::nullopt;
  }
  if (!api::writableJSON(v)) return std::nullopt;
  StoredEvent e;
  auto seq = UintAt(o, "seq");
  auto afi = UintAt(o, "afi");
  // These pointers refer into v and end with it, which is why the vantage is copied into the
  // result.
  const json::string* time = StringAt(o, "time");
  const json::string* vantage = StringAt(o, "vantage");
  const json::string* ribname = StringAt(o, "rib");
  const json::string* prefix = StringAt(o, "prefix");
  const json::string* kind = StringAt(o, "kind");
  if (!seq || !afi || (*afi != 4 && *afi != 6) || !time || !vantage || vantage->empty() ||
      !ribname || !prefix || !kind || (*kind != "announce" && *kind != "withdraw")) {
    return std::nullopt;
  }
  auto t = ParseRFC3339(std::string_view(time->data(), time->size()));
  auto r = rib::ParseRibKind(std::string_view(ribname->data(), ribname->size()));
  auto p = IPPrefix::Parse(std::string_view(prefix->data(), prefix->size()));
  if (!t || !r || !p || AFIOf(p->Addr()) != static_cast<int>(*afi)) return std::nullopt;
  e.seq = *seq;
  e.time = *t;
  e.table = {std::string(vantage->data(), vantage->size()), *r, static_cast<int>(*afi)};
  e.prefix = *p;
  return e;
}

Result<history::ArchivePage> StreamArchive::Older(const history::ArchiveQuery& q) const {
  history::ArchivePage page;
  // Stream positions start at 1, so a cursor of 1 or 0 has nothing before it; leaving here also
  // keeps before_position - 1 from wrapping. A zero limit would leave no kept event to take the
  // next cursor from.
  if (q.limit == 0 || q.before_position <= 1) return page;
  natsConnection* nc = conn_.Native();
  if (nc == nullptr || !conn_.Connected()) return Fail("archive: nats is not connected");
  Subscription s;
  jsOptions jo;
  jsOptions_Init(&jo);
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(q.deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
  };
  jo.Wait = std::max<int64_t>(1, left());
  if (natsStatus st = natsConnection_JetStream(&s.js, nc, &jo); st != NATS_OK) {
    return Fail("archive: " + StatusText(st));
  }
  const std::string filter = FilterFor(member_, q);

  // Where the filter's messages end now: nothing newer is read, so a busy
  // export never keeps the scan going.
  natsMsg* last = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = js_GetLastMsg(&last, s.js, stream_.c_str(), filter.c_str(), &jo, &jerr);
  // A filter without messages, or no stream at all, is an empty history and not an error.
  if (st == NATS_NOT_FOUND || jerr == JSNoMessageFoundErr || jerr == JSStreamNotFoundErr) {
    return page;
  }
  if (st != NATS_OK) return Fail("archive: " + StatusText(st));
  // With the last match at 900 and a cursor of 501 the scan ends at 500; with the last match at
  // 400 it ends at 400.
  const uint64_t end = std::min(natsMsg_GetSequence(last), q.before_position - 1);
  const int64_t last_time = natsMsg_GetTime(last);
  natsMsg_Destroy(last);
  // The stream's time of a message is never before its event's.
  if (!q.since.IsZero() && last_time < q.since.UnixNanos()) return page;

  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream_.c_str();
  // The loop relies on rising positions, both to stop at end and to find the oldest match at the
  // front of the queue.
  so.Ordered = true;
  if (!q.since.IsZero()) {
    so.Config.DeliverPolicy = js_DeliverByStartTime;
    so.Config.OptStartTime = q.since.UnixNanos();
  } else {
    so.Config.DeliverPolicy = js_DeliverAll;
  }
  st = js_SubscribeSync(&s.sub, s.js, filter.c_str(), &jo, &so, &jerr);
  if (st != NATS_OK) return Fail("archive: subscribe: " + StatusText(st));

  std::deque<history::ArchivedEvent> kept;
  const IPPrefix want = q.prefix.Masked();
  // Timeouts count as turns too, since continue also runs the increment.
  for (uint64_t scanned = 0;; scanned++) {
    const int64_t ms = left();
    if (ms <= 0) return Fail("archive: deadline passed; ask with a later since");
    if (scanned >= kMaxScanned) {
      return Fail("archive: more than " + std::to_string(kMaxScanned) +
                  " stored events to read; ask with a later since");
    }
    natsMsg* m = nullptr;
    st = natsSubscription_NextMsg(&m, s.sub, ms);
    if (st == NATS_TIMEOUT) continue;  // the deadline check above ends it
    if (st != NATS_OK) return Fail("archive: read: " + StatusText(st));
    jsMsgMetaData* meta = nullptr;
    uint64_t pos = 0, pending = 0;
    if (natsMsg_GetMetaData(&meta, m) == NATS_OK) {
      pos = meta->Sequence.Stream;
      pending = meta->NumPending;
      jsMsgMetaData_Destroy(meta);
    }
    // A message without metadata keeps position 0 and is skipped. The end need not be a match
    // itself: with matches at 400 and 600 and end at 500, it is 600 that stops the scan.
    if (pos == 0 || pos > end) {
      natsMsg_Destroy(m);
      if (pos > end) break;
      continue;
    }
    // Only a view into the message, so a match is copied into a string before the message is
    // destroyed.
    std::string_view body(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    if (auto e = ParseStoredEvent(body)) {
      bool table = (q.vantage.empty() || e->table.Vantage == q.vantage) && e->table.Rib == q.rib &&
                   e->table.AFI == q.afi;
      bool prefix = q.longer ? want.Covers(e->prefix) : e->prefix.Masked() == want;
      bool in_time =
          (q.since.IsZero() || e->time >= q.since) && (q.until.IsZero() || e->time <= q.until);
      // The journal still holds this run's events from its oldest on.
      const char* id = nullptr;
      if (natsMsgHeader_Get(m, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) {
        auto parsed = ParseMessageID(id, member_);
        // With journal_first_seq 1000, this run's event 1000 is left out and 999 stays; events of
        // other runs stay whatever their seq, as sequences are compared only within one run.
        if (parsed && parsed->run == run_id_ && e->seq >= q.journal_first_seq) in_time = false;
      }
      if (table && prefix && in_time) {
        kept.push_back({pos, e->time, std::string(body)});
        // With limit 2 and matches at 10, 20 and 30, 10 is dropped and the page holds 30 and 20.
        // The next cursor is then 20, so the following page ends at 19 and finds 10.
        if (kept.size() > q.limit) {
          kept.pop_front();
          page.more = true;
        }
      }
    }
    natsMsg_Destroy(m);
    // Nothing pending also ends the scan, or it would wait for the deadline if the message at end
    // were gone by now.
    if (pos == end || pending == 0) break;
  }
  page.events.assign(kept.rbegin(), kept.rend());
  if (page.more) page.next_before = page.events.back().position;
  return page;
}

}  // namespace vizo::cluster
