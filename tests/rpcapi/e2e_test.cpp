// End to end: the daemon polls the fake switch over HTTPS, and the switch's
// routes and peers show up in the /v1 API; when the switch fails, its tables
// turn stale and the error is shown. Skipped until the daemon serves /v1.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fake_switch.h"

namespace vizo::rpcapi {
namespace {

// Binding to port 0 lets the kernel pick an unused loopback port, which getsockname then reads
// back. The socket is closed before returning so that the daemon can bind the number itself.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value-initialised, so sin_port stays 0, the request for a port of the kernel's choice.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// libcurl's write callback. A body may arrive in several pieces, hence the append; returning
// anything but s * n would make libcurl abort the transfer.
size_t Collect(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// GET url: the status (0 when nothing answered) and the body.
std::pair<long, std::string> Get(const std::string& url) {
  std::string body;
  // Stays 0 unless the transfer completes, so a refused connection and a timeout look the same to
  // the caller.
  long status = 0;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return {status, body};
}

// The API indents its JSON; the checks below read it without white space
// outside strings.
std::string Compact(const std::string& json) {
  std::string out;
  // str: inside a string literal; esc: the previous character was a backslash that escapes this
  // one.
  bool str = false, esc = false;
  for (char c : json) {
    if (str) {
      // str must be computed before esc is updated, as it needs the old value. In "a\" b" the
      // backslash sets esc, so the next quote does not end the string and the space after it is
      // kept. In "a\\" the second backslash clears esc, so the quote does end it.
      str = esc || c != '"';
      esc = !esc && c == '\\';
    } else if (c == '"') {
      str = true;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Waits (at most `tries` × 100 ms) until `ok` holds for GET url's body.
bool WaitFor(const std::string& url, int tries, const std::function<bool(const std::string&)>& ok,
             std::string* last) {
  // The pauses come on top of the requests, each of which may take up to 2 s. The body goes to
  // *last on every try, so a failed wait can still print the final answer.
  for (int i = 0; i < tries; i++) {
    auto [status, raw] = Get(url);
    const std::string body = Compact(raw);
    *last = body;
    if (status == 200 && ok(body)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Runs the daemon as a child process for as long as the object lives. pid_ stays -1 when the
// binary is missing or cannot be spawned, and the destructor then does nothing.
class Daemon {
 public:
  Daemon(const std::string& config, const std::string& log, std::vector<std::string> env) {
    const std::string bin = std::string(VIZO_BINARY_DIR) + "/cmd/orvalis-vizo/orvalis-vizo";
    if (!std::filesystem::exists(bin)) return;
    // Ours replace inherited variables of the same name.
    std::vector<std::string> envs = env;
    for (char** e = environ; *e != nullptr; e++) {
      const std::string_view kv(*e);
      const bool ours = std::any_of(env.begin(), env.end(), [&](const std::string& o) {
        // The comparison includes the '=', so SSL_CERT_FILE=x replaces an inherited
        // SSL_CERT_FILE=y but not a longer name that merely begins the same way.
        return kv.substr(0, kv.find('=') + 1) == o.substr(0, o.find('=') + 1);
      });
      if (!ours) envs.emplace_back(kv);
    }
    // The pointers are taken only once envs is complete: a later emplace_back could move the
    // strings and leave them dangling.
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string a0 = bin, a1 = "-config", a2 = config;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Sends the daemon's stderr to the log file that the test reads at the end; stdout is
    // inherited.
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn returns an error number and may leave pid_ unspecified on failure, so it is set
    // back to -1.
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Waits for the child to exit as well as signalling it. In the test the daemon is declared after
  // the fake switch, so it is gone before the switch is stopped.
  ~Daemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  // True once the process was spawned, which does not mean that it answers yet; the test polls for
  // that.
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(EndToEnd, PolledSwitchInTheAPI) {
  // The variable is set before either child starts: the fake switch inherits the environment, and
  // Daemon copies it, so both find the credentials under the same name.
  const std::string secret = "e2e-pass-7Hq2";
  ::setenv("VIZO_E2E_SWITCH_AUTH", ("e2e:" + secret).c_str(), 1);
  testing::FakeSwitch sw({}, /*tls=*/true, "VIZO_E2E_SWITCH_AUTH");
  if (!sw.Ready()) GTEST_SKIP() << "fake switch did not start (python3/openssl)";

  const auto dir =
      std::filesystem::temp_directory_path() / ("vizo-e2e-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const int api = FreePort();
  {
    // Each ofstream is a temporary that is flushed and closed at the end of its statement, so both
    // files are complete before the daemon starts.
    std::ofstream(dir / "fabric.json") << R"({"nodes":{"leaf1":{"host":"leaf1.e2e.example"}}})";
    std::ofstream(dir / "config.yaml")
        << "listen:\n  api: 127.0.0.1:" << api << "\n  bmp: 127.0.0.1:" << FreePort()
        << "\nlog:\n  level: debug\n  format: json\nfabric_map: " << (dir / "fabric.json").string()
        << "\nvantages:\n  - id: leaf1.e2e.example\n    kind: rpcapi\n    url: " << sw.URL()
        << "\n    auth_env: VIZO_E2E_SWITCH_AUTH\n    interval: 5s\n";
  }
  const std::string logFile = (dir / "daemon.log").string();
  // The daemon trusts the switch's self-signed certificate through SSL_CERT_FILE.
  Daemon d((dir / "config.yaml").string(), logFile, {"SSL_CERT_FILE=" + sw.CertFile()});
  if (!d.Started()) GTEST_SKIP() << "no daemon binary";

  const std::string base = "http://127.0.0.1:" + std::to_string(api);
  std::string body;
  // The predicate accepts any body, so this waits only for a status of 200.
  if (!WaitFor(
          base + "/v1/vantages", 100, [](const std::string&) { return true; }, &body)) {
    GTEST_SKIP() << "the daemon does not serve /v1 yet";
  }
  // The first poll runs at start.
  ASSERT_TRUE(WaitFor(
      base + "/v1/vantages", 100,
      [](const std::string& b) { return b.find(R"("session":{"up":true)") != std::string::npos; },
      &body))
      << body;
  // Checks the same answer in which the session was seen up, as WaitFor left it in body.
  EXPECT_NE(body.find(R"("last_error":"")"), std::string::npos) << body;

  ASSERT_TRUE(WaitFor(
      base + "/v1/vantages/leaf1.e2e.example/lpm?ip=10.10.12.5", 10,
      [](const std::string& b) {
        return b.find(R"("matched":"10.10.12.0/24")") != std::string::npos;
      },
      &body))
      << body;
  EXPECT_NE(body.find("65000 65102"), std::string::npos) << body;
  ASSERT_TRUE(WaitFor(
      base + "/v1/vantages/leaf1.e2e.example/lpm?ip=2001:db8:10:12::1&afi=6", 10,
      [](const std::string& b) {
        return b.find(R"("matched":"2001:db8:10:12::/64")") != std::string::npos;
      },
      &body))
      << body;
  ASSERT_TRUE(WaitFor(
      base + "/v1/vantages/leaf1.e2e.example/peers", 10,
      [](const std::string& b) { return b.find("fe80::1:2%Ethernet2") != std::string::npos; },
      &body))
      << body;
  EXPECT_NE(body.find("10.1.0.4"), std::string::npos) << body;

  // The switch fails: within the next interval the tables turn stale.
  ASSERT_TRUE(sw.Control("status=500"));
  // 150 pauses of 100 ms make at least 15 s, three of the configured 5 s poll intervals.
  ASSERT_TRUE(WaitFor(
      base + "/v1/vantages", 150,
      [](const std::string& b) { return b.find(R"("stale":true)") != std::string::npos; }, &body))
      << body;
  // The spaces in the message survive because Compact leaves strings alone.
  EXPECT_NE(body.find(R"("last_error":"rpcapi )" + sw.URL() + R"(: HTTP 500")"), std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("session":{"up":false)"), std::string::npos) << body;
  // A stale table still answers lookups, and the answer carries the stale flag too.
  const std::string lpm =
      Compact(Get(base + "/v1/vantages/leaf1.e2e.example/lpm?ip=10.10.12.5").second);
  EXPECT_NE(lpm.find(R"("stale":true)"), std::string::npos) << lpm;

  // The credentials are nowhere to be seen.
  const std::string metricsText = Get(base + "/metrics").second;
  std::ifstream lf(logFile);
  std::stringstream logs;
  logs << lf.rdbuf();
  // Finding the failed poll also shows that the log has content, so the search for the password
  // below does not pass on an empty text.
  EXPECT_NE(logs.str().find(R"("msg":"poll failed","vantage":"leaf1.e2e.example")"),
            std::string::npos)
      << logs.str();
  for (const std::string& text : {logs.str(), metricsText, body, lpm}) {
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
  // Not reached after a failed ASSERT, which returns from the test; the config and the log then
  // stay in the temporary directory.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vizo::rpcapi
