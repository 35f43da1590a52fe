/*
 * Reads one JSON value with a single cursor, i_, which a successful read leaves just past the
 * value. The container methods hand each member or element to a callback, which must consume
 * exactly one value before it returns true. A false return means a syntax error or a body cut
 * short and passes straight up, while a type mismatch is recorded and reading goes on. The
 * in-place string path overwrites the body as it decodes. Separately, Feed follows a body chunk by
 * chunk and keeps its state between calls.
 */
#include "ingest/rpcapi/scanner.h"

#include <cstring>

#include "base/decimal.h"
#include "base/text.h"
#include "ingest/rpcapi/huge_pages.h"

namespace vizo::rpcapi::detail {
namespace {

// A byte as the JSON syntax errors show it: 'x', '"', '\'' or '\x01'.
std::string quoteChar(unsigned char c) {
  // Both quote characters are answered first, because the general path only swaps the outer quotes
  // and leaves the inside as Quote wrote it.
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
    // A byte that begins no value also ends up here; the skip after the type error then fails on
    // it with a syntax error.
    default:
      return "number";
  }
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over one JSON value: syntax checked as it is read, type errors

}  // namespace

// The cursor must stand on the offending byte and not at the end, so callers test atEnd or set i_
// first.
bool Scanner::failChar(const char* context) {
  return failSyntax("invalid character " + quoteChar(static_cast<unsigned char>(s_[i_])) + " " +
                    context);
}

void Scanner::typeError(char found, std::string_view into, std::string_view type,
                        std::string_view literal) {
  // Only the first mismatch is kept; later ones leave the text as it is.
  if (!type_.empty()) return;
  type_ = "json: cannot unmarshal " + std::string(kindOf(found));
  if (!literal.empty()) type_.append(" ").append(literal);
  type_.append(" into Go ").append(into).append(" of type ").append(type);
}

bool Scanner::readString(std::string* out) {
  // The decoded text is never longer than its literal (but for invalid
  // UTF-8): sizing the buffer once spares a big text the copies of a
  // growing string.
  if (out) {
    out->reserve(out->size() + literalLength(i_ + 1));
    detail::AdviseHugePages(out->data(), out->capacity());
  }
  return readStringFrom(i_ + 1, out);
}

// Appends runs of plain bytes in bulk, then deals with the one byte that stopped the run. With a
// null out the same checks run and nothing is stored. The in-place reader also enters here in the
// middle of a literal.
bool Scanner::readStringFrom(size_t j, std::string* out) {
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
        // A U+FFFD that took one byte marks invalid UTF-8; one spelled out in the text is three
        // bytes long and is copied as it stands.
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

// For the literal "a\nb" with its opening quote at 0, the plain a leaves w at 2, the escape at 2
// and 3 becomes one byte and w is 3, then b moves from 4 to 3. The view is the three bytes from 1.
// The literal is overwritten on the way, so it cannot be read a second time.
bool Scanner::readStringInPlace(std::string_view& out, std::deque<std::string>& spill) {
  const size_t start = i_ + 1;
  const size_t n = s_.size();
  size_t j = start, w = start;  // read and write positions, w <= j
  while (true) {
    const size_t k = plainRun(j);
    // Source and target can overlap, hence memmove; until something has shrunk, w equals j and
    // nothing moves.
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
        // The copy starts with the text decoded so far and goes on from the bad byte itself.
        // Growing a deque at its end leaves its elements in place, so views of earlier spilled
        // strings stay valid.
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

// Inline (as are the helpers below): a full table's text has an escape a
// line, and a call for each costs the in-place decoder some 6 %.
inline bool Scanner::unescape(size_t k, size_t& next, char32_t& r) {
  const size_t n = s_.size();
  // A body that ends right after the backslash is cut short, not a bad escape.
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
    // The length test comes before the peek, which does no bounds check of its own.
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

// Writes without a bounds check; in place, the room comes from the escape just read: two bytes
// give one, six give at most three, and a pair of twelve gives four.
inline size_t Scanner::encodeRune(char* p, char32_t r) {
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

// Counts raw bytes, escapes included, and moves no cursor. Without a closing quote it returns the
// whole rest, and the read that follows reports the cut.
size_t Scanner::literalLength(size_t from) const {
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

// The caller must have made sure that four bytes exist. A bad digit is no error here: the escape
// is then read on its own, and hex4 reports it.
inline bool Scanner::peekHex4(size_t at, char32_t& r) const {
  r = 0;
  for (size_t q = 0; q < 4; q++) {
    int v = hexVal(s_[at + q]);
    if (v < 0) return false;
    r = (r << 4) | static_cast<char32_t>(v);
  }
  return true;
}

inline bool Scanner::hex4(size_t at, char32_t& r) {
  r = 0;
  for (size_t q = 0; q < 4; q++) {
    if (at + q >= s_.size()) return failEOF();
    int v = hexVal(s_[at + q]);
    if (v < 0) {
      // The cursor moves to the bad digit so that the message names that byte.
      i_ = at + q;
      return failChar("in \\u hexadecimal character escape");
    }
    r = (r << 4) | static_cast<char32_t>(v);
  }
  return true;
}

// The cursor must stand on a minus or a digit. The literal is returned as a view into the body,
// not a copy.
bool Scanner::readNumber(std::string_view* lit) {
  const size_t start = i_;
  auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
  if (s_[i_] == '-') {
    i_++;
    if (atEnd()) return failEOF();
    if (!digit()) return failChar("in numeric literal");
  }
  // A leading zero ends the integer part: in [01] the number is 0, and the array then rejects the
  // 1 as a byte after its element.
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

bool Scanner::readLiteral() {
  std::string_view want = s_[i_] == 't' ? "true" : s_[i_] == 'f' ? "false" : "null";
  for (size_t q = 0; q < want.size(); q++, i_++) {
    if (atEnd()) return failEOF();
    if (s_[i_] != want[q]) {
      // A mismatch on the first byte means it was none of t, f and n, since null is the fallback
      // word.
      if (q == 0) return failChar("looking for beginning of value");
      return failSyntax("invalid character " + quoteChar(static_cast<unsigned char>(s_[i_])) +
                        " in literal " + std::string(want) + " (expecting " +
                        quoteChar(static_cast<unsigned char>(want[q])) + ")");
    }
  }
  return true;
}

bool Scanner::skipValue(size_t depth) {
  // Holds one opening bracket per container entered here, so deep nesting grows this string and
  // not the call stack.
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
      // The containers around the value count too: at depth 9999 one more bracket is accepted and
      // a second one inside it fails.
      if (depth + stack.size() + 1 > kMaxDepth) return failSyntax("exceeded max depth");
      stack.push_back(c);
      i_++;
      ws();
      if (atEnd()) return failEOF();
      if (peek() != (c == '{' ? '}' : ']')) {
        wantKey = c == '{';
        continue;
      }
      // An empty container is closed at once and counts as an ended value. Only here may a closing
      // bracket follow directly, so in [1,] the bracket is read as a value and fails.
      i_++;
      stack.pop_back();
    } else if (!scalar(nullptr, nullptr)) {
      return false;
    }
    // A value ended: close the containers that end here.
    while (true) {
      // Returns before skipping whitespace, so what follows the outermost value is left to the
      // caller.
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

// Fills str only for a string and lit only for a number. Brackets fail here, so callers with a
// possible container must branch first.
bool Scanner::scalar(std::string* str, std::string_view* lit) {
  char c = peek();
  if (c == '"') return readString(str);
  if (c == '-' || (c >= '0' && c <= '9')) return readNumber(lit);
  if (c == 't' || c == 'f' || c == 'n') return readLiteral();
  return failChar("looking for beginning of value");
}

bool Scanner::object(size_t depth, const std::function<bool(const std::string&, size_t)>& member) {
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
    // readString appends, so without the clear the keys would run together.
    key.clear();
    if (!readString(&key)) return false;
    ws();
    if (atEnd()) return failEOF();
    if (peek() != ':') return failChar("after object key");
    i_++;
    ws();
    if (atEnd()) return failEOF();
    // The callback starts at the value's first byte. The key's buffer is reused for the next
    // member, so a callback that keeps the name must copy it. A repeated key is passed on each
    // time it occurs.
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

bool Scanner::array(size_t depth, const std::function<bool(size_t)>& element) {
  if (depth + 1 > kMaxDepth) return failSyntax("exceeded max depth");
  i_++;
  ws();
  if (atEnd()) return failEOF();
  // Emptiness is tested once, before the loop; after a comma the callback has to find another
  // element.
  if (peek() == ']') {
    i_++;
    return true;
  }
  while (true) {
    ws();
    if (atEnd()) return failEOF();
    if (!element(depth + 1)) return false;
    ws();
    if (atEnd()) return failEOF();
    if (peek() == ',') {
      i_++;
      continue;
    }
    if (peek() == ']') {
      i_++;
      return true;
    }
    return failChar("after array element");
  }
}

bool Scanner::stringField(std::string& dst, std::string_view into, size_t depth) {
  char c = peek();
  if (c == '"') {
    dst.clear();
    return readString(&dst);
  }
  // A null leaves dst as it was, and so does a value of the wrong type.
  if (c == 'n') return readLiteral();
  typeError(c, into, "string");
  return skipInner(depth);
}

bool Scanner::stringField(std::string_view& dst, std::string_view into, size_t depth) {
  char c = peek();
  // Needs the constructor that takes a writable body, since the other one leaves spill_ null.
  if (c == '"') return readStringInPlace(dst, *spill_);
  if (c == 'n') return readLiteral();
  typeError(c, into, "string");
  return skipInner(depth);
}

bool Scanner::intField(int64_t& dst, std::string_view into, size_t depth) {
  char c = peek();
  if (c == 'n') return readLiteral();
  if (c != '-' && (c < '0' || c > '9')) {
    typeError(c, into, "int");
    return skipInner(depth);
  }
  std::string_view lit;
  if (!readNumber(&lit)) return false;
  // The number's syntax was fine, so a literal that ParseDecimalInt refuses is only recorded, with
  // its text, and reading goes on.
  if (!ParseDecimalInt(lit, dst)) typeError(c, into, "int", lit);
  return true;
}

bool Scanner::skipInner(size_t depth) {
  char c = peek();
  if (c == '{' || c == '[') return skipValue(depth);
  return scalar(nullptr, nullptr);
}

// State survives between calls, so a chunk may end anywhere, even between a backslash and the byte
// it escapes. Once done, further bytes are ignored.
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
          // For a string that is itself the whole value, kScalar as the return state tells the
          // closing quote to finish.
          inner_ = St::kScalar;
        } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
          st_ = St::kScalar;
        } else {
          done_ = true;  // cannot begin a value: the Scanner says why
        }
        break;
      case St::kContainer:
        if (c == '"') {
          st_ = St::kString;
          inner_ = St::kContainer;
        } else if (c == '{' || c == '[') {
          // Both bracket kinds share one counter, so [} also counts as ended here and is left for
          // the Scanner to reject.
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
        // A bare number or word has no closing mark, so only whitespace ends it; after a body of
        // just 42, Feed still returns false.
        if (isWS(c)) done_ = true;
        break;
    }
  }
  return done_;
}

}  // namespace vizo::rpcapi::detail
