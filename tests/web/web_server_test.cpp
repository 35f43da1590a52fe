// The web page over real HTTP: what the daemon promises a browser about
// security, caching and compression, and that the page's own references all
// resolve. The page's behaviour is tested in a browser (browser_test.py).
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <regex>
#include <thread>

#include "api/http_client.h"
#include "api/server.h"
#include "base/logger.h"
#include "rib/store.h"
#include "web/assets.h"
#include "web/static_files.h"

namespace vizo::web {
namespace {

using api::testing::Client;
using api::testing::Fetch;
using api::testing::HttpResponse;
using std::chrono::seconds;

// Through zlib's file interface, which reads the gzip wrapper as gzip(1)
// writes it: header, deflate stream, CRC and length trailer all checked.
std::string gunzip(const std::string& z) {
  char path[] = "/tmp/vizo-web-test-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "<no temp file>";
  // The name goes at once, but the open descriptor keeps the data until it is closed, so no return
  // path leaves a file behind in /tmp.
  unlink(path);
  if (write(fd, z.data(), z.size()) != static_cast<ssize_t>(z.size())) return "<short write>";
  // gzdopen() reads from the descriptor's current offset, which the write left at the end of the
  // data.
  lseek(fd, 0, SEEK_SET);
  gzFile f = gzdopen(fd, "rb");
  std::string out;
  char chunk[8192];
  int n;
  while ((n = gzread(f, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  // gzread() gives 0 at the end and -1 on a bad stream; gzclose() reports input that stopped in
  // the middle of one. Either failure yields "<corrupt>", which cannot equal the page text the
  // caller compares with.
  const bool ok = n == 0 && gzclose(f) == Z_OK;
  return ok ? out : "<corrupt>";
}

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = rib::NewStore();
    srv_ = api::Server::New(
        *store_, Logger(std::make_shared<MemoryLogSink>(), Level::kError, LogFormat::kJSON), {});
    // Start() gets a thread of its own so that the test body can act as the client. Port 0 lets
    // the system pick a free port, which WaitListening() then reports; 0 from it fails the setup.
    thread_ = std::thread([this] { (void)srv_->Start("127.0.0.1:0"); });
    port_ = srv_->WaitListening(seconds(10));
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    // Shutdown comes before the join, which waits for Start() to return. The join cannot be left
    // out: destroying a std::thread that is still joinable ends the process.
    EXPECT_TRUE(srv_->Shutdown(std::chrono::steady_clock::now() + seconds(10)).has_value());
    thread_.join();
  }
  HttpResponse Get(std::string_view target, std::string_view headers = "",
                   std::string_view method = "GET") {
    // A failed fetch is recorded but does not stop the test: the caller gets an empty
    // HttpResponse. The headers argument is raw text, each line ending in \r\n.
    auto r = Fetch(port_, method, target, headers);
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(HttpResponse{});
  }
  std::string Versioned(std::string_view name) {
    // The name must be that of an existing asset, because FindAsset() gives null for others and
    // the result is dereferenced here.
    return "/ui/" + std::string(name) + "?v=" + std::string(FindAsset(name)->version);
  }

  // Declared before srv_, so it is destroyed after the server that was built on it.
  std::unique_ptr<rib::Store> store_;
  std::unique_ptr<api::Server> srv_;
  std::thread thread_;
  uint16_t port_ = 0;
};

TEST_F(WebTest, EveryAnswerCarriesThePolicyAndItsType) {
  struct Case {
    std::string target, asset, type;
  };
  const Case cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/?view=lookup&q=192.0.2.1", "index.html", "text/html; charset=utf-8"},
      {"/ui/index.html", "index.html", "text/html; charset=utf-8"},
      {"/ui/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/ui/style.css", "style.css", "text/css; charset=utf-8"},
      {"/ui/icon.svg", "icon.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = Get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    // The request names no encoding, so the body must arrive uncompressed, ready for the byte
    // comparison below.
    EXPECT_EQ(r.Header("Content-Encoding"), "");
    EXPECT_EQ(r.body, FindAsset(c.asset)->body);
  }
  // The policy itself: nothing inline, nothing from elsewhere.
  for (std::string_view part : {"default-src 'none'", "script-src 'self';", "style-src 'self';",
                                "connect-src 'self'", "frame-ancestors 'none'"}) {
    EXPECT_NE(kContentSecurityPolicy.find(part), std::string_view::npos) << part;
  }
  EXPECT_EQ(kContentSecurityPolicy.find("unsafe"), std::string_view::npos);
}

// Every "./x.js?v=…" and "/ui/x?v=…" in an asset names an asset and its
// current version: a stale version would let browsers keep old code for a
// year.
TEST_F(WebTest, ReferencesNameCurrentVersions) {
  // Group 1 is the file name and group 2 the version in lower-case hex. The quotes are part of the
  // match, so a reference must be a complete string literal or attribute value.
  const std::regex ref(R"re(["'](?:\./|/ui/)([A-Za-z0-9_.-]+)\?v=([0-9a-f]+)["'])re");
  int refs = 0;
  for (const Asset& a : Assets()) {
    // The iterator and its matches point into this copy, so it has to outlive the inner loop.
    std::string text(a.body);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), ref);
         it != std::sregex_iterator(); ++it) {
      SCOPED_TRACE(std::string(a.name) + " -> " + (*it)[1].str());
      const Asset* target = FindAsset((*it)[1].str());
      ASSERT_NE(target, nullptr);
      EXPECT_EQ((*it)[2].str(), target->version);
      refs++;
    }
  }
  // A floor on the count, without which a pattern that matched nothing would pass. With four
  // assets at least three references are needed.
  EXPECT_GE(refs, static_cast<int>(Assets().size()) - 1);  // everything but the page is loaded
}

TEST_F(WebTest, CachingByVersionAndEntityTag) {
  struct Case {
    std::string target;
    std::string cache_control;
  };
  // The long lifetime (365 days of 86400 seconds) is for a URL whose v is the asset's current
  // version. Without v, or with another one, the browser has to ask again, since the content
  // behind that URL can change. Further query parameters make no difference.
  const Case cases[] = {
      {"/", "no-cache"},
      {"/ui/app.js", "no-cache"},
      {"/ui/app.js?v=0000000000000000", "no-cache"},  // an older page's URL
      {Versioned("app.js"), "public, max-age=31536000, immutable"},
      {Versioned("app.js") + "&x=1", "public, max-age=31536000, immutable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Get(c.target).Header("Cache-Control"), c.cache_control) << c.target;
  }

  const HttpResponse first = Get("/ui/app.js");
  const std::string etag = first.Header("ETag");
  EXPECT_EQ(etag, "\"" + std::string(FindAsset("app.js")->version) + "\"");
  struct Revalidation {
    std::string if_none_match;
    int status;
  };
  // The last case builds the gzip tag from the plain one: "abc" in quotes loses its closing quote
  // and gains .gz and a new one, giving "abc.gz". It names other bytes than the plain copy, so it
  // must not produce a 304.
  const Revalidation revalidations[] = {
      {etag, 304},
      {"W/" + etag, 304},  // If-None-Match compares weakly
      {"\"other\", " + etag, 304},
      {"*", 304},
      {"\"other\"", 200},
      {etag.substr(0, etag.size() - 1) + ".gz\"", 200},  // the gzip copy's tag
  };
  for (const auto& c : revalidations) {
    SCOPED_TRACE(c.if_none_match);
    HttpResponse r = Get("/ui/app.js", "If-None-Match: " + c.if_none_match + "\r\n");
    EXPECT_EQ(r.status, c.status);
    // A 304 repeats the ETag and Cache-Control of the full answer, so these checks hold for both
    // statuses.
    EXPECT_EQ(r.Header("ETag"), etag);
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.body.empty(), c.status == 304);
  }
}

TEST_F(WebTest, GzipWhenAcceptedWithItsOwnTag) {
  const HttpResponse plain = Get("/ui/app.js");
  struct Case {
    std::string accept;
    bool gzip;
  };
  // A q of 0 refuses the encoding, while any higher q allows it.
  const Case cases[] = {
      {"gzip", true}, {"br, gzip;q=0.5", true}, {"gzip;q=0", false}, {"identity", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    HttpResponse r = Get("/ui/app.js", "Accept-Encoding: " + c.accept + "\r\n");
    // Expected on the uncompressed answers too, or a shared cache could hand one client's copy to
    // a client that accepts something else.
    EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(r.Header("Content-Encoding"), c.gzip ? "gzip" : "");
    EXPECT_EQ(c.gzip ? gunzip(r.body) : r.body, plain.body);
    if (c.gzip) {
      // gunzip() would not notice a body sent uncompressed, as gzread() passes data without a gzip
      // header through unchanged; the smaller size shows that compression took place.
      EXPECT_LT(r.body.size(), plain.body.size());
      EXPECT_NE(r.Header("ETag"), plain.Header("ETag"));
      HttpResponse again =
          Get("/ui/app.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + r.Header("ETag") + "\r\n");
      EXPECT_EQ(again.status, 304);
    }
  }
}

TEST_F(WebTest, HeadSendsTheHeadersOnly) {
  for (std::string target : {"/", "/ui/style.css"}) {
    SCOPED_TRACE(target);
    const HttpResponse get = Get(target);
    Client c(port_);
    // HEAD and then GET on one connection: a body after the HEAD would be
    // read as the second answer's status line.
    ASSERT_TRUE(c.Send("HEAD " + target + " HTTP/1.1\r\nHost: t\r\n\r\nGET " + target +
                       " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    auto head = c.Read(true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
    // The length is that of the GET body, although none of it follows the HEAD answer.
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head->Header("ETag"), get.Header("ETag"));
    EXPECT_EQ(head->Header("Content-Security-Policy"), kContentSecurityPolicy);
    auto next = c.Read();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, get.body);
  }
}

TEST_F(WebTest, MethodsAndUnknownNames) {
  struct Case {
    std::string method, target;
    int status;
    int allow;  // Allow headers expected
  };
  // Names match exactly: no subdirectories, no decoded "../", no other letter case. The page's
  // routes refuse a method with two Allow headers, while the API routes here refuse HEAD with one.
  const Case cases[] = {
      {"GET", "/ui/nosuch.js", 404, 0},
      {"HEAD", "/ui/nosuch.js", 404, 0},
      {"GET", "/ui/", 404, 0},
      {"GET", "/ui", 404, 0},
      {"GET", "/ui/js/app.js", 404, 0},
      {"GET", "/ui/..%2Findex.html", 404, 0},
      {"GET", "/index.html", 404, 0},
      {"GET", "/ui/APP.JS", 404, 0},
      {"POST", "/", 405, 2},
      {"DELETE", "/ui/app.js", 405, 2},
      {"HEAD", "/v1/vantages", 405, 1},  // the API's routes keep their rules
      {"HEAD", "/health", 405, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResponse r = Get(c.target, "", c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Count("Allow"), c.allow);
    if (c.status == 404) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      // A HEAD answer has no body to compare.
      if (c.method == "GET") {
        EXPECT_EQ(r.body, "404 page not found\n");
      }
    }
  }
}

}  // namespace
}  // namespace vizo::web
