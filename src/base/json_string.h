// JSON string literals (RFC 8259), written once for every writer we have.
//
// The rules are those of Go's encoding/json, which the API's clients, the log
// shippers and the switches' tooling were all built against: \" \\ \n \r \t;
// other control characters as \u00xx; U+2028 and U+2029 escaped (valid JSON,
// but line terminators to JavaScript); every byte that is not valid UTF-8 as
// \ufffd, one per byte; a real U+FFFD and all other text as it is.
//
// The writers differ in two choices only, which are options:
//   - escape_html: <, > and & as \u003c, \u003e, \u0026, so that a body a
//     browser might sniff as HTML stays inert (the API and the JSON-RPC
//     request; a log record keeps them readable);
//   - short_control: \b and \f for backspace and form feed instead of \u0008
//     and \u000c (what the switches' clients send in a request).
//
// Cost: one pass, runs of plain ASCII found eight bytes at a time and copied
// in one append; no allocation beyond the growth of `out`. Thread-safe (no
// state).
#pragma once

#include <string>
#include <string_view>

namespace vizo {

struct JSONStringOptions {
  bool escape_html = true;
  bool short_control = false;
};

// The API's bodies.
inline constexpr JSONStringOptions kAPIJSONString{.escape_html = true, .short_control = false};
// Log records.
inline constexpr JSONStringOptions kLogJSONString{.escape_html = false, .short_control = false};
// The JSON-RPC request to a switch.
inline constexpr JSONStringOptions kRequestJSONString{.escape_html = true, .short_control = true};

// Appends `s` as a JSON string literal, quotes included.
void AppendJSONString(std::string& out, std::string_view s,
                      JSONStringOptions options = kAPIJSONString);

// The length of the leading run of `s` that AppendJSONString copies as it
// is without looking closer: printable ASCII other than the quote and the
// backslash (and, with escape_html, <, > and &). A text whose run is its
// whole length is its own literal between two quotes.
size_t PlainJSONRun(std::string_view s, JSONStringOptions options = kAPIJSONString);

}  // namespace vizo
