// One escaper serves the API's bodies, the log records and the JSON-RPC
// request; each of the three keeps the exact bytes it wrote when each had an
// escaper of its own.
#include "base/json_string.h"

#include <gtest/gtest.h>

namespace vizo {
namespace {

TEST(JSONString, EachUseKeepsItsBytes) {
  struct Case {
    std::string in, api, log, request;
  };
  const Case cases[] = {
      {"", R"("")", R"("")", R"("")"},
      {"plain ascii 0-9 ~", R"("plain ascii 0-9 ~")", R"("plain ascii 0-9 ~")",
       R"("plain ascii 0-9 ~")"},
      {"\"\\/", R"("\"\\/")", R"("\"\\/")", R"("\"\\/")"},
      // Only the request writes \b and \f short.
      {"\n\r\t\b\f\v", R"("\n\r\t\u0008\u000c\u000b")", R"("\n\r\t\u0008\u000c\u000b")",
       R"("\n\r\t\b\f\u000b")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      // Only the log leaves HTML's characters as they are.
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")",
       R"("<a href=\"x\">&amp;</a>")", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},
      // Invalid UTF-8: one replacement per byte, whatever the form of damage.
      {"\xff\xfe", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xc3", R"("\ufffd")", R"("\ufffd")", R"("\ufffd")"},
      {"x\xe2\x80", R"("x\ufffd\ufffd")", R"("x\ufffd\ufffd")", R"("x\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd\ufffd")"},
      // A run of plain text broken by each kind of special byte.
      {"a\xff"
       "b<c\x01\xc2\x85\xc2\xa0 d",
       "\"a\\ufffdb\\u003cc\\u0001\xc2\x85\xc2\xa0 d\"", "\"a\\ufffdb<c\\u0001\xc2\x85\xc2\xa0 d\"",
       "\"a\\ufffdb\\u003cc\\u0001\xc2\x85\xc2\xa0 d\""},
  };
  for (const auto& c : cases) {
    const std::pair<const char*, std::pair<JSONStringOptions, std::string>> uses[] = {
        {"api", {kAPIJSONString, c.api}},
        {"log", {kLogJSONString, c.log}},
        {"request", {kRequestJSONString, c.request}},
    };
    for (const auto& [use, u] : uses) {
      std::string out = "prefix:";  // appends, never replaces
      AppendJSONString(out, c.in, u.first);
      EXPECT_EQ(out, "prefix:" + u.second) << use << " " << ::testing::PrintToString(c.in);
    }
  }
}

// The escaper finds its runs of plain bytes eight at a time. Against a
// byte-at-a-time reading of the same rules, on random texts made of the
// bytes where a word-wide test could slip (each special byte, the bytes
// either side of each threshold, pieces of UTF-8) at every offset within a
// word, with every set of options.
std::string referenceLiteral(std::string_view s, JSONStringOptions o) {
  auto hex = [](unsigned v) {
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string{
        '\\', 'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // One well-formed sequence, else one replacement for this byte.
      size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      uint32_t r = n == 4 ? c & 7 : n == 3 ? c & 15 : c & 31;
      bool ok = n > 1 && c < 0xF5 && i + n <= s.size();
      for (size_t k = 1; ok && k < n; k++) {
        const auto t = static_cast<unsigned char>(s[i + k]);
        ok = (t & 0xC0) == 0x80;
        r = (r << 6) | (t & 63);
      }
      const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
      ok = ok && r >= least && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
      if (!ok) {
        out += "\\ufffd";
        i++;
      } else {
        out += r == 0x2028 || r == 0x2029 ? hex(r) : std::string(s.substr(i, n));
        i += n;
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (o.short_control && c == '\b') {
      out += "\\b";
    } else if (o.short_control && c == '\f') {
      out += "\\f";
    } else if (c < 0x20 || (o.escape_html && (c == '<' || c == '>' || c == '&'))) {
      out += hex(c);
    } else {
      out += static_cast<char>(c);
    }
    i++;
  }
  return out + "\"";
}

TEST(JSONString, AgreesWithAByteAtATimeReading) {
  const std::string atoms[] = {
      "a",
      " ",
      "~",
      "\x7f",
      "\x1f",
      "\x20",
      "\x21",
      "\"",
      "\\",
      "<",
      ">",
      "&",
      "\n",
      "\b",
      "\f",
      "\x01",
      std::string(1, '\0'),
      "\x80",
      "\xff",
      "\xc3\xa9",
      "\xe2\x80\xa8",
      "\xf0\x9f\x98\x80",
      "\xc3",
      "\xe2\x80",
      "\xed\xa0\x80",
      "\xef\xbf\xbd",
      "0123456789abcdef",
  };
  const JSONStringOptions options[] = {kAPIJSONString, kLogJSONString, kRequestJSONString};
  uint64_t seed = 0x9E3779B97F4A7C15u;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 20000; round++) {
    std::string s;
    // Plain padding first puts the atoms at every offset within a word.
    s.append(next() % 17, 'p');
    for (uint64_t n = next() % 12; n > 0; n--) s += atoms[next() % std::size(atoms)];
    for (const auto& o : options) {
      std::string got;
      AppendJSONString(got, s, o);
      ASSERT_EQ(got, referenceLiteral(s, o)) << ::testing::PrintToString(s);
      // The plain run ends at the first byte the reference does not write
      // as it is (or that starts a UTF-8 sequence).
      size_t run = 0;
      while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80 &&
             referenceLiteral(s.substr(run, 1), o) == "\"" + s.substr(run, 1) + "\"") {
        run++;
      }
      ASSERT_EQ(PlainJSONRun(s, o), run) << ::testing::PrintToString(s);
    }
  }
}

}  // namespace
}  // namespace vizo
