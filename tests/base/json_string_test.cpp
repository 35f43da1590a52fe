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

}  // namespace
}  // namespace vizo
