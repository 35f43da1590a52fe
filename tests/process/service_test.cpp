// The daemon under a service manager: the readiness protocol, SIGHUP, the
// start-up warnings, and the checks that CI pipelines run without secrets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "proc.h"

namespace vizo {
namespace {

namespace fs = std::filesystem;
using testing::Proc;
using testing::RunToEnd;

// A loopback port that was free a moment ago.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  return ntohs(a.sin_port);
}

// Connects to 127.0.0.1:port; with `request`, sends it and returns the
// answer's first line, else "connected". "" when the connect fails.
std::string Touch(int port, const std::string& request = "") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    out = "connected";
    if (!request.empty() && send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
      char buf[512];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      out = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
      out = out.substr(0, out.find("\r\n"));
    }
  }
  close(fd);
  return out;
}

// The service manager's end of the notify protocol: a datagram socket at a
// path or, for a name starting with '@', in the abstract namespace.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@') a.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << name;
  }
  ~NotifySocket() { close(fd_); }
  // The next message, or "" after `wait`.
  std::string Next(std::chrono::seconds wait = std::chrono::seconds(20)) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count() * 1000)) <= 0) return "";
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  std::string Env() const { return "NOTIFY_SOCKET=" + name_; }

 private:
  std::string name_;
  int fd_ = -1;
};

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vizo-service-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fabric_ = Write("fabric.json",
                    R"({"nodes": {"a": {"host": "edge1.lab"}, "b": {"host": "leaf1.lab"}}})");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // A configuration with one BMP vantage on the two given ports.
  std::string Config(int api, int bmp, const std::string& extra = "") {
    return Write("config.yaml",
                 extra + "listen: {api: '127.0.0.1:" + std::to_string(api) +
                     "', bmp: '127.0.0.1:" + std::to_string(bmp) + "'}\nfabric_map: " + fabric_ +
                     "\nvantages: [{id: edge1.lab, kind: bmp, sources: [127.0.0.2]}]\n");
  }

  std::string dir_;
  std::string fabric_;
};

TEST_F(ServiceManagerTest, ReadyOnceBothListenersAreBoundAndStoppingAtTheEnd) {
  for (const std::string& name : {dir_ + "/notify", "@vizo-notify-" + std::to_string(getpid())}) {
    SCOPED_TRACE(name);
    NotifySocket manager(name);
    const int api = FreePort(), bmp = FreePort();
    Proc p({"-config", Config(api, bmp)}, {manager.Env()});
    EXPECT_EQ(manager.Next(), "READY=1") << p.err();
    // Readiness promises open ports: connecting right away must work.
    EXPECT_EQ(Touch(api, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(Touch(bmp), "connected");
    EXPECT_EQ(manager.Next(std::chrono::seconds(1)), "") << "READY=1 is sent once";
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(manager.Next(), "STOPPING=1");
    int st = p.Wait();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << p.err();
  }
}

TEST_F(ServiceManagerTest, SighupWarnsAndKeepsServing) {
  NotifySocket manager(dir_ + "/notify");
  const int api = FreePort(), bmp = FreePort();
  // A misspelt section, which start-up reports too.
  Proc p({"-config", Config(api, bmp, "vantage: []\n")}, {manager.Env()});
  ASSERT_EQ(manager.Next(), "READY=1") << p.err();
  EXPECT_TRUE(p.WaitForErr(
      R"("level":"WARN","msg":"config warning","warning":"line 1: unknown key \"vantage\" ignored"})"))
      << p.err();
  const std::string hup =
      R"("level":"WARN","msg":"reload not supported; restart to apply changes","signal":"SIGHUP"})";
  for (int i = 0; i < 2; i++) {
    kill(p.pid(), SIGHUP);
    ASSERT_TRUE(p.WaitForErr(hup)) << p.err();
    EXPECT_EQ(Touch(api, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200 OK")
        << "after SIGHUP " << i + 1;
  }
  EXPECT_EQ(p.err().find("shutting down"), std::string::npos);
  kill(p.pid(), SIGTERM);
  int st = p.Wait();
  ASSERT_TRUE(WIFEXITED(st)) << "killed by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  size_t hups = 0;
  for (size_t at = 0; (at = p.err().find(hup, at)) != std::string::npos; at++) hups++;
  EXPECT_EQ(hups, 2u) << p.err();
}

TEST_F(ServiceManagerTest, ChecksWithAndWithoutTheSecrets) {
  int files = 0;
  auto cfg = [&](const std::string& url, const std::string& env) {
    return Write("check" + std::to_string(files++) + ".yaml",
                 "fabric_map: " + fabric_ + "\nvantages: [{id: leaf1.lab, kind: rpcapi, url: '" +
                     url + "', auth_env: " + env + "}]\n");
  };
  const std::string ok = "leaf1.lab              rpcapi  []https://leaf1/x\nconfig OK\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"secret set", {"-check", "-config", cfg("https://leaf1/x", "VIZO_SWITCH")}, 0, ok, ""},
      {"secret unset",
       {"-check", "-config", cfg("https://leaf1/x", "VIZO_UNSET")},
       1,
       "",
       "config: vantage \"leaf1.lab\": environment variable VIZO_UNSET is empty\n"},
      {"offline without the secret",
       {"-check-offline", "-config", cfg("https://leaf1/x", "VIZO_UNSET")},
       0,
       ok,
       ""},
      {"offline with -check",
       {"-check", "-check-offline", "-config", cfg("https://leaf1/x", "VIZO_UNSET")},
       0,
       ok,
       ""},
      {"password in the url",
       {"-check-offline", "-config", cfg("https://admin:t0p-s3cret@leaf1/x", "VIZO_SWITCH")},
       1,
       "",
       "config: vantage \"leaf1.lab\": put credentials in auth_env, not in url\n"},
      {"plain http warns",
       {"-check", "-config", cfg("http://leaf1/x", "VIZO_SWITCH")},
       0,
       "leaf1.lab              rpcapi  []http://leaf1/x\nconfig OK\n",
       "config: warning: vantage \"leaf1.lab\": url \"http://leaf1/x\" sends the switch's "
       "credentials unencrypted; use https://\n"},
  };
  for (const auto& c : cases) {
    auto r = RunToEnd(c.args, {"VIZO_SWITCH=admin:t0p-s3cret"});
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ((r.out + r.err).find("t0p-s3cret"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace vizo
