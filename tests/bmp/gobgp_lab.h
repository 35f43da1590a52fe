// A small BGP lab on loopback for the integration test: a monitored router
// (gobgpd, AS 65000) with an eBGP neighbour n1 (AS 4200000001) and an iBGP
// neighbour n2 (AS 65000, ADD-PATH send), the router streaming BMP
// (pre-policy, post-policy, Loc-RIB) to a collector on 127.0.0.1.
//
// Every daemon gets its own 127.0.X.{1,2,3} address (X from the process id,
// so parallel runs do not meet), BGP on port 10179 and its API on 50051 of
// that address. The router's import policy rejects community 64999:666 and
// sets local-pref 200 on 64999:200, so the three views differ. Daemons are
// stopped by their pids when the lab goes; every wait is bounded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vizo::bmp::testing {

// Looks only in these four directories, in this order, and ignores PATH. The first file the
// process may execute wins; an empty string means none was found, and Available() tests for that.
inline std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/bin", "/usr/local/sbin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Construction only picks addresses and creates the directory. StartNeighbours() and StartRouter()
// fork the daemons through start(), which records their pids, and the destructor stops them. The
// object can't be copied, since a copy would stop the same pids and remove the same directory.
class GoBGPLab {
 public:
  static constexpr uint32_t kRouterAS = 65000, kN1AS = 4200000001u, kN2AS = 65000;

  GoBGPLab() {
    gobgpd_ = FindProgram("gobgpd");
    gobgp_ = FindProgram("gobgp");
    // Keeps the third octet within 100 to 249. Process id 12345 gives 12345 % 150 = 45, so x is
    // 145 and the router gets 127.0.145.1.
    const int x = 100 + static_cast<int>(getpid() % 150);
    net_ = "127.0." + std::to_string(x);
    dir_ = std::filesystem::temp_directory_path() / ("vizo-gobgp-lab-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~GoBGPLab() {
    // Last started goes first. Each stop can take about five seconds before it turns to SIGKILL.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop(*it);
    std::error_code ec;
    // Setting VIZO_KEEP_LAB to any value, even an empty one, leaves the configs and logs in place.
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (std::getenv("VIZO_KEEP_LAB") == nullptr) std::filesystem::remove_all(dir_, ec);
  }
  GoBGPLab(const GoBGPLab&) = delete;
  GoBGPLab& operator=(const GoBGPLab&) = delete;

  // Check this before starting anything: with an empty path the exec fails, and start() would
  // still poll for its full 15 seconds.
  bool Available() const { return !gobgpd_.empty() && !gobgp_.empty(); }
  std::string R() const { return net_ + ".1"; }
  std::string N1() const { return net_ + ".2"; }
  std::string N2() const { return net_ + ".3"; }
  std::string Dir() const { return dir_.string(); }

  // Starts n1 and n2 and waits for their APIs.
  bool StartNeighbours() {
    // The && means n2 is not launched when n1 fails to answer.
    return start("n1", N1(), neighbourConf(N1(), kN1AS, false)) &&
           start("n2", N2(), neighbourConf(N2(), kN2AS, true));
  }
  // Starts the router with BMP towards 127.0.0.1:port.
  bool StartRouter(int bmp_port) {
    // Must be set before routerConf() runs, which writes it into the BMP server section.
    bmp_port_ = bmp_port;
    return start("r", R(), routerConf());
  }

  // gobgp CLI against one daemon ("r", "n1", "n2"); nullopt-like "" and
  // false on failure. Bounded by `timeout`.
  bool Cli(const std::string& node, const std::string& args, std::string* out = nullptr) {
    // The string goes through a shell, so callers must quote special characters in `args`
    // themselves. The tool gets SIGTERM after 15 seconds and SIGKILL 2 seconds later. Its stderr
    // is appended to cli.log and never reaches `out`.
    const std::string cmd = "timeout -k 2 15 " + gobgp_ + " -u " + addrOf(node) + " -p 50051 " +
                            args + " </dev/null 2>>" + (dir_ / "cli.log").string();
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int rc = pclose(p);
    // Output is handed over even when the command exits non-zero, so callers should go by the
    // return value.
    if (out) *out = std::move(text);
    return rc == 0;
  }

  // Polls `cond` every 100 ms for at most `seconds`.
  template <class F>
  static bool Eventually(F cond, int seconds) {
    // The limit covers the polling, not `cond` itself: a condition that calls Cli() can overrun it
    // by as long as that call takes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last try, as the condition may have come true during the final sleep; it also gives
    // `seconds` = 0 a single check.
    return cond();
  }

  // Asks the router for its view of the session, so the router must be running. The text is
  // lowercased first, making the match independent of the CLI's capitals.
  bool Established(const std::string& neighbour) {
    std::string out;
    if (!Cli("r", "neighbor " + addrOf(neighbour), &out)) return false;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out.find("bgp state = established") != std::string::npos;
  }

 private:
  std::string addrOf(const std::string& node) const {
    // A name other than the three nodes is passed through unchanged, so a literal address works
    // too.
    return node == "r" ? R() : node == "n1" ? N1() : node == "n2" ? N2() : node;
  }

  // Writes the config, forks gobgpd on it and counts the daemon as ready once its API answers a
  // "global" query.
  bool start(const std::string& name, const std::string& addr, const std::string& conf) {
    const auto path = dir_ / (name + ".toml");
    std::ofstream(path) << conf;
    const std::string log = (dir_ / (name + ".log")).string();
    pid_t pid = fork();
    if (pid == 0) {
      // Goes with the test, even when the test is killed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::FILE* f = std::freopen(log.c_str(), "w", stdout);
      (void)f;
      // Sharing one open file keeps stdout and stderr from overwriting each other in the log.
      dup2(STDOUT_FILENO, STDERR_FILENO);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      const std::string api = addr + ":50051";
      execl(gobgpd_.c_str(), "gobgpd", "-f", path.c_str(), "--api-hosts", api.c_str(), "-p", "-l",
            "info", static_cast<char*>(nullptr));
      // Reached only when the exec fails. _exit skips the exit handlers and stdio buffers
      // inherited from the test process.
      _exit(127);
    }
    if (pid < 0) return false;
    // Recorded before the wait, so the destructor also stops a daemon that never became ready.
    pids_.push_back(pid);
    return Eventually([&] { return Cli(name, "global"); }, 15);
  }

  static void stop(pid_t pid) {
    kill(pid, SIGTERM);
    // 50 polls of 100 ms give the daemon about five seconds; after SIGKILL the blocking waitpid
    // reaps it, leaving no zombie.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  std::string neighbourConf(const std::string& addr, uint32_t as, bool add_path) const {
    const std::string ap =
        add_path ? "    [neighbors.afi-safis.add-paths.config]\n      send-max = 2\n" : "";
    std::string c = "[global.config]\n  as = " + std::to_string(as) + "\n  router-id = \"" + addr +
                    "\"\n  port = 10179\n  local-address-list = [\"" + addr + "\"]\n" +
                    "[[neighbors]]\n  [neighbors.config]\n    neighbor-address = \"" + R() +
                    "\"\n    peer-as = " + std::to_string(kRouterAS) + "\n" +
                    "  [neighbors.transport.config]\n    local-address = \"" + addr +
                    "\"\n    remote-port = 10179\n";
    // `ap` has to follow each family's entry, because a TOML subtable belongs to the latest
    // [[neighbors.afi-safis]] element.
    for (const char* afi : {"ipv4-unicast", "ipv6-unicast"}) {
      c += std::string("  [[neighbors.afi-safis]]\n    [neighbors.afi-safis.config]\n") +
           "      afi-safi-name = \"" + afi + "\"\n" + ap;
    }
    return c;
  }

  // The reject statement comes before the local-pref one, so a route carrying both communities is
  // dropped. The default export policy keeps the router from passing routes on to its neighbours.
  std::string routerConf() const {
    std::string c = "[global.config]\n  as = 65000\n  router-id = \"" + R() +
                    "\"\n  port = 10179\n  local-address-list = [\"" + R() + "\"]\n" + R"(
[global.apply-policy.config]
  import-policy-list = ["lab-import"]
  default-import-policy = "accept-route"
  default-export-policy = "reject-route"
[[defined-sets.bgp-defined-sets.community-sets]]
  community-set-name = "drop"
  community-list = ["64999:666"]
[[defined-sets.bgp-defined-sets.community-sets]]
  community-set-name = "pref"
  community-list = ["64999:200"]
[[policy-definitions]]
  name = "lab-import"
  [[policy-definitions.statements]]
    name = "drop-tagged"
    [policy-definitions.statements.conditions.bgp-conditions.match-community-set]
      community-set = "drop"
      match-set-options = "any"
    [policy-definitions.statements.actions]
      route-disposition = "reject-route"
  [[policy-definitions.statements]]
    name = "pref-tagged"
    [policy-definitions.statements.conditions.bgp-conditions.match-community-set]
      community-set = "pref"
      match-set-options = "any"
    [policy-definitions.statements.actions]
      route-disposition = "accept-route"
    [policy-definitions.statements.actions.bgp-actions]
      set-local-pref = 200
[[bmp-servers]]
  [bmp-servers.config]
    address = "127.0.0.1"
)";
    // These keys continue the [bmp-servers.config] table that ends the literal above, so no other
    // table header may come between.
    c += "    port = " + std::to_string(bmp_port_) + "\n" +
         "    route-monitoring-policy = \"all\"\n    sys-name = \"lab-r1\"\n";
    // Must mirror neighbourConf(): the same AS numbers, and ADD-PATH receive here only for n2,
    // which has send-max = 2 on its side.
    for (const auto& [n, as, add_path] :
         {std::tuple{N1(), kN1AS, false}, std::tuple{N2(), kN2AS, true}}) {
      c += "[[neighbors]]\n  [neighbors.config]\n    neighbor-address = \"" + n +
           "\"\n    peer-as = " + std::to_string(as) + "\n" +
           "  [neighbors.transport.config]\n    local-address = \"" + R() +
           "\"\n    remote-port = 10179\n";
      for (const char* afi : {"ipv4-unicast", "ipv6-unicast"}) {
        c += std::string("  [[neighbors.afi-safis]]\n    [neighbors.afi-safis.config]\n") +
             "      afi-safi-name = \"" + afi + "\"\n" +
             (add_path ? "    [neighbors.afi-safis.add-paths.config]\n      receive = true\n" : "");
      }
    }
    return c;
  }

  std::string gobgpd_, gobgp_, net_;
  std::filesystem::path dir_;
  std::vector<pid_t> pids_;
  int bmp_port_ = 0;
};

}  // namespace vizo::bmp::testing
