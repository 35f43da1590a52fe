#include "api/json.h"

#include <charconv>
#include <cstring>

namespace vizo::api {

namespace {

template <typename T>
void appendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

namespace {
constexpr std::string_view kIndent =
    ",\n                                                                ";
}

void JSONWriter::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  size_t depth = std::min(stack_.size(), kIndent.size() - 2);
  if (stack_.back().count++ > 0) {
    out_.append(kIndent.data(), depth + 2);
  } else {
    out_.append(kIndent.data() + 1, depth + 1);
  }
  if (depth < stack_.size()) out_.append(stack_.size() - depth, ' ');
}

void JSONWriter::open(char c) {
  beforeValue();
  out_.push_back(c);
  stack_.push_back({});
}

void JSONWriter::close(char c) {
  bool any = !stack_.empty() && stack_.back().count > 0;
  if (!stack_.empty()) stack_.pop_back();
  if (any) {
    out_.push_back('\n');
    out_.append(stack_.size(), ' ');
  }
  out_.push_back(c);
}

void JSONWriter::BeginObject() {
  open('{');
}
void JSONWriter::EndObject() {
  close('}');
}
void JSONWriter::BeginArray() {
  open('[');
}
void JSONWriter::EndArray() {
  close(']');
}

void JSONWriter::Key(std::string_view k) {
  // Separator, indentation and key in one append: answers hold thousands of keys.
  char buf[kIndent.size() + 32];
  const size_t depth = stack_.size();
  if (after_key_ || depth == 0 || depth > kIndent.size() - 2 || k.size() > 28) {
    beforeValue();
    out_.push_back('"');
    out_.append(k);  // our own literals: nothing to escape
    out_ += "\": ";
  } else {
    const bool first = stack_.back().count++ == 0;
    size_t n = depth + (first ? 1 : 2);
    std::memcpy(buf, kIndent.data() + (first ? 1 : 0), n);
    buf[n++] = '"';
    std::memcpy(buf + n, k.data(), k.size());
    n += k.size();
    std::memcpy(buf + n, "\": ", 3);
    out_.append(buf, n + 3);
  }
  after_key_ = true;
}

void JSONWriter::String(std::string_view s) {
  beforeValue();
  AppendJSONString(out_, s);
}

void JSONWriter::Int(int64_t v) {
  beforeValue();
  appendInt(out_, v);
}

void JSONWriter::Uint(uint64_t v) {
  beforeValue();
  appendInt(out_, v);
}

void JSONWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void JSONWriter::Null() {
  beforeValue();
  out_ += "null";
}

void JSONWriter::Time(Timestamp t) {
  beforeValue();
  out_.push_back('"');
  AppendRFC3339(out_, t);
  out_.push_back('"');
}

void JSONWriter::Addr(const IPAddr& a) {
  if (a.HasZone()) {  // zones are interface names: escape like any text
    String(a.String());
    return;
  }
  beforeValue();
  out_.push_back('"');
  a.AppendTo(out_);
  out_.push_back('"');
}

void JSONWriter::Prefix(const IPPrefix& p) {
  beforeValue();
  out_.push_back('"');
  p.AppendTo(out_);  // prefixes never carry a zone
  out_.push_back('"');
}

void writeJSON(Response& w, int status, std::string&& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  body.push_back('\n');
  w.WriteBody(std::move(body));
}

void writeError(Response& w, int status, std::string_view code, std::string_view message) {
  std::string out;
  JSONWriter j(out);
  j.BeginObject();
  j.Key("error");
  j.BeginObject();
  j.Key("code");
  j.String(code);
  j.Key("message");
  j.String(message);
  j.EndObject();
  j.EndObject();
  writeJSON(w, status, std::move(out));
}

void badRequest(Response& w, std::string_view message) {
  writeError(w, 400, "bad_request", message);
}

void notFound(Response& w, std::string_view message) {
  writeError(w, 404, "not_found", message);
}

std::string statusBody(std::string_view text) {
  std::string out;
  JSONWriter j(out);
  j.BeginObject();
  j.Key("status");
  j.String(text);
  j.EndObject();
  return out;
}

void toPathJSON(JSONWriter& w, const rib::Path& p) {
  w.BeginObject();
  w.Key("peer");
  if (p.Peer.IsValid()) {
    w.Addr(p.Peer);
  } else {
    w.String("");
  }
  w.Key("next_hop");
  w.Addr(p.NextHop);  // an absent next hop reads "invalid IP"
  w.Key("as_path");
  w.String(p.ASPath);
  w.Key("communities");
  w.String(p.Communities);
  w.Key("large_communities");
  w.String(p.LargeCommunities);
  w.Key("local_pref");
  w.Uint(p.LocalPref);
  w.Key("med");
  w.Uint(p.MED);
  w.Key("origin");
  w.String(p.Origin);
  w.Key("best");
  w.Bool(p.Best);
  w.Key("path_id");
  w.Uint(p.PathID);
  w.Key("received");
  w.Time(p.Received);
  w.EndObject();
}

void peerJSON(JSONWriter& w, const rib::PeerState& p) {
  w.BeginObject();
  w.Key("peer");
  if (p.Peer.IsValid()) {
    w.Addr(p.Peer);
  } else {
    w.String("");
  }
  w.Key("asn");
  w.Uint(p.ASN);
  w.Key("afi");
  w.Int(p.AFI);
  w.Key("up");
  w.Bool(p.Up);
  w.Key("since");
  w.Time(p.Since);
  w.Key("pfx_rcvd");
  w.Int(p.PfxRcvd);
  w.Key("state");
  w.String(p.State);
  w.EndObject();
}

}  // namespace vizo::api
