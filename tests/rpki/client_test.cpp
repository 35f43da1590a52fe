// The client against a real RTR cache: Debian's stayrtr on loopback.
#include "rpki/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "api/internal/rpki_handlers.h"
#include "wait_for.h"

// Starts real stayrtr processes on loopback and checks what a Client makes of the VRPs they serve.
// A test writes a VRP file, starts one or two Cache processes, gives their addresses to
// Client::Start, then polls Current() and Snapshot() through WaitFor, because sets arrive in the
// background. Rewriting the file, or killing and restarting a Cache on its unchanged port, plays
// the part of updates and outages. Short refresh, retry and expire intervals keep the waits to
// seconds. The last test hands the loaded client to the HTTP API handlers.
extern char** environ;

namespace vizo::rpki {
namespace {

// Binds to port 0 so that the kernel picks an unused port, reads the number back and closes the
// socket. The socket never carries a connection, so nothing lingers on the port afterwards.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Each entry is raw JSON and is joined in as it stands; an empty list gives {"roas":[]}.
std::string ROAs(const std::vector<std::string>& entries) {
  std::string out = R"({"roas":[)";
  for (size_t i = 0; i < entries.size(); i++) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

// One stayrtr process serving a VRP file that the test may rewrite.
class Cache {
 public:
  // The number in the file name only keeps apart the files of two caches sharing a directory; it
  // is not the port listened on. The file is written before Start, so stayrtr finds it at launch.
  Cache(std::string dir, std::string json, std::vector<std::string> extra = {})
      : file_(dir + "/vrps-" + std::to_string(FreePort()) + ".json"),
        port_(FreePort()),
        extra_(std::move(extra)) {
    Write(json);
    Start();
  }
  ~Cache() { Kill(); }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  void Write(const std::string& json) {
    // Renamed into place so stayrtr never reads half a file.
    std::string tmp = file_ + ".tmp";
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before the rename.
    std::ofstream(tmp) << json;
    std::rename(tmp.c_str(), file_.c_str());
  }

  // Also brings a killed cache back: port_ and file_ do not change, so the client finds it at the
  // address it already has. The ASSERT macros require a void return type.
  void Start() {
    // Intervals are in seconds. A refresh of 1 makes a rewritten file show up quickly, and the 3 s
    // expire bounds how long the expiry test has to wait. Port 0 for metrics keeps two caches from
    // colliding.
    std::vector<std::string> args = {
        "stayrtr",    "-bind", Address(),       "-cache",      file_,          "-checktime=false",
        "-refresh",   "1",     "-metrics.addr", "127.0.0.1:0", "-rtr.refresh", "1",
        "-rtr.retry", "1",     "-rtr.expire",   "3",           "-loglevel",    "error"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, so it must be complete, extra arguments
    // included, before the loop and stay untouched until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&pid_, "stayrtr", nullptr, nullptr, argv.data(), environ), 0);
    // Listening before the client's first attempt, so that no test waits
    // for the client's first retry.
    ASSERT_TRUE(WaitFor([&] { return Listening(); }, std::chrono::seconds(10)));
  }

  bool Listening() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  void Kill() {
    // Needed for more than repeated calls, such as a test's Kill followed by the destructor's:
    // kill() with -1 would signal every process this user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Reaps the child and returns only once it is gone, so its listening socket is closed before
    // Start uses the same port again.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string file_;
  int port_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/vizo-rpki-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  // Runs after the test body, whose Cache objects have by then killed their processes, so none
  // still uses the directory.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  static config::RPKIConfig Config(std::vector<config::RPKICache> caches) {
    config::RPKIConfig c;
    c.Caches = std::move(caches);
    c.Timeout = Duration::Seconds(2);
    return c;
  }

  std::string dir_;
};

const IPPrefix kDoc4 = IPPrefix::MustParse("192.0.2.0/24");
const IPPrefix kDoc4b = IPPrefix::MustParse("198.51.100.0/24");
// The origin is spelled "AS64500" here and as a bare number in the other two, so stayrtr is given
// both forms.
const std::string kROA4 = R"({"prefix":"192.0.2.0/24","maxLength":24,"asn":"AS64500"})";
const std::string kROA6 = R"({"prefix":"2001:db8::/32","maxLength":48,"asn":64502})";
const std::string kROA4b = R"({"prefix":"198.51.100.0/24","maxLength":24,"asn":64501})";

TEST_F(ClientTest, InitialLoadThenIncrementalUpdate) {
  Cache cache(dir_, ROAs({kROA4, kROA6}));
  auto c = Client::Start(Config({{cache.Address(), 1}}), Logger());
  ASSERT_TRUE(c) << c.error().Text();
  Client& client = **c;
  ASSERT_TRUE(WaitFor([&] { return client.Current()->Count4() == 1; }, std::chrono::seconds(10)));
  // Checked without another wait: both families have to appear in the same published set.
  EXPECT_EQ(client.Current()->Count6(), 1u);
  EXPECT_EQ(client.Current()->Validate(kDoc4, 64500), State::kValid);
  EXPECT_EQ(client.Current()->Validate(kDoc4b, 64501), State::kNotFound);
  Overview o = client.Snapshot();
  ASSERT_EQ(o.caches.size(), 1u);
  EXPECT_EQ(o.caches[0].state, "connected");
  EXPECT_EQ(o.caches[0].version, 1u);
  EXPECT_NE(o.caches[0].last_update, Timestamp());
  const uint32_t first_serial = o.caches[0].serial;

  // A set held by a query stays whole while the update replaces it.
  std::shared_ptr<const VRPSet> held = client.Current();
  cache.Write(ROAs({kROA4, kROA6, kROA4b}));
  ASSERT_TRUE(WaitFor([&] { return client.Current()->Count4() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(client.Current()->Validate(kDoc4b, 64501), State::kValid);
  EXPECT_EQ(held->Validate(kDoc4b, 64501), State::kNotFound);
  // The rewritten file must reach the client as a later serial, not as a reload under the old one.
  EXPECT_GT(client.Snapshot().caches[0].serial, first_serial);
}

TEST_F(ClientTest, ExpireDropsTheSetAndAReturnRestoresIt) {
  // stayrtr gives an expire interval of 3s in End of Data.
  Cache cache(dir_, ROAs({kROA4}));
  auto c = Client::Start(Config({{cache.Address(), 1}}), Logger());
  ASSERT_TRUE(c) << c.error().Text();
  Client& client = **c;
  ASSERT_TRUE(WaitFor([&] { return client.Current()->Count4() == 1; }, std::chrono::seconds(10)));
  cache.Kill();
  // Until expire the last set stays in use.
  ASSERT_TRUE(WaitFor([&] { return client.Snapshot().caches[0].state == "failed"; },
                      std::chrono::seconds(10)));
  EXPECT_EQ(client.Current()->Validate(kDoc4, 64500), State::kValid);
  EXPECT_FALSE(client.Snapshot().caches[0].last_error.empty());

  ASSERT_TRUE(WaitFor([&] { return client.Snapshot().expired; }, std::chrono::seconds(10)));
  // Expiry leaves an empty set, not a null pointer, so a prefix that was valid turns into
  // not-found.
  EXPECT_EQ(client.Current()->Count4(), 0u);
  EXPECT_EQ(client.Current()->Validate(kDoc4, 64500), State::kNotFound);

  cache.Start();
  ASSERT_TRUE(WaitFor([&] { return client.Current()->Count4() == 1; }, std::chrono::seconds(10)));
  EXPECT_FALSE(client.Snapshot().expired);
  EXPECT_EQ(client.Snapshot().caches[0].state, "connected");
}

TEST_F(ClientTest, FailoverToTheNextPreferenceAndBack) {
  Cache primary(dir_, ROAs({kROA4}));
  Cache backup(dir_, ROAs({kROA4b}));
  // The backup is listed first but has preference 2, so list order and preference disagree, and
  // the lower number must win. Snapshot keeps the list order: caches[0] is the backup, caches[1]
  // the primary.
  auto c = Client::Start(Config({{backup.Address(), 2}, {primary.Address(), 1}}), Logger());
  ASSERT_TRUE(c) << c.error().Text();
  Client& client = **c;
  auto serves = [&](const IPPrefix& p, uint32_t asn) {
    return client.Current()->Validate(p, asn) == State::kValid;
  };
  ASSERT_TRUE(WaitFor([&] { return serves(kDoc4, 64500); }, std::chrono::seconds(10)));
  // The sets of the two caches are not merged: while the primary serves, the backup's VRP is
  // unknown.
  EXPECT_FALSE(serves(kDoc4b, 64501));
  primary.Kill();
  ASSERT_TRUE(WaitFor([&] { return serves(kDoc4b, 64501); }, std::chrono::seconds(15)));
  EXPECT_EQ(client.Snapshot().caches[0].state, "connected");
  primary.Start();
  // RTRlib goes back to the preferred group once it answers again.
  ASSERT_TRUE(WaitFor([&] { return client.Snapshot().caches[1].state == "connected"; },
                      std::chrono::seconds(20)));
}

TEST_F(ClientTest, VersionZeroCache) {
  // The cache is held to protocol version 0, so the client has to step down from version 1, the
  // one it reports in the first test.
  Cache cache(dir_, ROAs({kROA4}), {"-protocol", "0"});
  auto c = Client::Start(Config({{cache.Address(), 1}}), Logger());
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(WaitFor([&] { return (*c)->Current()->Count4() == 1; }, std::chrono::seconds(15)));
  EXPECT_EQ((*c)->Snapshot().caches[0].version, 0u);
}

TEST_F(ClientTest, ValidateEndpointAnswers) {
  Cache cache(dir_, ROAs({kROA4, R"({"prefix":"192.0.2.0/23","maxLength":24,"asn":64999})"}));
  auto c = Client::Start(Config({{cache.Address(), 1}}), Logger());
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(WaitFor([&] { return (*c)->Current()->Count4() == 2; }, std::chrono::seconds(10)));
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // A 200 body is compared whole, layout included; for errors a fragment is enough. 4294967296 is
  // 2^32, one past the largest 32-bit AS number, and "AS" without digits is refused too.
  const std::vector<Case> cases = {
      {"prefix=192.0.2.0/24&origin=AS64500", 200,
       "{\n \"matched\": [\n  {\n   \"asn\": 64500,\n   \"max_length\": 24,\n   \"prefix\": "
       "\"192.0.2.0/24\"\n  }\n ],\n \"state\": \"valid\",\n \"unmatched\": [\n  {\n   "
       "\"asn\": 64999,\n   \"max_length\": 24,\n   \"prefix\": \"192.0.2.0/23\"\n  }\n ]\n}\n"},
      {"prefix=8.8.8.0/24&origin=15169", 200,
       "{\n \"matched\": [],\n \"state\": \"not-found\",\n \"unmatched\": []\n}\n"},
      {"origin=1", 400, "missing prefix"},
      {"prefix=192.0.2.0", 400, "invalid prefix"},
      {"prefix=192.0.2.0/24", 400, "missing origin"},
      {"prefix=192.0.2.0/24&origin=4294967296", 400, "invalid origin"},
      {"prefix=192.0.2.0/24&origin=-1", 400, "invalid origin"},
      {"prefix=192.0.2.0/24&origin=AS", 400, "invalid origin"},
  };
  for (const Case& k : cases) {
    api::Request req;
    req.raw_query = k.query;
    api::Response res;
    // The handler is called directly, with no HTTP server between, so raw_query is all the input
    // it gets.
    api::rpkiValidate(**c, req, res);
    EXPECT_EQ(res.Status(), k.status) << k.query;
    if (k.status == 200) {
      EXPECT_EQ(res.Body(), k.body) << k.query;
    } else {
      EXPECT_NE(res.Body().find(k.body), std::string::npos) << k.query << ": " << res.Body();
    }
  }
  api::Request req;
  api::Response res;
  api::rpkiStatus(**c, req, res);
  EXPECT_NE(res.Body().find("\"state\": \"connected\""), std::string::npos) << res.Body();
  // Both ROAs are IPv4, hence a count of 2 under the key "4".
  EXPECT_NE(res.Body().find("\"4\": 2"), std::string::npos) << res.Body();
}

}  // namespace
}  // namespace vizo::rpki
