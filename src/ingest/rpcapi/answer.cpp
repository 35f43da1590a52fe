#include "ingest/rpcapi/answer.h"

#include "base/text.h"
#include "ingest/rpcapi/scanner.h"

namespace vizo::rpcapi {
namespace {

using detail::isWS;
using detail::kMaxDepth;
using detail::Scanner;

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

struct response {
  std::vector<std::string_view> result;  // raw elements
  bool hasError = false;
  int64_t code = 0;
  std::string message;
};

// A "result" array at its '[', each element kept as its bytes.
bool readRawArray(Scanner& d, size_t depth, std::vector<std::string_view>& out) {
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
bool readResponse(Scanner& d, response& r) {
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
// CommandResult, or a ResultText with a Scanner that unescapes in place).
// The type names in the error texts are those the switches' own clients
// report, kept so that our messages match theirs.
template <typename R>
bool decodeResult(Scanner& d, R& out, std::string& err) {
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
  Scanner d(body);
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

vizo::Result<std::vector<CommandResult>> detail::decodeAnswer(
    std::string_view url, std::shared_ptr<const std::string> body,
    const std::optional<Error>& readErr, bool keepRaw) {
  const std::string_view text = *body;
  return decodeAnswer(url, text, std::move(body), readErr, keepRaw);
}

vizo::Result<std::vector<CommandResult>> detail::decodeAnswer(std::string_view url,
                                                              std::string_view body,
                                                              std::shared_ptr<const void> owner,
                                                              const std::optional<Error>& readErr,
                                                              bool keepRaw) {
  const std::string prefix = "rpcapi " + std::string(url) + ": ";
  response r;
  if (auto e = decodeTop(prefix, body, readErr, r)) return Fail(std::move(*e));
  std::vector<CommandResult> out;
  out.reserve(r.result.size());
  for (size_t i = 0; i < r.result.size(); i++) {
    CommandResult res;
    std::string err;
    Scanner d(r.result[i]);
    if (!decodeResult(d, res, err)) return Fail(elementError(prefix, i, err));
    if (keepRaw) res.JSON = RawJSON(owner, r.result[i]);
    if (res.ErrorCode == -3005) return Fail(ErrCannotRenderJSON());
    out.push_back(std::move(res));
  }
  return out;
}

vizo::Result<Answer> detail::decodeAnswerInPlace(std::string_view url, detail::PageBuffer body,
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
    Scanner d(body.data() + at, r.result[i].size(), a.spill_);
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

}  // namespace vizo::rpcapi
