#include "ingest/rpcapi/answer.h"

#include <cstring>
#include <deque>
#include <functional>

#include "base/text.h"
#include "ingest/rpcapi/huge_pages.h"

namespace vizo::rpcapi {
namespace {

constexpr size_t kMaxDepth = 10000;

bool isWS(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A byte as the JSON syntax errors show it: 'x', '"', '\'' or '\x01'.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string r;
  AppendRune(r, c);  // the byte read as a Latin-1 code point
  std::string q = Quote(r);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

const char* kindOf(char c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Go's case folding of member names for our ASCII names: ASCII letters fold
// to one case, and the Kelvin sign and long s fold to k and s.
bool foldEqual(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    const char lw = static_cast<char>(want | 0x20);
    const bool letter = lw >= 'a' && lw <= 'z';
    Rune r = DecodeRune(key, i);
    if (r.r < 0x80) {
      if (letter ? static_cast<char>(r.r | 0x20) != lw : static_cast<char>(r.r) != want) {
        return false;
      }
    } else if (!((r.r == 0x212A && lw == 'k') || (r.r == 0x17F && lw == 's'))) {
      return false;
    }
    i += static_cast<size_t>(r.len);
  }
  return i == key.size();
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over one JSON value: syntax checked as it is read, type errors
// recorded (the first one wins) and decoding of that member abandoned.
class decoder {
 public:
  explicit decoder(std::string_view s) : s_(s) {}
  // Strings read into string_views are unescaped in place in `s`; those
  // that outgrow their literal go to `spill`, which must outlive the views.
  decoder(char* s, size_t n, std::deque<std::string>& spill) : s_(s, n), mut_(s), spill_(&spill) {}

  bool eof() const { return eof_; }
  const std::string& syntaxErr() const { return syntax_; }
  const std::string& typeErr() const { return type_; }
  size_t pos() const { return i_; }
  std::string_view text(size_t from, size_t to) const { return s_.substr(from, to - from); }
  void advance() { i_++; }

  void ws() {
    while (i_ < s_.size() && isWS(s_[i_])) i_++;
  }
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  bool failEOF() {
    eof_ = true;
    return false;
  }
  bool failSyntax(std::string msg) {
    syntax_ = std::move(msg);
    return false;
  }
  bool failChar(const char* context) {
    return failSyntax("invalid character " + quoteChar(static_cast<unsigned char>(s_[i_])) + " " +
                      context);
  }
  void typeError(char found, std::string_view into, std::string_view type,
                 std::string_view literal = {}) {
    if (!type_.empty()) return;
    type_ = "json: cannot unmarshal " + std::string(kindOf(found));
    if (!literal.empty()) type_.append(" ").append(literal);
    type_.append(" into Go ").append(into).append(" of type ").append(type);
  }

  // A string at s_[i_] == '"'; decoded into *out unless out is null.
  bool readString(std::string* out) {
    // The decoded text is never longer than its literal (but for invalid
    // UTF-8): sizing the buffer once spares a big text the copies of a
    // growing string.
    if (out) {
      out->reserve(out->size() + literalLength(i_ + 1));
      detail::AdviseHugePages(out->data(), out->capacity());
    }
    return readStringFrom(i_ + 1, out);
  }

  // The rest of a string literal from s_[j] on, appended to *out.
  bool readStringFrom(size_t j, std::string* out) {
    const size_t n = s_.size();
    while (true) {
      const size_t k = plainRun(j);
      if (out) out->append(s_.data() + j, k - j);
      if (k >= n) return failEOF();
      unsigned char c = static_cast<unsigned char>(s_[k]);
      if (c == '"') {
        i_ = k + 1;
        return true;
      }
      if (c < 0x20) {
        i_ = k;
        return failChar("in string literal");
      }
      if (c >= 0x80) {
        Rune r = DecodeRune(s_, k);
        if (out) {
          if (r.r == 0xFFFD && r.len == 1) {
            AppendRune(*out, 0xFFFD);
          } else {
            out->append(s_.substr(k, static_cast<size_t>(r.len)));
          }
        }
        j = k + static_cast<size_t>(r.len);
        continue;
      }
      char32_t r = 0;
      if (!unescape(k, j, r)) return false;
      if (out) AppendRune(*out, r);
    }
  }

  // A string at s_[i_] == '"', unescaped over its own literal in the
  // writable body: writing never overtakes reading, since every escape is
  // longer than what it stands for. Only an invalid UTF-8 byte grows (to
  // U+FFFD); when there is no room for that, the string is finished in a copy
  // of its own in `spill`.
  bool readStringInPlace(std::string_view& out, std::deque<std::string>& spill) {
    const size_t start = i_ + 1;
    const size_t n = s_.size();
    size_t j = start, w = start;  // read and write positions, w <= j
    while (true) {
      const size_t k = plainRun(j);
      if (w != j) std::memmove(mut_ + w, mut_ + j, k - j);
      w += k - j;
      if (k >= n) return failEOF();
      unsigned char c = static_cast<unsigned char>(s_[k]);
      if (c == '"') {
        i_ = k + 1;
        out = std::string_view(mut_ + start, w - start);
        return true;
      }
      if (c < 0x20) {
        i_ = k;
        return failChar("in string literal");
      }
      char32_t r = 0;
      if (c >= 0x80) {
        Rune d = DecodeRune(s_, k);
        j = k + static_cast<size_t>(d.len);
        if (!(d.r == 0xFFFD && d.len == 1)) {
          std::memmove(mut_ + w, mut_ + k, static_cast<size_t>(d.len));
          w += static_cast<size_t>(d.len);
          continue;
        }
        if (w + 3 > j) {
          std::string& own = spill.emplace_back(mut_ + start, w - start);
          if (!readStringFrom(k, &own)) return false;
          out = own;
          return true;
        }
        r = 0xFFFD;
      } else if (!unescape(k, j, r)) {
        return false;
      }
      w += encodeRune(mut_ + w, r);
    }
  }

  // The end of the run of bytes from j on that stand for themselves.
  size_t plainRun(size_t j) const {
    while (j < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[j]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      j++;
    }
    return j;
  }

  // The escape at s_[k] == '\\': the rune it stands for, and in `next` the
  // index after it.
  bool unescape(size_t k, size_t& next, char32_t& r) {
    const size_t n = s_.size();
    if (k + 1 >= n) return failEOF();
    const char e = s_[k + 1];
    next = k + 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        r = static_cast<char32_t>(e);
        return true;
      case 'b':
        r = '\b';
        return true;
      case 'f':
        r = '\f';
        return true;
      case 'n':
        r = '\n';
        return true;
      case 'r':
        r = '\r';
        return true;
      case 't':
        r = '\t';
        return true;
      case 'u':
        break;
      default:
        i_ = k + 1;
        return failChar("in string escape code");
    }
    if (!hex4(k + 2, r)) return false;
    next = k + 6;
    if (r >= 0xD800 && r <= 0xDFFF) {
      // A surrogate pairs only with a low surrogate escape right after it;
      // anything else leaves U+FFFD and the next escape is read on its own.
      char32_t lo = 0;
      if (r < 0xDC00 && next + 6 <= n && s_[next] == '\\' && s_[next + 1] == 'u' &&
          peekHex4(next + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
        next += 6;
      } else {
        r = 0xFFFD;
      }
    }
    return true;
  }

  // UTF-8 of a rune that is not a surrogate; its length.
  static size_t encodeRune(char* p, char32_t r) {
    if (r < 0x80) {
      p[0] = static_cast<char>(r);
      return 1;
    }
    if (r < 0x800) {
      p[0] = static_cast<char>(0xC0 | (r >> 6));
      p[1] = static_cast<char>(0x80 | (r & 0x3F));
      return 2;
    }
    if (r < 0x10000) {
      p[0] = static_cast<char>(0xE0 | (r >> 12));
      p[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      p[2] = static_cast<char>(0x80 | (r & 0x3F));
      return 3;
    }
    p[0] = static_cast<char>(0xF0 | (r >> 18));
    p[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    p[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    p[3] = static_cast<char>(0x80 | (r & 0x3F));
    return 4;
  }

  // Bytes from `from` to the closing quote of a string (or to the end).
  size_t literalLength(size_t from) const {
    size_t k = from;
    while (k < s_.size()) {
      const void* q = std::memchr(s_.data() + k, '"', s_.size() - k);
      if (q == nullptr) return s_.size() - from;
      size_t at = static_cast<size_t>(static_cast<const char*>(q) - s_.data());
      size_t bs = 0;  // an odd run of backslashes escapes the quote
      while (at - bs > from && s_[at - bs - 1] == '\\') bs++;
      if (bs % 2 == 0) return at - from;
      k = at + 1;
    }
    return s_.size() - from;
  }

  bool peekHex4(size_t at, char32_t& r) const {
    r = 0;
    for (size_t q = 0; q < 4; q++) {
      int v = hexVal(s_[at + q]);
      if (v < 0) return false;
      r = (r << 4) | static_cast<char32_t>(v);
    }
    return true;
  }

  bool hex4(size_t at, char32_t& r) {
    r = 0;
    for (size_t q = 0; q < 4; q++) {
      if (at + q >= s_.size()) return failEOF();
      int v = hexVal(s_[at + q]);
      if (v < 0) {
        i_ = at + q;
        return failChar("in \\u hexadecimal character escape");
      }
      r = (r << 4) | static_cast<char32_t>(v);
    }
    return true;
  }

  // -?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)? ; the literal is returned.
  bool readNumber(std::string_view* lit) {
    const size_t start = i_;
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (s_[i_] == '-') {
      i_++;
      if (atEnd()) return failEOF();
      if (!digit()) return failChar("in numeric literal");
    }
    if (s_[i_] == '0') {
      i_++;
    } else {
      while (digit()) i_++;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      i_++;
      if (atEnd()) return failEOF();
      if (!digit()) return failChar("after decimal point in numeric literal");
      while (digit()) i_++;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (atEnd()) return failEOF();
      if (!digit()) return failChar("in exponent of numeric literal");
      while (digit()) i_++;
    }
    if (lit) *lit = s_.substr(start, i_ - start);
    return true;
  }

  bool readLiteral() {
    std::string_view want = s_[i_] == 't' ? "true" : s_[i_] == 'f' ? "false" : "null";
    for (size_t q = 0; q < want.size(); q++, i_++) {
      if (atEnd()) return failEOF();
      if (s_[i_] != want[q]) {
        if (q == 0) return failChar("looking for beginning of value");
        return failSyntax("invalid character " + quoteChar(static_cast<unsigned char>(s_[i_])) +
                          " in literal " + std::string(want) + " (expecting " +
                          quoteChar(static_cast<unsigned char>(want[q])) + ")");
      }
    }
    return true;
  }

  // Any value, checked and skipped, without recursion. `depth` counts the
  // containers around it.
  bool skipValue(size_t depth) {
    std::string stack;
    bool wantKey = false;
    while (true) {
      ws();
      if (atEnd()) return failEOF();
      if (wantKey) {
        if (peek() != '"') return failChar("looking for beginning of object key string");
        if (!readString(nullptr)) return false;
        ws();
        if (atEnd()) return failEOF();
        if (peek() != ':') return failChar("after object key");
        i_++;
        wantKey = false;
        continue;
      }
      const char c = peek();
      if (c == '{' || c == '[') {
        if (depth + stack.size() + 1 > kMaxDepth) return failSyntax("exceeded max depth");
        stack.push_back(c);
        i_++;
        ws();
        if (atEnd()) return failEOF();
        if (peek() != (c == '{' ? '}' : ']')) {
          wantKey = c == '{';
          continue;
        }
        i_++;
        stack.pop_back();
      } else if (!scalar(nullptr, nullptr)) {
        return false;
      }
      // A value ended: close the containers that end here.
      while (true) {
        if (stack.empty()) return true;
        ws();
        if (atEnd()) return failEOF();
        const bool obj = stack.back() == '{';
        const char d = peek();
        if (d == ',') {
          i_++;
          wantKey = obj;
          break;
        }
        if (d != (obj ? '}' : ']')) {
          return failChar(obj ? "after object key:value pair" : "after array element");
        }
        i_++;
        stack.pop_back();
      }
    }
  }

  // A string, number or literal; the string is decoded into *str and the
  // number's literal returned in *lit when asked for.
  bool scalar(std::string* str, std::string_view* lit) {
    char c = peek();
    if (c == '"') return readString(str);
    if (c == '-' || (c >= '0' && c <= '9')) return readNumber(lit);
    if (c == 't' || c == 'f' || c == 'n') return readLiteral();
    return failChar("looking for beginning of value");
  }

  // An object at s_[i_] == '{'; `member` reads each member's value.
  bool object(size_t depth, const std::function<bool(const std::string&, size_t)>& member) {
    if (depth + 1 > kMaxDepth) return failSyntax("exceeded max depth");
    i_++;
    ws();
    if (atEnd()) return failEOF();
    if (peek() == '}') {
      i_++;
      return true;
    }
    std::string key;
    while (true) {
      ws();
      if (atEnd()) return failEOF();
      if (peek() != '"') return failChar("looking for beginning of object key string");
      key.clear();
      if (!readString(&key)) return false;
      ws();
      if (atEnd()) return failEOF();
      if (peek() != ':') return failChar("after object key");
      i_++;
      ws();
      if (atEnd()) return failEOF();
      if (!member(key, depth + 1)) return false;
      ws();
      if (atEnd()) return failEOF();
      if (peek() == ',') {
        i_++;
        continue;
      }
      if (peek() == '}') {
        i_++;
        return true;
      }
      return failChar("after object key:value pair");
    }
  }

  // One value, at its first byte, into a text field.
  bool stringField(std::string& dst, std::string_view into, size_t depth) {
    char c = peek();
    if (c == '"') {
      dst.clear();
      return readString(&dst);
    }
    if (c == 'n') return readLiteral();
    typeError(c, into, "string");
    return skipInner(depth);
  }

  // The same into a text that stays in the body (in-place decoders only).
  bool stringField(std::string_view& dst, std::string_view into, size_t depth) {
    char c = peek();
    if (c == '"') return readStringInPlace(dst, *spill_);
    if (c == 'n') return readLiteral();
    typeError(c, into, "string");
    return skipInner(depth);
  }

  // One value, at its first byte, into an integer field.
  bool intField(int64_t& dst, std::string_view into, size_t depth) {
    char c = peek();
    if (c == 'n') return readLiteral();
    if (c != '-' && (c < '0' || c > '9')) {
      typeError(c, into, "int");
      return skipInner(depth);
    }
    std::string_view lit;
    if (!readNumber(&lit)) return false;
    if (!parseInt64(lit, dst)) typeError(c, into, "int", lit);
    return true;
  }

  // Skips one value inside a container (its end is judged by the container).
  bool skipInner(size_t depth) {
    char c = peek();
    if (c == '{' || c == '[') return skipValue(depth);
    return scalar(nullptr, nullptr);
  }

  static bool parseInt64(std::string_view lit, int64_t& out) {
    bool neg = !lit.empty() && lit[0] == '-';
    if (neg) lit.remove_prefix(1);
    if (lit.empty()) return false;
    uint64_t n = 0;
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (char ch : lit) {
      if (ch < '0' || ch > '9') return false;
      uint64_t d = static_cast<uint64_t>(ch - '0');
      if (n > (limit - d) / 10) return false;
      n = n * 10 + d;
    }
    out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
    return true;
  }

 private:
  std::string_view s_;
  char* mut_ = nullptr;
  std::deque<std::string>* spill_ = nullptr;
  size_t i_ = 0;
  bool eof_ = false;
  std::string syntax_;
  std::string type_;
};

struct response {
  std::vector<std::string_view> result;  // raw elements
  bool hasError = false;
  int64_t code = 0;
  std::string message;
};

// A "result" array at its '[', each element kept as its bytes.
bool readRawArray(decoder& d, size_t depth, std::vector<std::string_view>& out) {
  if (depth + 1 > kMaxDepth) return d.failSyntax("exceeded max depth");
  d.advance();
  out.clear();
  d.ws();
  if (d.atEnd()) return d.failEOF();
  if (d.peek() == ']') {
    d.advance();
    return true;
  }
  while (true) {
    d.ws();
    if (d.atEnd()) return d.failEOF();
    const size_t start = d.pos();
    if (!d.skipInner(depth + 1)) return false;
    out.push_back(d.text(start, d.pos()));
    d.ws();
    if (d.atEnd()) return d.failEOF();
    if (d.peek() == ',') {
      d.advance();
      continue;
    }
    if (d.peek() == ']') {
      d.advance();
      return true;
    }
    return d.failChar("after array element");
  }
}

// The answer's first value into `r`. False on a syntax error or a cut body.
bool readResponse(decoder& d, response& r) {
  d.ws();
  if (d.atEnd()) return d.failEOF();
  const char c = d.peek();
  if (c == 'n') {
    if (!d.readLiteral()) return false;
  } else if (c == '{') {
    auto member = [&](const std::string& key, size_t depth) -> bool {
      if (foldEqual(key, "result")) {
        char v = d.peek();
        if (v == 'n') {
          r.result.clear();
          return d.readLiteral();
        }
        if (v != '[') {
          d.typeError(v, "struct field response.result", "[]json.RawMessage");
          return d.skipInner(depth);
        }
        return readRawArray(d, depth, r.result);
      }
      if (foldEqual(key, "error")) {
        char v = d.peek();
        if (v == 'n') {
          r.hasError = false;
          r.code = 0;
          r.message.clear();
          return d.readLiteral();
        }
        if (v != '{') {
          d.typeError(v, "struct field response.error", "rpcapi.rpcError");
          return d.skipInner(depth);
        }
        r.hasError = true;
        return d.object(depth, [&](const std::string& k, size_t dd) -> bool {
          if (foldEqual(k, "code")) return d.intField(r.code, "struct field rpcError.code", dd);
          if (foldEqual(k, "message")) {
            return d.stringField(r.message, "struct field rpcError.message", dd);
          }
          return d.skipInner(dd);
        });
      }
      return d.skipInner(depth);
    };
    if (!d.object(0, member)) return false;
    return true;  // a container ends at its closing bracket
  } else {
    d.typeError(c, "value", "rpcapi.response");
    if (c == '[') return d.skipValue(0);
    if (!d.scalar(nullptr, nullptr)) return false;
  }
  // A scalar at the top ends only where white space or the body's end follows.
  if (!d.atEnd() && !isWS(d.peek())) return d.failChar("after top-level value");
  return true;
}

// One "result" element, whose syntax was checked already, into `out` (a
// Result, or a ResultText with a decoder that unescapes in place).
template <typename R>
bool decodeResult(decoder& d, R& out, std::string& err) {
  d.ws();
  const char c = d.peek();
  if (c == 'n') return true;
  if (c != '{') {
    d.typeError(c, "value", "rpcapi.Result");
    err = d.typeErr();
    return false;
  }
  d.object(0, [&](const std::string& key, size_t depth) -> bool {
    if (foldEqual(key, "sourceDetails")) {
      return d.stringField(out.SourceDetails, "struct field Result.sourceDetails", depth);
    }
    if (foldEqual(key, "errorCode")) {
      return d.intField(out.ErrorCode, "struct field Result.errorCode", depth);
    }
    if (foldEqual(key, "errorDesc")) {
      return d.stringField(out.ErrorDesc, "struct field Result.errorDesc", depth);
    }
    if (foldEqual(key, "warnings")) {
      return d.stringField(out.Warnings, "struct field Result.warnings", depth);
    }
    return d.skipInner(depth);
  });
  if (!d.typeErr().empty()) {
    err = d.typeErr();
    return false;
  }
  if (d.eof() || !d.syntaxErr().empty()) {  // cannot happen: the answer was checked
    err = d.eof() ? "unexpected EOF" : d.syntaxErr();
    return false;
  }
  return true;
}

// The answer's top level: the raw result elements, or the error to return.
std::optional<Error> decodeTop(const std::string& prefix, std::string_view body,
                               const std::optional<Error>& readErr, response& r) {
  decoder d(body);
  if (!readResponse(d, r)) {
    if (d.eof() && readErr) {
      return Error::WithCause(prefix + "decode: " + readErr->Text(), *readErr);
    }
    std::string why = d.syntaxErr();
    if (d.eof()) {
      const bool blank = body.find_first_not_of(" \t\r\n") == std::string::npos;
      why = blank ? "EOF" : "unexpected EOF";
    }
    Error cause = Error::New(why);
    return Error::WithCause(prefix + "decode: " + why, cause);
  }
  if (!d.typeErr().empty()) {
    Error cause = Error::New(d.typeErr());
    return Error::WithCause(prefix + "decode: " + d.typeErr(), cause);
  }
  if (r.hasError) {
    return Error::New(prefix + "jsonrpc error " + std::to_string(r.code) + ": " + r.message);
  }
  return std::nullopt;
}

Error elementError(const std::string& prefix, size_t i, const std::string& err) {
  Error cause = Error::New(err);
  return Error::WithCause(prefix + "result[" + std::to_string(i) + "]: " + err, cause);
}

}  // namespace

vizo::Result<std::vector<Result>> decodeAnswer(std::string_view url,
                                               std::shared_ptr<const std::string> body,
                                               const std::optional<Error>& readErr, bool keepRaw) {
  const std::string_view text = *body;
  return decodeAnswer(url, text, std::move(body), readErr, keepRaw);
}

vizo::Result<std::vector<Result>> decodeAnswer(std::string_view url, std::string_view body,
                                               std::shared_ptr<const void> owner,
                                               const std::optional<Error>& readErr, bool keepRaw) {
  const std::string prefix = "rpcapi " + std::string(url) + ": ";
  response r;
  if (auto e = decodeTop(prefix, body, readErr, r)) return Fail(std::move(*e));
  std::vector<Result> out;
  out.reserve(r.result.size());
  for (size_t i = 0; i < r.result.size(); i++) {
    Result res;
    std::string err;
    decoder d(r.result[i]);
    if (!decodeResult(d, res, err)) return Fail(elementError(prefix, i, err));
    if (keepRaw) res.JSON = RawJSON(owner, r.result[i]);
    if (res.ErrorCode == -3005) return Fail(ErrCannotRenderJSON());
    out.push_back(std::move(res));
  }
  return out;
}

vizo::Result<Answer> decodeAnswerInPlace(std::string_view url, detail::PageBuffer body,
                                         const std::optional<Error>& readErr) {
  const std::string prefix = "rpcapi " + std::string(url) + ": ";
  response r;
  // The top level is only read; the elements are then unescaped in place,
  // each one once, front to back, so no byte is read after it was written.
  if (auto e = decodeTop(prefix, body.view(), readErr, r)) return Fail(std::move(*e));
  Answer a;
  a.results_.reserve(r.result.size());
  for (size_t i = 0; i < r.result.size(); i++) {
    ResultText res;
    std::string err;
    const size_t at = static_cast<size_t>(r.result[i].data() - body.data());
    decoder d(body.data() + at, r.result[i].size(), a.spill_);
    if (!decodeResult(d, res, err)) return Fail(elementError(prefix, i, err));
    if (res.ErrorCode == -3005) return Fail(ErrCannotRenderJSON());
    a.results_.push_back(res);
  }
  a.body_ = std::move(body);
  return a;
}

const Error& ErrCannotRenderJSON() {
  static const Error e = Error::New("rpcapi: switch cannot render json");
  return e;
}

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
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
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.r == 0xFFFD && r.len == 1) {
      out += "\\ufffd";
    } else if (r.r == 0x2028 || r.r == 0x2029) {
      out += r.r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.len)));
    }
    i += static_cast<size_t>(r.len);
  }
  out.push_back('"');
}

std::string encodeRequest(std::string_view id, std::string_view format,
                          const std::vector<std::string>& cmds) {
  std::string out = R"({"jsonrpc":"2.0","method":"executeCmds","id":)";
  appendJSONString(out, id);
  out += R"(,"params":[{"format":)";
  appendJSONString(out, format);
  out += R"(,"version":1,"cmds":[)";
  for (size_t i = 0; i < cmds.size(); i++) {
    if (i) out.push_back(',');
    appendJSONString(out, cmds[i]);
  }
  out += "]}]}";
  return out;
}

bool valueEnd::Feed(std::string_view chunk) {
  for (size_t i = 0; i < chunk.size() && !done_; i++) {
    const char c = chunk[i];
    switch (st_) {
      case St::kStart:
        if (isWS(c)) break;
        if (c == '{' || c == '[') {
          st_ = St::kContainer;
          depth_ = 1;
        } else if (c == '"') {
          st_ = St::kString;
          inner_ = St::kScalar;
        } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
          st_ = St::kScalar;
        } else {
          done_ = true;  // cannot begin a value: the decoder says why
        }
        break;
      case St::kContainer:
        if (c == '"') {
          st_ = St::kString;
          inner_ = St::kContainer;
        } else if (c == '{' || c == '[') {
          depth_++;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          done_ = true;
        }
        break;
      case St::kString:
        if (c == '\\') {
          st_ = St::kEscape;
        } else if (c == '"') {
          st_ = inner_;
          if (inner_ == St::kScalar) done_ = true;
        }
        break;
      case St::kEscape:
        st_ = St::kString;
        break;
      case St::kScalar:
        if (isWS(c)) done_ = true;
        break;
    }
  }
  return done_;
}

}  // namespace vizo::rpcapi
