// Runs tools/fake_switch/fake_switch.py on 127.0.0.1:0 for a test and stops
// it afterwards. Skips the test when python3 or openssl is missing.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ingest/rpcapi/http.h"

extern char** environ;

namespace vizo::rpcapi::testing {

class FakeSwitch {
 public:
  // `args` are extra options of the tool; credentials come from `authEnv`,
  // which must be set in this process's environment.
  explicit FakeSwitch(std::vector<std::string> args, bool tls = false,
                      const std::string& authEnv = "VIZO_TEST_SWITCH_AUTH")
      : tls_(tls) {
    dir_ = std::filesystem::temp_directory_path() /
           ("vizo-fs-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    std::vector<std::string> argv = {
        "python3",           std::string(VIZO_SOURCE_DIR) + "/tools/fake_switch/fake_switch.py",
        "--listen",          "127.0.0.1:0",
        "--port-file",       (dir_ / "port").string(),
        "--auth-env",        authEnv,
        "--exit-with-parent"};  // also when a test crashes
    if (tls) {
      argv.push_back("--tls");
      argv.push_back("--cert-out");
      argv.push_back(CertFile());
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    // At most 20 s for python to start (and openssl to make a key).
    for (int i = 0; i < 400 && pid_ > 0 && port_ == 0; i++) {
      std::ifstream f(dir_ / "port");
      if (!(f >> port_)) port_ = 0;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~FakeSwitch() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  bool Ready() const { return port_ != 0; }
  std::string Base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  std::string URL() const { return Base() + "/command-api"; }
  std::string CertFile() const { return (dir_ / "cert.pem").string(); }

  // Changes the switch's behaviour ("status=500", "reset", ...).
  bool Control(const std::string& body) {
    HTTPClient hc(HTTPOptions{.ca_file = tls_ ? CertFile() : ""});
    auto r = hc.Post({}, Base() + "/control", body, {}, [](std::string_view) { return false; });
    return r.status == 200;
  }

 private:
  static inline int counter_ = 0;
  bool tls_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vizo::rpcapi::testing
