#include "cluster/wire.h"

#include <unordered_set>

#include "api/json.h"
#include "cluster/json_tree.h"

namespace vizo::cluster {

namespace {

bool plainTokenByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string MemberToken(std::string_view member) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(member.size());
  for (unsigned char c : member) {
    if (plainTokenByte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string QuerySubject(std::string_view member) {
  return "vizo.query." + MemberToken(member);
}

std::string EncodeTarget(std::string_view raw_path, std::string_view raw_query) {
  std::string out(raw_path);
  if (!raw_query.empty()) {
    out.push_back('?');
    out.append(raw_query);
  }
  return out;
}

Result<Target> DecodeTarget(std::string_view body) {
  if (body.size() > kMaxTargetBytes) return Fail("query: target too long");
  if (body.substr(0, 4) != "/v1/") return Fail("query: target is not an API path");
  for (unsigned char c : body) {
    if (c <= ' ' || c == 0x7f) return Fail("query: space or control byte in the target");
  }
  Target t;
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
  if (msg.size() < 4 || msg[3] != '\n') return Fail("reply: no status line");
  int status = 0;
  for (size_t i = 0; i < 3; i++) {
    if (msg[i] < '0' || msg[i] > '9') return Fail("reply: status is not a number");
    status = status * 10 + (msg[i] - '0');
  }
  if (status < 100) return Fail("reply: status out of range");
  return Reply{status, msg.substr(4)};
}

std::string EncodeBeat(const Beat& beat) {
  std::string out;
  api::JSONWriter w(out);
  w.BeginObject();
  w.Key("leaving");
  w.Bool(beat.leaving);
  w.Key("member");
  w.String(beat.member);
  w.Key("vantages");
  w.BeginArray();
  for (const auto& v : beat.vantages) w.String(v);
  w.EndArray();
  w.EndObject();
  return out;
}

Result<Beat> DecodeBeat(std::string_view body) {
  if (body.size() > kMaxBeatBytes) return Fail("beat: larger than the limit");
  auto tree = ReadTree(body, {kMaxBeatBytes, 3, kMaxVantagesPerMember + 8});
  if (!tree) return Fail("beat: " + tree.error().Text());
  if (!tree->Is(Tree::Kind::kObject)) return Fail("beat: not an object");
  Beat beat;
  const Tree* member = tree->Find("member");
  if (!member || !member->Is(Tree::Kind::kString)) return Fail("beat: no member name");
  if (member->text.empty() || member->text.size() > kMaxMemberBytes) {
    return Fail("beat: member name empty or too long");
  }
  beat.member = member->text;
  if (const Tree* leaving = tree->Find("leaving")) {
    if (!leaving->Is(Tree::Kind::kBool)) return Fail("beat: leaving is not a boolean");
    beat.leaving = leaving->boolean;
  }
  const Tree* vantages = tree->Find("vantages");
  if (!vantages || !vantages->Is(Tree::Kind::kArray)) return Fail("beat: no vantage list");
  if (vantages->items.size() > kMaxVantagesPerMember) return Fail("beat: too many vantages");
  std::unordered_set<std::string_view> seen;
  for (const auto& v : vantages->items) {
    if (!v.Is(Tree::Kind::kString) || v.text.empty() || v.text.size() > kMaxVantageBytes) {
      return Fail("beat: a vantage id is not a short non-empty string");
    }
    if (!seen.insert(v.text).second) return Fail("beat: a vantage is listed twice");
  }
  for (const auto& v : vantages->items) beat.vantages.push_back(v.text);
  return beat;
}

std::string EncodeClusterCursor(const ClusterCursor& c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "m";
  for (unsigned char b : c.member) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out.push_back('.');
  out += c.inner;
  return out;
}

std::optional<ClusterCursor> DecodeClusterCursor(std::string_view text) {
  constexpr size_t kMaxInner = 256;
  if (text.size() > 1 + 2 * kMaxMemberBytes + 1 + kMaxInner || text.empty() || text[0] != 'm') {
    return std::nullopt;
  }
  text.remove_prefix(1);
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot % 2 != 0 || dot > 2 * kMaxMemberBytes) {
    return std::nullopt;
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  ClusterCursor c;
  for (size_t i = 0; i < dot; i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    c.member.push_back(static_cast<char>(hi << 4 | lo));
  }
  const std::string_view inner = text.substr(dot + 1);
  if (inner.size() > kMaxInner) return std::nullopt;
  for (char ch : inner) {
    const bool b64 = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                     (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!b64) return std::nullopt;
  }
  c.inner = inner;
  return c;
}

}  // namespace vizo::cluster
