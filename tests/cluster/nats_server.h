// A real nats-server with JetStream on loopback for the tests: a free port
// found by binding port 0, a store directory of its own, clean stops and
// restarts on the same port and store (so a client can reconnect and the
// stream survives).
#pragma once

#include <arpa/inet.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/connection.h"

namespace vizo::cluster::testing {

inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

inline bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class NatsServer {
 public:
  // `extra`: more command-line options, as `{"--auth", "token"}`.
  explicit NatsServer(std::vector<std::string> extra = {})
      : port_(FreeLoopbackPort()), extra_(std::move(extra)) {
    char tmpl[] = "/tmp/vizo-nats-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~NatsServer() {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts the server and waits (at most 10 s) until it accepts.
  bool Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that crashes takes its server with it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      std::string port = std::to_string(port_);
      std::string store = dir_ + "/js";
      std::string log = dir_ + "/server.log";
      std::vector<std::string> args = {"nats-server", "-a",  "127.0.0.1", "-p", port,
                                       "-js",         "-sd", store,       "-l", log};
      args.insert(args.end(), extra_.begin(), extra_.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("nats-server", argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 500; i++) {
      if (Accepts(port_)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // SIGTERM, then waits for the process: the store is flushed on the way out.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  const std::string& Dir() const { return dir_; }

 private:
  int port_;
  std::vector<std::string> extra_;
  std::string dir_;
  pid_t pid_ = -1;
};

// The daemon's kind of connection to `url` as member `name`; null (with
// the reason on standard error) when the options are refused.
inline std::unique_ptr<Connection> OpenConnection(const std::string& url, const std::string& name) {
  config::ClusterConfig cfg;
  cfg.Servers = {url};
  cfg.Name = name;
  auto conn = Connection::Open(cfg, Logger());
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().Text().c_str());
    return nullptr;
  }
  return std::move(*conn);
}

// Messages the stream holds now; 0 when it cannot be read.
inline uint64_t StreamMessages(const std::string& url, const std::string& stream) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  uint64_t n = 0;
  if (natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK &&
      natsConnection_JetStream(&js, nc, nullptr) == NATS_OK) {
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK) {
      n = si->State.Msgs;
      jsStreamInfo_Destroy(si);
    }
  }
  if (js != nullptr) jsCtx_Destroy(js);
  if (nc != nullptr) natsConnection_Destroy(nc);
  return n;
}

// Polls `done` every 10 ms for at most `limit`; true once it holds.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace vizo::cluster::testing
