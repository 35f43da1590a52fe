/*
 * Renders JSON by appending straight to the caller's string, then hands finished bodies to the
 * response. Each open container has a counter on stack_, which decides between comma and plain
 * newline and gives the indentation depth. Key writes separator and key and sets after_key_; the
 * next value clears it and adds no separator of its own, so each Key must be followed by exactly
 * one value. The record and error helpers are plain sequences of these calls, and their order is
 * the order in the answer.
 */
#include "api/json.h"

#include <array>
#include <charconv>
#include <cstring>

#include "base/text.h"

namespace vizo::api {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(kHex[(v >> 12) & 0xF]);
  out.push_back(kHex[(v >> 8) & 0xF]);
  out.push_back(kHex[(v >> 4) & 0xF]);
  out.push_back(kHex[v & 0xF]);
}

template <typename T>
void appendInt(std::string& out, T v) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run out
  // of room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// Bytes that end a run of plain ASCII: controls, the escaped punctuation, and
// every non-ASCII byte (which needs UTF-8 validation).
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) {
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}();

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The common case first: a run of plain ASCII is copied in one go.
      size_t start = i;
      while (i < s.size() && !kSpecial[static_cast<unsigned char>(s[i])]) i++;
      // `c` still holds the first byte of the run; the switch below needs the byte that ended it.
      // For "a<b" the run is "a" and `c` becomes '<'.
      if (i < s.size()) c = static_cast<unsigned char>(s[i]);
      out.append(s.data() + start, i - start);
      // A non-ASCII byte goes back to the top of the loop with `i` on it, where it takes the
      // decoding path.
      if (i == s.size() || c >= 0x80) continue;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // other control characters and the HTML-sensitive <, >, &
          appendUnicodeEscape(out, c);
      }
      i++;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // The length tells an invalid byte from a real U+FFFD in the input, which is three bytes long
    // in UTF-8 and is copied unchanged.
    if (r.r == 0xFFFD && r.len == 1) {
      out += "\\ufffd";  // one replacement per invalid byte
    } else if (r.r == 0x2028 || r.r == 0x2029) {
      // Valid JSON, but line terminators to JavaScript: keep them out of
      // bodies a browser might evaluate.
      appendUnicodeEscape(out, r.r);
    } else {
      out.append(s.data() + i, static_cast<size_t>(r.len));
    }
    i += static_cast<size_t>(r.len);
  }
  out.push_back('"');
}

namespace {
// One literal serves both separators: a slice from offset 0 starts with the comma, a slice from
// offset 1 with the newline.
constexpr std::string_view kIndent =
    ",\n                                                                ";
}

// Writes what must stand before a value: nothing after a key or at the top level, else a newline
// and indentation, with a comma first unless the value opens its container. At depth 2 a later
// element gets ",\n" and two spaces, the first one "\n" and two spaces.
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
  // Levels deeper than the literal's run of spaces get the rest here.
  if (depth < stack_.size()) out_.append(stack_.size() - depth, ' ');
}

void JSONWriter::open(char c) {
  // Must run before the push, so that the new container is counted as an element of its parent and
  // not of itself.
  beforeValue();
  out_.push_back(c);
  stack_.push_back({});
}

void JSONWriter::close(char c) {
  // Read before the pop, which discards the counter. The closing bracket is then indented by the
  // parent's depth, and an empty container closes on the same line.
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
  // The fast path must fit `buf`: separator and indentation take at most kIndent.size() bytes, and
  // the quote, 28 key bytes and the three closing characters fill the other 32. Raising the 28
  // means enlarging the buffer.
  if (after_key_ || depth == 0 || depth > kIndent.size() - 2 || k.size() > 28) {
    beforeValue();
    out_.push_back('"');
    out_.append(k);  // our own literals: nothing to escape
    out_ += "\": ";
  } else {
    // Does the counting that beforeValue does on the other path; the two must stay in step.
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
  // String calls beforeValue itself, so this branch has to return before the call below; inside an
  // array a second call would write another separator.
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
  // A status set earlier wins over this one, and WriteBody appends if a body is already there.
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
  // An invalid peer is written as an empty string, so the member is present in every path object.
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
