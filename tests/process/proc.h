// The built daemon as a child process with its standard output and error
// captured, for the tests that run it as an operator would.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace vizo::testing {

using Clock = std::chrono::steady_clock;

inline const std::string kBinary = VIZO_BINARY_DIR "/cmd/orvalis-vizo/orvalis-vizo";
inline const std::string kVersionLine = std::string("orvalis-vizo ") + VIZO_VERSION + "\n";
inline constexpr auto kLimit = std::chrono::seconds(20);  // per process, generous for sanitizers

// A running daemon with its standard output and error captured.
class Proc {
 public:
  Proc(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv_s = {kBinary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, kBinary.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Proc() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_fd_);
    close(err_fd_);
  }

  // Reads output until `needle` shows up on standard error, the process
  // ends, or the limit passes.
  bool WaitForErr(const std::string& needle) {
    auto deadline = Clock::now() + kLimit;
    while (err_.find(needle) == std::string::npos) {
      if (Clock::now() > deadline || !Pump(deadline)) return err_.find(needle) != std::string::npos;
    }
    return true;
  }

  // Reads all output and waits for the exit; kills the process at the limit.
  // Returns the wait status.
  int Wait() {
    auto deadline = Clock::now() + kLimit;
    while (Pump(deadline)) {
    }
    int status = 0;
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "process did not end in time; stderr: " << err_;
      kill(pid_, SIGKILL);
    }
    waitpid(pid_, &status, 0);
    exited_ = true;
    return status;
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One round of reading; false once both pipes are closed or time is up.
  bool Pump(Clock::time_point deadline) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open = (out_open_ ? 1 : 0) + (err_open_ ? 1 : 0);
    if (open == 0 || Clock::now() > deadline) return false;
    if (!out_open_) fds[0].fd = -1;
    if (!err_open_) fds[1].fd = -1;
    if (poll(fds, 2, 100) < 0) return errno == EINTR;
    char buf[4096];
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_open_ : err_open_) = false;
      } else {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool out_open_ = true, err_open_ = true, exited_ = false;
  std::string out_, err_;
};

struct Result {
  int code;  // exit status, or -signal when killed
  std::string out, err;
};

inline Result RunToEnd(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Proc p(args, env);
  int st = p.Wait();
  int code = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return {code, p.out(), p.err()};
}

}  // namespace vizo::testing
