// The built daemon as a process: options, one-shot modes, configuration
// errors, and the exit status after signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "proc.h"

namespace vizo {
namespace {

namespace fs = std::filesystem;
using testing::Clock;
using testing::kLimit;
using testing::kVersionLine;
using testing::Proc;
using testing::Result;
using testing::RunToEnd;

// Gives each test a fresh directory under /tmp that holds a fabric map, and deletes it with
// everything the test wrote. The vantage ids in the configurations below are hosts from that map,
// so a new id in a test likely needs an entry there too.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vizo-process-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fabric_ = Write("fabric.json", R"({"nodes": {
      "a": {"host": "edge1.lab"},
      "b": {"host": "leaf1.lab"},
      "c": {"host": "leaf2.lab"},
      "d": {"host": "border-router-1.fra.example.net"}}})");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the full path for use on a command line. The stream is a temporary that closes at the
  // end of its statement, so the text is on file before a daemon is started on it. Writing the
  // same name again replaces the earlier text.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // A configuration on loopback ports chosen by the kernel.
  std::string Config(const std::string& vantages, const std::string& log = "") {
    // The vantages text comes last, so a caller can follow its list with further top-level
    // sections, as the rpki and cluster cases do. The log text sits between two keys and must end
    // with its own newline. Every call writes the same config.yaml, so only the latest
    // configuration of a test exists.
    return Write("config.yaml", "listen: {api: '127.0.0.1:0', bmp: '127.0.0.1:0'}\n" + log +
                                    "fabric_map: " + fabric_ + "\nvantages:\n" + vantages);
  }

  std::string dir_;
  std::string fabric_;
};

TEST_F(ProcessTest, VersionNeedsNothingAndWins) {
  // The unclosed bracket makes this invalid YAML. As CONFIG_PATH names it in every run, exit
  // status 0 with an empty standard error shows that the version is printed without a complaint
  // about the configuration.
  const std::string broken = Write("broken.yaml", "listen: [\n");
  const std::vector<std::vector<std::string>> cases = {
      {"-version"},
      {"--version"},
      {"-version=true"},
      {"-version", "-config", dir_ + "/missing.yaml"},
      {"-config", broken, "-check", "-version"},
      {"-version", "-check"},
  };
  for (const auto& args : cases) {
    Result r = RunToEnd(args, {"CONFIG_PATH=" + broken});
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_EQ(r.out, kVersionLine);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ProcessTest, CommandLineErrorsAndHelp) {
  // Compared byte for byte, including the four spaces and tab before each description. Help and
  // errors both go to standard error; only the exit status, 0 or 2, tells them apart.
  const std::string usage =
      "Usage of orvalis-vizo:\n"
      "  -check\n    \tvalidate config and exit\n"
      "  -check-offline\n    \tlike -check, without requiring the auth_env variables to be set\n"
      "  -config string\n    \tconfig file (default \"/etc/orvalis-vizo/config.yaml\")\n"
      "  -version\n    \tprint version and exit\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Parsing stops at the first decisive argument: "--help" before "-x" prints the usage without a
  // word about the unknown flag. Messages show a flag with one dash even when it was given with
  // two, so "--verbose" is reported as "-verbose".
  const std::vector<Case> cases = {
      {{"-h"}, 0, usage},
      {{"-help"}, 0, usage},
      {{"--help", "-x"}, 0, usage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"-check", "--verbose"}, 2, "flag provided but not defined: -verbose\n" + usage},
      {{"-check=maybe"}, 2, "invalid boolean value \"maybe\" for -check: parse error\n" + usage},
      {{"-config"}, 2, "flag needs an argument: -config\n" + usage},
      {{"---config=x"}, 2, "bad flag syntax: ---config=x\n" + usage},
      {{"-=x"}, 2, "bad flag syntax: -=x\n" + usage},
  };
  for (const auto& c : cases) {
    // The child gets exactly the environment listed here and inherits nothing, so a CONFIG_PATH in
    // the tester's shell cannot change the default shown in the usage.
    Result r = RunToEnd(c.args, {});
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  // The default shown is the one in effect: CONFIG_PATH's when set.
  Result r = RunToEnd({"-h"}, {"CONFIG_PATH=/srv/vizo.yaml"});
  EXPECT_NE(r.err.find("config file (default \"/srv/vizo.yaml\")"), std::string::npos) << r.err;
}

TEST_F(ProcessTest, ConfigurationErrorsExitOne) {
  const std::string missing = dir_ + "/missing.yaml";
  const std::string bad_level = Config("", "log: {level: loud}\n");
  // Written under its own name because another Config call would overwrite config.yaml, which
  // bad_level still points to. The 1s interval is what gets rejected; the variable is set in that
  // case, and the exact match on standard error would catch its value in the message.
  const std::string secret_cfg =
      Write("secret.yaml", "fabric_map: " + fabric_ +
                               "\nvantages:\n  - {id: leaf1.lab, kind: rpcapi, url: 'https://x',"
                               " auth_env: VIZO_SWITCH, interval: 1s}\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"-config",
       {"-config", missing},
       {},
       "config: read config " + missing + ": open " + missing + ": no such file or directory\n"},
      {"-config=",
       {"-config=" + missing},
       {},
       "config: read config " + missing + ": open " + missing + ": no such file or directory\n"},
      {"CONFIG_PATH",
       {},
       {"CONFIG_PATH=" + missing},
       "config: read config " + missing + ": open " + missing + ": no such file or directory\n"},
      {"-config beats CONFIG_PATH",
       {"-config", bad_level},
       {"CONFIG_PATH=" + missing},
       "config: log.level \"loud\" invalid\n"},
      {"also with -check",
       {"-check", "-config", bad_level},
       {},
       "config: log.level \"loud\" invalid\n"},
      {"credentials stay out of messages",
       {"-config", secret_cfg},
       {"VIZO_SWITCH=admin:t0p-s3cret"},
       "config: vantage \"leaf1.lab\": interval 1s too short (min 5s)\n"},
  };
  for (const auto& c : cases) {
    Result r = RunToEnd(c.args, c.env);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
  // An empty CONFIG_PATH counts as unset: the default path is used.
  if (!fs::exists("/etc/orvalis-vizo/config.yaml")) {
    // Runs only where the default file is absent, since the expected message is the failure to
    // open it.
    Result r = RunToEnd({}, {"CONFIG_PATH="});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "config: read config /etc/orvalis-vizo/config.yaml: open "
              "/etc/orvalis-vizo/config.yaml: no such file or directory\n");
  }
}

TEST_F(ProcessTest, CheckListsVantages) {
  struct Case {
    std::string name;
    std::string vantages;
    std::string out;
    std::string err;  // the warnings
  };
  const std::vector<Case> cases = {
      {"no vantages", "", "config OK\n",
       "config: warning: no vantages configured: nothing will be collected\n"},
      {"every kind of line",
       "  - {id: edge1.lab, kind: bmp, sources: [10.0.0.1, '2001:db8::1', '::ffff:10.0.0.2'],"
       " url: 'http://not-shown'}\n"
       "  - {id: leaf1.lab, kind: rpcapi, url: 'https://leaf1/command-api', auth_env: "
       "VIZO_SWITCH}\n"
       "  - {id: leaf2.lab, kind: rpcapi, url: 'https://leaf2/command-api', auth_env: VIZO_SWITCH,"
       " sources: [10.0.0.9]}\n"
       "  - {id: border-router-1.fra.example.net, kind: bmp, sources: [192.0.2.1]}\n",
       "edge1.lab              bmp     [10.0.0.1 2001:db8::1 10.0.0.2]\n"
       "leaf1.lab              rpcapi  []https://leaf1/command-api\n"
       "leaf2.lab              rpcapi  [10.0.0.9]https://leaf2/command-api\n"
       "border-router-1.fra.example.net bmp     [192.0.2.1]\n"
       "config OK\n",
       "config: warning: vantage \"leaf2.lab\": sources on an rpcapi vantage admit BMP streams "
       "from [10.0.0.9] into this vantage's tables\n"},
      {"rpki caches after the vantages",
       "  - {id: edge1.lab, kind: bmp, sources: [10.0.0.1]}\n"
       "rpki:\n  caches: [{address: '127.0.0.1:3323', preference: 2}, {address: '[::1]:8282'}]\n",
       "edge1.lab              bmp     [10.0.0.1]\n"
       "rpki                   cache   127.0.0.1:3323 preference 2\n"
       "rpki                   cache   [::1]:8282 preference 0\n"
       "config OK\n",
       ""},
      // The variable's name is checked, its value never shown.
      {"the cluster after the vantages",
       "  - {id: edge1.lab, kind: bmp, sources: [10.0.0.1]}\n"
       "cluster:\n  servers: ['nats://n1:4222', 'nats://n2:4222']\n  name: col1\n"
       "  credentials_env: VIZO_SWITCH\n  replicas: 3\n",
       "edge1.lab              bmp     [10.0.0.1]\n"
       "cluster                nats    [nats://n1:4222 nats://n2:4222] member col1 stream "
       "VIZO_EVENTS replicas 3\n"
       "config OK\n",
       "config: warning: cluster: credentials_env is sent to nats://n1:4222 unencrypted; use "
       "tls:// or set cluster.tls\n"},
  };
  for (const auto& c : cases) {
    const std::string cfg = Config(c.vantages);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-check", "-config", cfg}, {"--check=true", "--config=" + cfg}}) {
      // The variable has to be set because -check, unlike -check-offline, requires the auth_env
      // variables.
      Result r = RunToEnd(args, {"VIZO_SWITCH=admin:t0p-s3cret"});
      EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, c.out) << c.name;
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }
}

TEST_F(ProcessTest, SignalsEndTheRunCleanly) {
  struct Case {
    std::string name;
    int sig;
    int count;
    std::string log;
    std::string starting;
    std::string stopping;
  };
  const std::string v = VIZO_VERSION;
  // The JSON fragments stop after "cpus": because the number depends on the machine.
  const std::vector<Case> cases = {
      {"SIGTERM, JSON log", SIGTERM, 1, "",
       R"("level":"INFO","msg":"starting","version":")" + v + R"(","vantages":1,"cpus":)",
       R"("level":"INFO","msg":"shutting down"})"},
      {"SIGINT, text log", SIGINT, 1, "log: {format: text}\n",
       "level=INFO msg=starting version=" + v + " vantages=1 cpus=",
       "level=INFO msg=\"shutting down\"\n"},
      {"a second signal is absorbed", SIGTERM, 2, "", R"("msg":"starting")",
       R"("msg":"shutting down")"},
  };
  for (const auto& c : cases) {
    const std::string cfg = Config("  - {id: edge1.lab, kind: bmp, sources: [127.0.0.2]}\n", c.log);
    Proc p({"-config", cfg}, {});
    // The signal must not go out before the daemon is ready to handle it: the default action of
    // SIGTERM and SIGINT ends the process by signal, which the WIFEXITED check below rejects.
    ASSERT_TRUE(p.WaitForErr(c.starting)) << c.name << ": " << p.err();
    for (int i = 0; i < c.count; i++) kill(p.pid(), c.sig);
    // Wait reads both pipes until they close, so the searches below see the complete log.
    int st = p.Wait();
    ASSERT_TRUE(WIFEXITED(st)) << c.name << ": killed by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 0) << c.name;
    EXPECT_NE(p.err().find(c.stopping), std::string::npos) << c.name << ": " << p.err();
    EXPECT_EQ(p.out(), "") << c.name;
  }
}

// Names of the daemon's threads, from /proc.
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name;
    // The file ends in a newline, which getline drops, so names compare directly. A thread that
    // ends between the listing and this open yields an empty name.
    std::getline(std::ifstream(e.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

TEST_F(ProcessTest, PoolsFollowTheAffinityMask) {
  // As under `taskset -c` with one and two CPUs: the mask is inherited by the
  // daemon this thread spawns.
  cpu_set_t saved;
  // Saved both to restore later and to pick CPUs this process may use, which need not start at 0.
  // With 2, 3 and 7 allowed, the first round uses {2} and the second {2, 3}.
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> allowed;
  for (int i = 0; i < CPU_SETSIZE; i++) {
    if (CPU_ISSET(i, &saved)) allowed.push_back(i);
  }
  for (int n : {1, 2}) {
    // With a single allowed CPU the round for 1 has already run when the skip leaves the test.
    if (static_cast<int>(allowed.size()) < n) GTEST_SKIP() << "needs " << n << " CPUs";
    SCOPED_TRACE(std::to_string(n) + " CPUs");
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < n; i++) CPU_SET(allowed[static_cast<size_t>(i)], &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    Proc p({"-config", Config("  - {id: edge1.lab, kind: bmp, sources: [127.0.0.2]}\n")}, {});
    // The child took its mask when the constructor spawned it, so this thread can have its own
    // back at once. Doing it before the assertions keeps a failed one from leaving later tests on
    // the narrowed mask.
    sched_setaffinity(0, sizeof saved, &saved);
    const std::string k = std::to_string(n);
    // The closing brace ends the last number, so a count of 1 does not match 16.
    ASSERT_TRUE(
        p.WaitForErr(R"("cpus":)" + k + R"(,"bmp_writers":)" + k + R"(,"api_threads":)" + k + "}"))
        << p.err();
    ASSERT_TRUE(p.WaitForErr(R"("msg":"bmp listening")")) << p.err();
    int writers = 0;
    // Polls because the threads may start, or take their names, after the log line. The loop stops
    // at n or more and the check below wants exactly n, so surplus writers seen in that snapshot
    // fail too.
    for (auto deadline = Clock::now() + kLimit; Clock::now() < deadline;) {
      auto names = threadNames(p.pid());
      writers = static_cast<int>(std::count(names.begin(), names.end(), "bmp-writer"));
      if (writers >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(writers, n);
    kill(p.pid(), SIGTERM);
    p.Wait();
  }
}

// A loopback port held by the test, so the daemon cannot listen on it.
class BusyPort {
 public:
  // Binds to port 0 so that the kernel picks a free port, then asks getsockname which one it was.
  // The port stays taken until the destructor closes the socket, so the object must outlive the
  // daemon's run.
  BusyPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~BusyPort() { close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ProcessTest, ListenerFailureIsFatal) {
  BusyPort busy;
  struct Case {
    std::string name;
    std::string listen;
  };
  const std::vector<Case> cases = {
      {"BMP address in use", "listen: {api: '127.0.0.1:0', bmp: '" + busy.Addr() + "'}\n"},
  };
  for (const auto& c : cases) {
    // Config is no use here, as it sets both listen addresses to port 0, which would not collide.
    const std::string cfg =
        Write("busy.yaml", c.listen + "fabric_map: " + fabric_ +
                               "\nvantages: [{id: edge1.lab, kind: bmp, sources: [127.0.0.2]}]\n");
    Proc p({"-config", cfg}, {});
    // No signal is sent: the daemon has to end by itself. One that kept running would be killed at
    // the limit and fail the next check.
    int st = p.Wait();
    ASSERT_TRUE(WIFEXITED(st)) << c.name;
    EXPECT_EQ(WEXITSTATUS(st), 1) << c.name << ": " << p.err();
    EXPECT_NE(p.err().find(R"("level":"ERROR","msg":"fatal","err":")"), std::string::npos)
        << c.name << ": " << p.err();
    // Tells this exit from the one after a signal, which logs that line.
    EXPECT_EQ(p.err().find("shutting down"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace vizo
