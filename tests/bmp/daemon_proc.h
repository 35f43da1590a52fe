// The orvalis-vizo binary as a subprocess for integration tests: a config
// with one BMP vantage, the BMP listener on 127.0.0.1 port 0 (the bound
// address is read back from the "bmp listening" record), the API on a free
// loopback port without rate limit, the log as JSON lines in a file; and a
// plain HTTP/1.0 GET against the API.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vizo::bmp::testing {

struct HttpReply {
  int status = 0;
  std::string body;
};

// GET http://127.0.0.1:port/path; status 0 when the connection fails.
inline HttpReply HttpGet(int port, const std::string& path) {
  HttpReply r;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return r;
  }
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return r;
  }
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  const auto sp = all.find(' ');
  const auto end = all.find("\r\n\r\n");
  if (sp == std::string::npos || end == std::string::npos) return r;
  r.status = std::atoi(all.c_str() + sp + 1);
  r.body = all.substr(end + 4);
  return r;
}

inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A BMP connection from `source` (a 127/8 address) to the daemon's `port`
// carrying `bytes`; the connection stays open so that the router stays up.
// -1 when it cannot connect.
inline int StreamBMP(const std::string& source, int port, const std::vector<uint8_t>& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  return fd;
}

class DaemonProc {
 public:
  // `sources`: the vantage's BMP source addresses, as YAML list items;
  // `more_vantages`: further BMP vantages, each its id and sources.
  DaemonProc(std::filesystem::path dir, std::string vantage, std::string sources,
             std::vector<std::pair<std::string, std::string>> more_vantages = {})
      : dir_(std::move(dir)),
        vantage_(std::move(vantage)),
        sources_(std::move(sources)),
        more_(std::move(more_vantages)) {}
  ~DaemonProc() { Stop(); }
  // YAML appended to the configuration (sections the defaults leave out).
  void ExtraConfig(std::string yaml) { extra_ = std::move(yaml); }
  DaemonProc(const DaemonProc&) = delete;
  DaemonProc& operator=(const DaemonProc&) = delete;

  bool Start() {
    api_port_ = FreePort();
    {
      std::ofstream fabric(dir_ / "fabric.json");
      fabric << R"({"nodes": {"r1": {"host": ")" << vantage_ << R"("})";
      for (size_t i = 0; i < more_.size(); i++) {
        fabric << R"(, "r)" << i + 2 << R"(": {"host": ")" << more_[i].first << R"("})";
      }
      fabric << "}}";
    }
    std::string more_yaml;
    for (const auto& [id, src] : more_) {
      more_yaml += "  - id: " + id + "\n    kind: bmp\n    sources: [" + src + "]\n";
    }
    std::ofstream(dir_ / "config.yaml")
        << "listen:\n  api: 127.0.0.1:" << api_port_ << "\n  bmp: 127.0.0.1:0\n"
        << "log:\n  level: info\n  format: json\n"
        << "api:\n  rate_limit: 0\n"
        << "fabric_map: " << (dir_ / "fabric.json").string() << "\n"
        << "vantages:\n  - id: " << vantage_ << "\n    kind: bmp\n    sources: [" << sources_
        << "]\n"
        << more_yaml << extra_;
    const std::string bin = VIZO_BINARY_DIR "/cmd/orvalis-vizo/orvalis-vizo";
    const std::string cfg = (dir_ / "config.yaml").string();
    const std::string log = LogPath();
    pid_ = fork();
    if (pid_ == 0) {
      // Goes with the test, even when the test is killed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::FILE* f = std::freopen(log.c_str(), "w", stderr);
      (void)f;
      int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      execl(bin.c_str(), "orvalis-vizo", "-config", cfg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return false;
    for (int i = 0; i < 100; ++i) {
      const std::string addr = Find(R"("msg":"bmp listening","addr":")");
      if (!addr.empty() && HttpGet(api_port_, "/health").status == 200) {
        bmp_port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // SIGTERM; the exit status, or -1 when it had to be killed.
  int Stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = 0;
    return status_ = -1;
  }

  int ApiPort() const { return api_port_; }
  int BmpPort() const { return bmp_port_; }
  std::string LogPath() const { return (dir_ / "daemon.log").string(); }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> out;
    std::ifstream in(LogPath());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  size_t Count(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : LogLines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  // The rest of the first record's line after `prefix`, up to the next quote.
  std::string Find(const std::string& prefix) const {
    for (const auto& l : LogLines()) {
      auto p = l.find(prefix);
      if (p == std::string::npos) continue;
      p += prefix.size();
      return l.substr(p, l.find('"', p) - p);
    }
    return "";
  }

  std::filesystem::path dir_;
  std::string vantage_, sources_;
  std::vector<std::pair<std::string, std::string>> more_;
  std::string extra_;
  pid_t pid_ = 0;
  int status_ = -1;
  int api_port_ = 0, bmp_port_ = 0;
};

}  // namespace vizo::bmp::testing
