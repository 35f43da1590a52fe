// The command client against real HTTP servers on loopback.
#include "ingest/rpcapi/client.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "fake_switch.h"
#include "test_server.h"

namespace vizo::rpcapi {
namespace {

using testing::Answer;
using testing::HTTP;
using testing::Request;
using testing::TestServer;

// The pattern in RequestBytes spells out these two commands in this order, so a change here has to
// be made there as well.
const std::vector<std::string> kCmds = {"show ip bgp", "show ip bgp summary"};

// Every call builds a separate HTTPClient, so clients share connections only when a test hands
// them the same pointer. The default cap is 1 GiB, far above any body sent here.
std::shared_ptr<HTTPClient> Transport(Duration timeout = Duration::Seconds(30),
                                      size_t maxBody = size_t{1} << 30) {
  // The middle option is the CA file, which the TLS test fills in.
  return std::make_shared<HTTPClient>(HTTPOptions{timeout, "", maxBody});
}

// What goes on the wire: method, path, exactly our headers, the body, and
// basic authentication for every way of writing the credentials.
TEST(Client, RequestBytes) {
  TestServer srv([](const Request&) { return Answer{HTTP(200, R"({"result":[]})")}; });
  struct Case {
    std::string creds, auth;
  } cases[] = {
      {"admin:s3cret", "Basic YWRtaW46czNjcmV0"},
      {"u:p:q", "Basic dTpwOnE="},  // the password keeps the second colon
      {"nocolon", "Basic bm9jb2xvbjo="},
      {"", "Basic Og=="},
  };
  for (const auto& c : cases) {
    // Each case has its own client and transport, and so opens its own connection; the count at
    // the end of the test depends on that.
    Client cl(srv.URL(), c.creds, Transport());
    ASSERT_TRUE(cl.Exec({}, "json", kCmds)) << c.creds;
    // Exec returns only after the answer, so the last recorded request is the one just made.
    EXPECT_EQ(srv.Requests().back().Header("Authorization"), c.auth) << c.creds;
  }
  // Ids are numbered per client: the four requests above came from other clients, so this one
  // starts again at 1.
  Client cl(srv.URL(), "a:b", Transport());
  ASSERT_TRUE(cl.Exec({}, "text", kCmds));
  // This second request has to travel over the connection of the first. Six requests over five
  // connections is what the final count expects.
  ASSERT_TRUE(cl.Exec({}, "json", kCmds));
  auto reqs = srv.Requests();
  // The first number in the id varies from run to run and is matched but not captured. Group 1 is
  // the client's request counter, group 2 the format.
  const std::regex body(
      R"re(\{"jsonrpc":"2\.0","method":"executeCmds","id":"vizo-[0-9]+-([0-9]+)","params":\[\{"format":"(json|text)","version":1,"cmds":\["show ip bgp","show ip bgp summary"\]\}\]\})re");
  // The matches point into the body strings, which live as long as reqs.
  std::smatch m1, m2;
  const Request& a = reqs[reqs.size() - 2];
  const Request& b = reqs.back();
  ASSERT_TRUE(std::regex_match(a.body, m1, body)) << a.body;
  ASSERT_TRUE(std::regex_match(b.body, m2, body)) << b.body;
  EXPECT_EQ(m1[1], "1");
  EXPECT_EQ(m2[1], "2");
  EXPECT_EQ(m1[2], "text");
  EXPECT_TRUE(a.head.starts_with("POST /command-api HTTP/1.1\r\n")) << a.head;
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_EQ(a.Header("Accept"), "");
  // An Expect header could make the client hold back the body until the server agrees to take it.
  EXPECT_EQ(a.Header("Expect"), "");
  EXPECT_EQ(a.Header("Content-Length"), std::to_string(a.body.size()));
  // One client, one connection, reused.
  EXPECT_EQ(srv.Connections(), static_cast<int>(std::size(cases)) + 1);
}

TEST(Client, Failures) {
  struct Case {
    std::string name;
    Answer answer;
    std::string err;  // regex; "URL" stands for the server's URL
    Duration timeout = Duration::Seconds(30);
    size_t maxBody = size_t{1} << 30;
  } cases[] = {
      {"unauthorized", {HTTP(401, R"({"result":[]})")}, "URL: HTTP 401"},
      {"server error", {HTTP(500, "oops", "text/plain")}, "URL: HTTP 500"},
      {"not JSON",
       {HTTP(200, "<html>")},
       "URL: decode: invalid character '<' looking for beginning of value"},
      {"jsonrpc error",
       {HTTP(200, R"({"error":{"code":-32601,"message":"no such method"}})")},
       "URL: jsonrpc error -32601: no such method"},
      {"undecodable result",
       {HTTP(200, R"({"result":[{"sourceDetails":1}]})")},
       "URL: result\\[0\\]: json: cannot unmarshal number into Go struct field "
       "Result.sourceDetails of type string"},
      // Continuing a header that was never sent; the second request on the
      // client is where libcurl 7.88 would extend the first one's freed header.
      {"header line continuing nothing",
       {"HTTP/1.1 200 OK\r\n folded: x\r\nContent-Length: 2\r\n\r\n{}"},
       "URL: decode: malformed response header"},
      {"body shorter than announced",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":[", std::chrono::milliseconds(0),
        false, true},
       "URL: decode: .+"},
      {"body over the cap",
       {HTTP(200, R"({"result":[{"sourceDetails":")" + std::string(2000, 'x') + "\"}]}")},
       "URL: decode: answer body exceeds the limit of 1024 bytes",
       Duration::Seconds(30),
       1024},
      {"no answer in time",
       {HTTP(200, "{}"), std::chrono::milliseconds(1500)},
       "URL: .*[Tt]imed? ?out.*",
       Duration::Milliseconds(300)},
      {"body that never ends",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"result\":[",
        std::chrono::milliseconds(0), true},
       "URL: decode: .*[Tt]imed? ?out.*",
       Duration::Milliseconds(300)},
  };
  for (auto& c : cases) {
    TestServer srv([&](const Request&) { return c.answer; });
    Client cl(srv.URL(), "u:p", Transport(c.timeout, c.maxBody));
    auto got = cl.Exec({}, "json", kCmds);
    ASSERT_FALSE(got) << c.name;
    const std::string want = std::regex_replace(c.err, std::regex("URL"), "rpcapi " + srv.URL());
    EXPECT_TRUE(std::regex_match(got.error().Text(), std::regex(want)))
        << c.name << ": " << got.error().Text();
    EXPECT_EQ(got.error().Text().find("u:p"), std::string::npos) << c.name;
    // The in-place decoding that the poller uses fails alike.
    auto inPlace = cl.ExecInPlace({}, "json", kCmds);
    ASSERT_FALSE(inPlace) << c.name;
    EXPECT_TRUE(std::regex_match(inPlace.error().Text(), std::regex(want)))
        << c.name << ": " << inPlace.error().Text();
  }
}

TEST(Client, TransportAndURLErrors) {
  int port;
  {
    TestServer gone([](const Request&) { return Answer{}; });
    port = gone.Port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/command-api";
  Client refused(url, "u:p", Transport());
  auto got = refused.Exec({}, "json", kCmds);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("rpcapi " + url + ": ")) << got.error().Text();

  Client badURL("http://[::1/x", "u:p", Transport());
  got = badURL.Exec({}, "json", kCmds);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("parse \"http://[::1/x\": ")) << got.error().Text();

  Client ftp("ftp://127.0.0.1/x", "u:p", Transport());
  got = ftp.Exec({}, "json", kCmds);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("rpcapi ftp://127.0.0.1/x: ")) << got.error().Text();

  // A password written into the URL never reaches an error text, which ends
  // up in last_error and the "poll failed" record.
  for (const std::string& leaky :
       {"http://admin:pw-in-url@127.0.0.1:" + std::to_string(port) + "/command-api",
        std::string("http://admin:pw-in-url@[::1/x")}) {
    Client c(leaky, "u:p", Transport());
    got = c.Exec({}, "json", kCmds);
    ASSERT_FALSE(got) << leaky;
    EXPECT_EQ(got.error().Text().find("pw-in-url"), std::string::npos) << got.error().Text();
  }
  EXPECT_TRUE(got.error().Text().starts_with("parse \"http://[::1/x\": ")) << got.error().Text();
}

// A complete answer followed by bytes that never stop is a success: the
// client reads only the first JSON value.
TEST(Client, StopsReadingAfterTheAnswer) {
  TestServer srv([](const Request&) {
    return Answer{
        "HTTP/1.1 200 OK\r\nContent-Length: "
        "1000000\r\n\r\n{\"result\":[{\"sourceDetails\":\"x\"}]}",
        std::chrono::milliseconds(0), true};
  });
  // The server announces 1000000 bytes but sends one short, complete JSON value, so success cannot
  // depend on receiving the announced length.
  Client cl(srv.URL(), "u:p", Transport(Duration::Seconds(20)));
  auto got = cl.Exec({}, "json", kCmds);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].SourceDetails, "x");
}

// Shutdown cuts a request short, waiting for the status or reading the body;
// without cancellation these would end in the 30 s timeout instead.
TEST(Client, Cancellation) {
  struct Case {
    std::string name;
    Answer answer;
    // What follows "rpcapi " and the URL in the error. "decode: " appears only if the status had
    // already arrived and the body was being read.
    std::string prefix;
  } cases[] = {
      {"waiting for the status",
       {HTTP(200, "{}"), std::chrono::milliseconds(25000)},
       ": request canceled"},
      {"reading the body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"result\":[",
        std::chrono::milliseconds(0), true},
       ": decode: request canceled"},
  };
  for (auto& c : cases) {
    // Written by the server's handler and polled by the canceller thread, hence atomic. It is
    // declared before the server so that it outlives the handler that refers to it.
    std::atomic<bool> asked{false};
    TestServer srv([&](const Request&) {
      asked = true;
      return c.answer;
    });
    Client cl(srv.URL(), "u:p", Transport());
    std::stop_source stop;
    // Exec blocks this thread until it ends, so the stop has to be requested from another one.
    std::thread canceller([&] {
      // Waits until the request has reached the server, but for no longer than 1000 times 5 ms,
      // about 5 s, so that a request that never arrives cannot hang the test.
      for (int i = 0; i < 1000 && !asked; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Gives the client time to get from sending the request to the wait that the case is about.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop.request_stop();
    });
    auto got = cl.Exec(stop.get_token(), "json", kCmds);
    // Joined before any ASSERT: a failing one returns from the test, and destroying a thread that
    // is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrCanceled())) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got.error().Text(), "rpcapi " + srv.URL() + c.prefix) << c.name;
  }
}

// TLS with the fake switch's self-signed certificate: refused by default,
// accepted when its certificate is the trusted CA file.
TEST(Client, TLSVerification) {
  ::setenv("VIZO_TEST_SWITCH_AUTH", "admin:pw", 1);
  // Created after the variable is set, with the same admin:pw that the clients below log in with.
  testing::FakeSwitch sw({}, /*tls=*/true);
  // A machine that cannot run the fake switch skips this test instead of failing it.
  if (!sw.Ready()) GTEST_SKIP() << "fake switch did not start (python3/openssl)";
  const std::vector<std::string> all = {"show ip bgp", "show bgp ipv6 unicast",
                                        "show ip bgp summary", "show bgp ipv6 unicast summary"};

  // The password is right, so the refusal can only be about the certificate, which the error text
  // has to mention.
  Client untrusted(sw.URL(), "admin:pw", Transport());
  auto got = untrusted.Exec({}, "json", all);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("rpcapi " + sw.URL() + ": ")) << got.error().Text();
  EXPECT_NE(got.error().Text().find("certificate"), std::string::npos) << got.error().Text();

  // Shared by the next two clients, which therefore differ only in their password.
  auto trusting = std::make_shared<HTTPClient>(HTTPOptions{Duration::Seconds(30), sw.CertFile()});
  Client good(sw.URL(), "admin:pw", trusting);
  got = good.Exec({}, "json", all);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 4u);
  // Results come in the order of the commands, so index 2 belongs to "show ip bgp summary".
  EXPECT_NE((*got)[2].SourceDetails.find("Neighbor"), std::string::npos);

  // The certificate is accepted here, so the request reaches the switch and fails on its
  // credentials. They belong to the client and not to the shared transport, so the earlier
  // successful login does not help.
  Client wrong(sw.URL(), "admin:nope", trusting);
  got = wrong.Exec({}, "json", all);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "rpcapi " + sw.URL() + ": HTTP 401");
}

}  // namespace
}  // namespace vizo::rpcapi
