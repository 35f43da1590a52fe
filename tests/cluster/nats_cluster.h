// Real nats-server processes on loopback for the federation tests: one node
// or a three-node cluster joined by routes, on free ports found by binding
// port 0, each stopped with SIGTERM and waited for.
#pragma once

#include <arpa/inet.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "nats_server.h"

namespace vizo::cluster::testing {

// A client connection to `urls`, tried in order, reconnecting every 50 ms
// for ever; null when no server accepts. `send_asap` turns the client's
// batching of publishes off.
inline natsConnection* ConnectTo(const std::vector<std::string>& urls, bool send_asap = false) {
  natsOptions* o = nullptr;
  natsOptions_Create(&o);
  std::vector<const char*> servers;
  for (const auto& u : urls) servers.push_back(u.c_str());
  natsOptions_SetServers(o, servers.data(), static_cast<int>(servers.size()));
  natsOptions_SetNoRandomize(o, true);
  natsOptions_SetReconnectWait(o, 50);
  natsOptions_SetMaxReconnect(o, -1);
  natsOptions_SetSendAsap(o, send_asap);
  natsConnection* nc = nullptr;
  if (natsConnection_Connect(&nc, o) != NATS_OK) nc = nullptr;
  natsOptions_Destroy(o);
  return nc;
}

class NatsNodes {
 public:
  // `n` nodes; with more than one they form a cluster, each routed to all.
  explicit NatsNodes(int n) {
    char tmpl[] = "/tmp/vizo-natsc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (int i = 0; i < n; i++) nodes_.push_back({FreeLoopbackPort(), FreeLoopbackPort(), -1});
  }
  ~NatsNodes() {
    for (size_t i = 0; i < nodes_.size(); i++) Stop(i);
    std::filesystem::remove_all(dir_);
  }
  NatsNodes(const NatsNodes&) = delete;
  NatsNodes& operator=(const NatsNodes&) = delete;

  // Starts every node and waits (at most 10 s) until each accepts clients.
  bool Start() {
    for (size_t i = 0; i < nodes_.size(); i++) {
      if (!start(i)) return false;
    }
    return true;
  }

  void Stop(size_t i) {
    Node& n = nodes_[i];
    if (n.pid <= 0) return;
    ::kill(n.pid, SIGTERM);
    int status = 0;
    ::waitpid(n.pid, &status, 0);
    n.pid = -1;
  }

  std::string URL(size_t i) const {
    return "nats://127.0.0.1:" + std::to_string(nodes_[i].client_port);
  }
  // Every node's URL, node `first` first.
  std::vector<std::string> URLs(size_t first) const {
    std::vector<std::string> out = {URL(first)};
    for (size_t i = 0; i < nodes_.size(); i++) {
      if (i != first) out.push_back(URL(i));
    }
    return out;
  }

 private:
  struct Node {
    int client_port, route_port;
    pid_t pid;
  };

  bool start(size_t i) {
    Node& n = nodes_[i];
    std::vector<std::string> args = {"nats-server",
                                     "-a",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(n.client_port),
                                     "-n",
                                     "node" + std::to_string(i),
                                     "-l",
                                     dir_ + "/node" + std::to_string(i) + ".log"};
    if (nodes_.size() > 1) {
      std::string routes;
      for (size_t j = 0; j < nodes_.size(); j++) {
        if (j == i) continue;
        if (!routes.empty()) routes += ",";
        routes += "nats://127.0.0.1:" + std::to_string(nodes_[j].route_port);
      }
      for (std::string a : {"--cluster_name", "vizo-test", "--cluster"}) args.push_back(a);
      args.push_back("nats://127.0.0.1:" + std::to_string(n.route_port));
      args.push_back("--routes");
      args.push_back(routes);
    }
    n.pid = ::fork();
    if (n.pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("nats-server", argv.data());
      ::_exit(127);
    }
    for (int k = 0; k < 500; k++) {
      if (Accepts(n.client_port)) return true;
      int status = 0;
      if (::waitpid(n.pid, &status, WNOHANG) == n.pid) {
        n.pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string dir_;
  std::vector<Node> nodes_;
};

}  // namespace vizo::cluster::testing
