// The JSON of the command interface: request bytes and answer decoding.
#include "ingest/rpcapi/answer.h"

#include <gtest/gtest.h>

#include "ingest/rpcapi/http.h"
#include "ingest/rpcapi/page_buffer.h"
#include "ingest/rpcapi/request.h"
#include "ingest/rpcapi/scanner.h"

namespace vizo::rpcapi {
namespace {

constexpr std::string_view kURL = "https://sw1/command-api";

vizo::Result<std::vector<CommandResult>> Decode(
    const std::string& body, const std::optional<Error>& readErr = std::nullopt) {
  return detail::decodeAnswer(kURL, std::make_shared<const std::string>(body), readErr);
}

// The request is compared as bytes, not as parsed JSON, so member order and the absence of spaces
// are fixed here too.
TEST(Request, ExactBytes) {
  EXPECT_EQ(
      encodeRequest("vizo-1700000000-1", "json", {"show ip bgp", "show ip bgp summary"}),
      R"({"jsonrpc":"2.0","method":"executeCmds","id":"vizo-1700000000-1",)"
      R"("params":[{"format":"json","version":1,"cmds":["show ip bgp","show ip bgp summary"]}]})");
  // Escaping as the switches' Go clients do it.
  std::string got;
  appendJSONString(got, "a<b>&\"\\\n\r\t\b\f\x01\x7f\xff\xe2\x80\xa8\xc3\xa9");
  EXPECT_EQ(got, R"("a\u003cb\u003e\u0026\"\\\n\r\t\b\f\u0001)"
                 "\x7f"
                 R"(\ufffd\u2028)"
                 "\xc3\xa9\"");
}

// One answer body and what Exec makes of it: the results' fields, or the error.
struct DecodeCase {
  // An empty err means the body must decode and want is compared. With err set, the call must fail
  // with exactly that text and want is not looked at.
  std::string name, body, err;
  std::vector<std::string> want;  // SourceDetails|ErrorCode|ErrorDesc|Warnings|JSON
};

// Both decoders run over these rows, in Decode and in InPlaceDecodesAlike, so a new row tests the
// two of them at once.
std::vector<DecodeCase> DecodeCases() {
  // 10001 nested arrays, one level more than the decoder accepts.
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  // The object is one level and the 9999 arrays inside it make 10000, the deepest nesting that
  // still decodes. The arrays sit under "x" rather than "result", so the answer yields no results.
  const std::string deepOK = R"({"x":)" + std::string(9999, '[') + std::string(9999, ']') + "}";
  return {
      {"two results",
       R"({"jsonrpc":"2.0","id":"x","result":[{"sourceDetails":"a\nb"}, {"errorCode":1002,"errorDesc":"bad","warnings":"w","other":[1,{"y":null}]}]})",
       "",
       {"a\nb|0|||{\"sourceDetails\":\"a\\nb\"}",
        "|1002|bad|w|{\"errorCode\":1002,\"errorDesc\":\"bad\",\"warnings\":\"w\",\"other\":[1,{"
        "\"y\":null}]}"}},
      {"result null", R"({"result":null})", "", {}},
      {"result absent", R"({"id":"x"})", "", {}},
      {"top-level null", " null ", "", {}},
      {"null element and null member",
       R"({"result":[null,{"sourceDetails":null}]})",
       "",
       {"|0|||null", "|0|||{\"sourceDetails\":null}"}},
      {"members folded, later wins, null keeps",
       R"({"RESULT":[{"SOURCEDETAILS":"a","errorcode":7,"errorCode":null,"ſourceDetails":"b","errorDesc":"x","ErrorDesc":"y"}]})",
       "",
       {"b|7|y||{\"SOURCEDETAILS\":\"a\",\"errorcode\":7,\"errorCode\":null,\"ſourceDetails\":"
        "\"b\",\"errorDesc\":\"x\",\"ErrorDesc\":\"y\"}"}},
      {"strings decoded",
       R"({"result":[{"sourceDetails":"\u00e9\ud83d\ude00\ud800x\/\u0041)"
       "\xff"
       R"("}]})",
       "",
       {"é😀\xef\xbf\xbdx/A\xef\xbf\xbd|0|||{\"sourceDetails\":\"\\u00e9\\ud83d\\ude00\\ud800x\\/"
        "\\u0041\xff\"}"}},
      // A string whose invalid bytes cannot grow into U+FFFD where they stand
      // (no escapes before them to make room) and one where they can.
      {"invalid UTF-8 with and without room to grow",
       "{\"result\":[{\"sourceDetails\":\"\xff\xfe\",\"errorDesc\":\"\\n\\t\xff\","
       "\"warnings\":\"a\xff"
       "b\xc3\"}]}",
       "",
       {"\xef\xbf\xbd\xef\xbf\xbd|0|\n\t\xef\xbf\xbd|a\xef\xbf\xbd"
        "b\xef\xbf\xbd|{\"sourceDetails\":\"\xff\xfe\",\"errorDesc\":\"\\n\\t\xff\","
        "\"warnings\":\"a\xff"
        "b\xc3\"}"}},
      {"garbage after the value is ignored", "{\"result\":[]} and then {garbage", "", {}},
      {"deep but allowed", deepOK, "", {}},
      {"jsonrpc error wins",
       R"({"result":[{}],"error":{"code":1003,"message":"boom"}})",
       "rpcapi https://sw1/command-api: jsonrpc error 1003: boom",
       {}},
      {"empty jsonrpc error",
       R"({"error":{}})",
       "rpcapi https://sw1/command-api: jsonrpc error 0: ",
       {}},
      {"first undecodable wins over -3005",
       R"({"result":[{"errorCode":"1"},{"errorCode":-3005}]})",
       "rpcapi https://sw1/command-api: result[0]: json: cannot unmarshal string into Go struct "
       "field Result.errorCode of type int",
       {}},
      {"warnings of the wrong type",
       R"({"result":[{},{"warnings":["w"]}]})",
       "rpcapi https://sw1/command-api: result[1]: json: cannot unmarshal array into Go struct "
       "field Result.warnings of type string",
       {}},
      {"fractional code",
       R"({"result":[{"errorCode":1.5}]})",
       "rpcapi https://sw1/command-api: result[0]: json: cannot unmarshal number 1.5 into Go "
       "struct field Result.errorCode of type int",
       {}},
      {"element not an object",
       R"({"result":["x"]})",
       "rpcapi https://sw1/command-api: result[0]: json: cannot unmarshal string into Go value of "
       "type rpcapi.Result",
       {}},
      {"result not an array",
       R"({"result":{}})",
       "rpcapi https://sw1/command-api: decode: json: cannot unmarshal object into Go struct field "
       "response.result of type []json.RawMessage",
       {}},
      {"answer not an object",
       R"([1])",
       "rpcapi https://sw1/command-api: decode: json: cannot unmarshal array into Go value of type "
       "rpcapi.response",
       {}},
      {"syntax error wins over type error",
       R"({"result":{}, })",
       "rpcapi https://sw1/command-api: decode: invalid character '}' looking for beginning of "
       "object key string",
       {}},
      {"not JSON",
       "<html>",
       "rpcapi https://sw1/command-api: decode: invalid character '<' looking for beginning of "
       "value",
       {}},
      {"empty body", " \n", "rpcapi https://sw1/command-api: decode: EOF", {}},
      {"truncated",
       R"({"result":[{"sourceDetails":"abc)",
       "rpcapi https://sw1/command-api: decode: unexpected EOF",
       {}},
      {"scalar with trailing text",
       "123x",
       "rpcapi https://sw1/command-api: decode: invalid character 'x' after top-level value",
       {}},
      {"control character in string",
       "{\"a\":\"\x01\"}",
       "rpcapi https://sw1/command-api: decode: invalid character '\\x01' in string literal",
       {}},
      {"bad escape",
       R"({"a":"\q"})",
       "rpcapi https://sw1/command-api: decode: invalid character 'q' in string escape code",
       {}},
      {"leading zero",
       R"({"a":01})",
       "rpcapi https://sw1/command-api: decode: invalid character '1' after object key:value pair",
       {}},
      {"too deep", deep, "rpcapi https://sw1/command-api: decode: exceeded max depth", {}},
  };
}

TEST(Answer, Decode) {
  const std::vector<DecodeCase> cases = DecodeCases();
  for (const auto& c : cases) {
    auto got = Decode(c.body);
    if (!c.err.empty()) {
      // The error is read next, so a wrongly accepted body has to stop the test here.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
      // A failed answer has no results to walk through.
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    std::vector<std::string> have;
    for (const auto& r : *got) {
      // Joining the fields with bars lets one string comparison cover a whole result. An element
      // that is null gives "|0|||null": empty texts, code 0 and the raw JSON null.
      have.push_back(r.SourceDetails + "|" + std::to_string(r.ErrorCode) + "|" + r.ErrorDesc + "|" +
                     r.Warnings + "|" + r.JSON.str());
    }
    EXPECT_EQ(have, c.want) << c.name;
  }
}

// Decoding in place inside the body accepts, rejects and reports exactly
// as the copying decoder, whatever a string's escapes or invalid bytes.
TEST(Answer, InPlaceDecodesAlike) {
  for (const auto& c : DecodeCases()) {
    for (const std::optional<Error>& cut : {std::optional<Error>(), std::optional(ErrCanceled())}) {
      auto want = Decode(c.body, cut);
      detail::PageBuffer body;
      ASSERT_TRUE(body.Append(c.body));
      auto got = detail::decodeAnswerInPlace(kURL, std::move(body), cut);
      ASSERT_EQ(bool(got), bool(want)) << c.name;
      if (!want) {
        EXPECT_EQ(got.error().Text(), want.error().Text()) << c.name;
        EXPECT_EQ(got.error().Is(ErrCanceled()), want.error().Is(ErrCanceled())) << c.name;
        continue;
      }
      ASSERT_EQ(got->Results().size(), want->size()) << c.name;
      for (size_t i = 0; i < want->size(); i++) {
        const ResultText& g = got->Results()[i];
        const CommandResult& w = (*want)[i];
        EXPECT_EQ(g.SourceDetails, w.SourceDetails) << c.name << " [" << i << "]";
        EXPECT_EQ(g.ErrorCode, w.ErrorCode) << c.name << " [" << i << "]";
        EXPECT_EQ(g.ErrorDesc, w.ErrorDesc) << c.name << " [" << i << "]";
        EXPECT_EQ(g.Warnings, w.Warnings) << c.name << " [" << i << "]";
      }
    }
  }
  // -3005 is recognised in place too.
  detail::PageBuffer body;
  ASSERT_TRUE(body.Append(R"({"result":[{"sourceDetails":"x"},{"errorCode":-3005}]})"));
  auto got = detail::decodeAnswerInPlace(kURL, std::move(body), std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCannotRenderJSON()));
}

TEST(Answer, CannotRenderJSONByIdentity) {
  auto got =
      Decode(R"({"result":[{"sourceDetails":"x"},{"errorCode":-3005,"errorDesc":"no json"}]})");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCannotRenderJSON()));
  // The fixed text carries neither the URL nor the switch's own "no json".
  EXPECT_EQ(got.error().Text(), "rpcapi: switch cannot render json");
  // Recognised through wrapping, and not by its text.
  EXPECT_TRUE(Error::Wrap("poll", got.error()).Is(ErrCannotRenderJSON()));
  // Same words, different error: callers have to test with Is and not compare texts.
  EXPECT_FALSE(Error::New("rpcapi: switch cannot render json").Is(ErrCannotRenderJSON()));
}

TEST(Answer, CutBodyReportsWhyItWasCut) {
  // This is the body of the "truncated" row, which reports "unexpected EOF" when no read error is
  // given. With one, the read error takes that place and keeps its identity.
  auto got = Decode(R"({"result":[{"sourceDetails":"abc)", ErrCanceled());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "rpcapi https://sw1/command-api: decode: request canceled");
  EXPECT_TRUE(got.error().Is(ErrCanceled()));
  // A syntax error seen before the cut is the better explanation.
  got = Decode(R"({"result":x)", ErrCanceled());
  ASSERT_FALSE(got);
  // The x cannot start a value, so the body was already wrong before its end and the cut explains
  // nothing.
  EXPECT_FALSE(got.error().Is(ErrCanceled()));
}

// The transfer may stop as soon as the first value is complete.
TEST(ValueEnd, StopsAtTheEndOfTheFirstValue) {
  struct Case {
    std::vector<std::string> chunks;
    int doneAfter;  // index of the chunk that completes it; -1: never
  } cases[] = {
      {{R"({"a":"}]\"",)", R"("b":[{}]})", " trailing"}, 1},
      {{"  [1,[2", "]]", "x"}, 1},
      {{"\"str\\\"", "\" more"}, 1},
      {{"123", " "}, 1},
      {{"<html>"}, 0},
      {{"{\"result\":[", "{}"}, -1},
  };
  for (const auto& c : cases) {
    detail::valueEnd v;
    int done = -1;
    for (size_t i = 0; i < c.chunks.size() && done < 0; i++) {
      if (v.Feed(c.chunks[i])) done = static_cast<int>(i);
    }
    EXPECT_EQ(done, c.doneAfter) << c.chunks[0];
  }
}

}  // namespace
}  // namespace vizo::rpcapi
