// Go-compatible text forms that our messages are defined in.
//
// Quote is Go's strconv.Quote (the %q verb): double quotes, the escapes
// \a \b \f \n \r \t \v \\ \", other non-printable runes as \xNN, \uNNNN or
// \UNNNNNNNN, and each byte of invalid UTF-8 as \xNN. Printable non-ASCII
// runes are kept as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vizo {

std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Decodes one UTF-8 rune at s[i]; returns the rune and its byte length, or
// (0xFFFD, 1) for an invalid or truncated sequence. s[i] must exist.
struct Rune {
  char32_t r;
  int len;
};
Rune DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, char32_t r);
// Go's unicode.IsPrint for the ranges that occur in practice: letters, marks,
// numbers, punctuation and symbols, and the ASCII space.
bool IsPrintRune(char32_t r);

// "%v" of a float64, Go's strconv 'g' with the shortest precision: the
// exponent form below 1e-4 and from 1e+06 up (0.5, 100000, 1e+06, 1.5e-05),
// and NaN, +Inf, -Inf.
std::string FormatFloat(double v);

// `s` with its first letter lowered if it is an ASCII capital: system error
// texts ("Address already in use") inside our lower-case messages.
std::string LowerFirst(std::string s);

// "%v" of a list: [a b c].
std::string FormatList(const std::vector<std::string>& items);
// The items with `sep` between them: Join({"a", "b"}, ",") is "a,b".
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// The parts of "scheme://userinfo@host:port/path" that decide whether a URL
// is fit to print or to poll. A text without "://" has no scheme and its
// authority runs to the first '/', '?' or '#'.
struct URLParts {
  std::string_view scheme;
  std::string_view userinfo;  // empty when there is no '@' in the authority
  bool has_userinfo = false;
  std::string_view host;  // the authority after any userinfo, port included
};
URLParts SplitURL(std::string_view url);
// The URL with any userinfo left out, so that a password written into it
// never reaches a log, an answer or an error text.
std::string WithoutUserInfo(std::string_view url);

}  // namespace vizo
