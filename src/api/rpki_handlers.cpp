/*
 * Answers two RPKI questions as JSON: how the caches are doing, and how a prefix and origin
 * validate against the current VRPs. Each handler takes its data from the client in one call,
 * builds the body in a string and hands that to writeJSON. For validation, validateQuery turns the
 * raw parameters into typed values first, and its error text becomes the bad-request answer.
 */
#include "api/internal/rpki_handlers.h"

#include <charconv>

#include "api/internal/json.h"
#include "api/internal/query.h"
#include "base/text.h"

namespace vizo::api {
namespace {

// Accepts "AS64496", "as64496" and "64496" alike. A bare "AS" keeps its letters and fails the
// digit check below.
std::optional<uint32_t> parseASN(std::string_view s) {
  if (s.size() > 2 && (s[0] == 'A' || s[0] == 'a') && (s[1] == 'S' || s[1] == 's')) {
    s.remove_prefix(2);
  }
  uint32_t v = 0;
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so the pointer check is what rejects "64496x".
  // 4294967296 does not fit 32 bits and is rejected through ec.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

void vrpList(JSONWriter& w, const std::vector<rpki::VRP>& vrps) {
  w.BeginArray();
  for (const rpki::VRP& v : vrps) {
    w.BeginObject();
    w.Key("asn");
    w.Uint(v.ASN);
    w.Key("max_length");
    w.Uint(v.MaxLength);
    w.Key("prefix");
    w.String(v.Prefix.String());
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

void rpkiStatus(const rpki::Client& client, Request&, Response& res) {
  const rpki::Overview o = client.Snapshot();
  std::string out;
  JSONWriter w(out);
  w.BeginObject();
  w.Key("caches");
  w.BeginArray();
  for (const rpki::CacheStatus& c : o.caches) {
    w.BeginObject();
    w.Key("address");
    w.String(c.address);
    w.Key("preference");
    w.Int(c.preference);
    w.Key("state");
    w.String(c.state);
    w.Key("version");
    w.Uint(c.version);
    w.Key("session_id");
    w.Uint(c.session_id);
    w.Key("serial");
    w.Uint(c.serial);
    w.Key("last_update");
    w.Time(c.last_update);
    w.Key("last_error");
    w.String(c.last_error);
    w.EndObject();
  }
  w.EndArray();
  w.Key("expired");
  w.Bool(o.expired);
  w.Key("vrps");
  w.BeginObject();
  w.Key("4");
  w.Uint(o.vrps4);
  w.Key("6");
  w.Uint(o.vrps6);
  w.EndObject();
  w.EndObject();
  // The writer appends to out by reference, so the last EndObject has to come before this move.
  writeJSON(res, 200, std::move(out));
}

Result<ValidateQuery> validateQuery(const Params& params) {
  std::string_view p = params.Get("prefix");
  if (p.empty()) return Fail("missing prefix");
  auto prefix = IPPrefix::Parse(p);
  if (!prefix) return Fail("invalid prefix " + Quote(p));
  std::string_view o = params.Get("origin");
  if (o.empty()) return Fail("missing origin");
  std::optional<uint32_t> origin = parseASN(o);
  if (!origin) return Fail("invalid origin " + Quote(o));
  return ValidateQuery{prefix->Masked(), *origin};
}

void rpkiValidate(const rpki::Client& client, Request& req, Response& res) {
  auto q = validateQuery(Params::Parse(req.raw_query));
  if (!q) return badRequest(res, q.error().Text());
  // The state and both VRP lists come from this one call, so the answer cannot mix two versions of
  // the set.
  const rpki::Explanation e = client.Current()->Explain(q->prefix, q->origin);
  std::string out;
  JSONWriter w(out);
  w.BeginObject();
  w.Key("matched");
  vrpList(w, e.matched);
  w.Key("state");
  w.String(rpki::StateName(e.state));
  w.Key("unmatched");
  vrpList(w, e.unmatched);
  w.EndObject();
  writeJSON(res, 200, std::move(out));
}

}  // namespace vizo::api
