// A small HTTP/1.1 server on 127.0.0.1:0 for the command client's tests.
//
// Each connection is served on a thread of its own, keep-alive, with the
// answer chosen by the test per request. An answer is raw bytes (status line,
// headers, body) plus optional misbehaviour: a delay before answering, or
// holding the connection open afterwards while trickling bytes, as a switch
// that never finishes would. Every wait is bounded and ends when the server
// is destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vizo::rpcapi::testing {

struct Request {
  std::string head;  // request line and headers, up to the blank line
  std::string body;
  std::string Header(const std::string& name) const {
    size_t p = head.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "";
    p += name.size() + 4;
    return head.substr(p, head.find("\r\n", p) - p);
  }
};

struct Answer {
  std::string bytes;
  std::chrono::milliseconds delay{0};  // before the first byte
  bool trickle = false;                // afterwards keep sending spaces until the client goes
  bool close = false;                  // close the connection after the answer
};

// A whole HTTP response with a body and its Content-Length.
inline std::string HTTP(int status, const std::string& body,
                        const std::string& type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class TestServer {
 public:
  using Handler = std::function<Answer(const Request&)>;

  explicit TestServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~TestServer() {
    stop_ = true;
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }

  std::string URL(const std::string& path = "/command-api") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Port() const { return port_; }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return reqs_;
  }
  int Connections() const { return accepted_; }

 private:
  // Waits up to 50 ms for `fd` to be readable; false when stopping.
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }

  void AcceptLoop() {
    while (!stop_) {
      if (!Readable(fd_)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_++;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    std::string buf;
    char tmp[65536];
    while (!stop_) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (!Readable(c)) continue;
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
        continue;
      }
      Request r;
      r.head = buf.substr(0, end + 2);
      size_t want = std::stoul("0" + r.Header("Content-Length"));
      while (!stop_ && buf.size() < end + 4 + want) {
        if (!Readable(c)) continue;
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
      }
      r.body = buf.substr(end + 4, want);
      buf.erase(0, end + 4 + want);
      {
        std::lock_guard<std::mutex> l(mu_);
        reqs_.push_back(r);
      }
      Answer a = handler_(r);
      for (auto waited = std::chrono::milliseconds(0); !stop_ && waited < a.delay;
           waited += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!Send(c, a.bytes) || a.close) break;
      if (a.trickle) {
        // At most 30 s of one space every 10 ms, or until the client leaves.
        for (int i = 0; i < 3000 && !stop_ && Send(c, " "); i++) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        break;
      }
    }
    ::close(c);
  }

  static bool Send(int c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_;
  std::vector<std::thread> conns_;  // touched by the accept thread only until joined
  std::mutex mu_;
  std::vector<Request> reqs_;
};

}  // namespace vizo::rpcapi::testing
