/*
 * Encodes and decodes the queries, replies and heartbeats that members exchange. Queries and
 * replies are plain text cut at fixed separators, while a heartbeat is JSON read by a scanner that
 * calls back for each key and list element. Decoders return a failure with a reason, and no partly
 * filled result.
 */
#include "cluster/wire.h"

#include <unordered_set>

#include "base/json_string.h"
#include "cluster/subject.h"
#include "ingest/rpcapi/scanner.h"

namespace vizo::cluster {

std::string QuerySubject(std::string_view member) {
  return "vizo.query." + EscapeToken(member);
}

Result<Target> DecodeTarget(std::string_view body) {
  if (body.size() > kMaxTargetBytes) return Fail("query: target too long");
  if (body.substr(0, 4) != "/v1/") return Fail("query: target is not an API path");
  for (unsigned char c : body) {
    // Bytes from 0x80 up pass, since c is unsigned.
    if (c <= ' ' || c == 0x7f) return Fail("query: space or control byte in the target");
  }
  Target t;
  // Only the first '?' splits: "/v1/a?x=1?2" gives the path "/v1/a" and the query "x=1?2". Without
  // one, substr takes the whole body as path.
  const size_t q = body.find('?');
  t.raw_path = body.substr(0, q);
  if (q != std::string_view::npos) t.raw_query = body.substr(q + 1);
  return t;
}

std::string EncodeReply(int status, std::string_view body) {
  std::string out = std::to_string(status);
  out.push_back('\n');
  out.append(body);
  return out;
}

Result<Reply> DecodeReply(std::string_view msg) {
  // The newline must be the fourth byte, so a status has exactly three digits. "204" followed by a
  // newline is complete, with an empty body.
  if (msg.size() < 4 || msg[3] != '\n') return Fail("reply: no status line");
  int status = 0;
  for (size_t i = 0; i < 3; i++) {
    if (msg[i] < '0' || msg[i] > '9') return Fail("reply: status is not a number");
    status = status * 10 + (msg[i] - '0');
  }
  // Three digits cannot exceed 999, so only the lower bound needs a test: "099" parses as 99 and
  // is refused.
  if (status < 100) return Fail("reply: status out of range");
  return Reply{status, msg.substr(4)};
}

std::string EncodeBeat(const Beat& beat) {
  std::string out =
      beat.leaving ? "{\"leaving\": true, \"member\": " : "{\"leaving\": false, \"member\": ";
  AppendJSONString(out, beat.member);
  out += ", \"vantages\": [";
  for (size_t i = 0; i < beat.vantages.size(); i++) {
    if (i > 0) out += ", ";
    AppendJSONString(out, beat.vantages[i]);
  }
  out += "]}";
  return out;
}

Result<Beat> DecodeBeat(std::string_view body) {
  if (body.size() > kMaxBeatBytes) return Fail("beat: larger than the limit");
  rpcapi::detail::Scanner sc(body);
  sc.ws();
  if (sc.atEnd() || sc.peek() != '{') return Fail("beat: not an object");
  Beat beat;
  bool have_member = false, have_vantages = false;
  // Holds the reason when a callback refuses the content. It stays empty when the scanner itself
  // fails, which is how the error text is chosen after the scan.
  std::string bad;
  std::unordered_set<std::string> keys;
  std::unordered_set<std::string> seen;
  auto refuse = [&](std::string why) {
    bad = std::move(why);
    return false;
  };
  auto vantage = [&](size_t) -> bool {
    if (sc.peek() != '"') return refuse("a vantage id is not a string");
    std::string id;
    if (!sc.readString(&id)) return false;
    if (id.empty() || id.size() > kMaxVantageBytes) {
      return refuse("a vantage id is empty or too long");
    }
    // Tested before the id is added, so a list of exactly kMaxVantagesPerMember still passes.
    if (beat.vantages.size() == kMaxVantagesPerMember) return refuse("too many vantages");
    if (!seen.insert(id).second) return refuse("a vantage is listed twice");
    beat.vantages.push_back(std::move(id));
    return true;
  };
  const bool ok = sc.object(0, [&](const std::string& key, size_t depth) -> bool {
    // Covers unknown keys too, so a repeated key is refused whatever its name.
    if (!keys.insert(key).second) return refuse("duplicate key");
    if (key == "member") {
      if (sc.peek() != '"') return refuse("member is not a string");
      have_member = true;
      return sc.readString(&beat.member);
    }
    if (key == "leaving") {
      const char c = sc.peek();
      if (c != 't' && c != 'f') return refuse("leaving is not a boolean");
      beat.leaving = c == 't';
      return sc.readLiteral();
    }
    if (key == "vantages") {
      if (sc.peek() != '[') return refuse("vantages is not a list");
      have_vantages = true;
      return sc.array(depth, vantage);
    }
    return sc.skipInner(depth);  // a newer member's additions
  });
  if (!ok) {
    if (!bad.empty()) return Fail("beat: " + bad);
    return Fail(sc.eof() ? std::string("beat: unexpected end of input")
                         : "beat: " + sc.syntaxErr());
  }
  sc.ws();
  if (!sc.atEnd()) return Fail("beat: data after the value");
  // Checked after the scan because keys may come in any order. An absent "leaving" keeps its
  // default of false, and an empty vantage list is valid, but the list itself must be present.
  if (!have_member || beat.member.empty() || beat.member.size() > kMaxMemberBytes) {
    return Fail("beat: member name missing, empty or too long");
  }
  if (!have_vantages) return Fail("beat: no vantage list");
  return beat;
}

}  // namespace vizo::cluster
