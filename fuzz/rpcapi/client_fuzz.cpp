// The command client's handling of a switch's HTTP response, over a real
// loopback connection: the input is the whole response as the switch would
// write it (status line, headers, body, any framing), answered by a small
// server thread to the client's POST; libcurl and our transport then deal
// with the status, the headers, the body cap (64 KiB here) and a cut-off
// body, and the client decodes the answer. Runs both the copying and the
// in-place decoding.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "ingest/rpcapi/client.h"
#include "ingest/rpcapi/http.h"

using namespace vizo;

namespace {

// Answers each connection with the current response, then closes it.
class CannedSwitch {
 public:
  CannedSwitch() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) abort();
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  uint16_t port() const { return port_; }
  void Set(std::string response) {
    std::lock_guard l(mu_);
    response_ = std::move(response);
  }

 private:
  void serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      readRequest(c);
      std::string r;
      {
        std::lock_guard l(mu_);
        r = response_;
      }
      for (size_t off = 0; off < r.size();) {
        ssize_t n = send(c, r.data() + off, r.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      shutdown(c, SHUT_WR);
      // Drain, so that closing sends no reset over what the client still reads.
      char buf[4096];
      pollfd p{c, POLLIN, 0};
      while (poll(&p, 1, 200) == 1 && recv(c, buf, sizeof buf, 0) > 0) {
      }
      close(c);
    }
  }
  // The client's request: headers, then Content-Length bytes of body.
  static void readRequest(int c) {
    std::string in;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 1000) != 1) return;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      size_t end = in.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        size_t cl = in.find("Content-Length: ");
        size_t body = cl == std::string::npos ? 0 : std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        need = end + 4 + body;
      }
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::string response_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CannedSwitch sw;
  static auto hc = [] {
    rpcapi::HTTPOptions o;
    o.timeout = Duration::Seconds(2);
    o.max_body = 64 * 1024;
    return std::make_shared<rpcapi::HTTPClient>(o);
  }();
  static rpcapi::Client client("http://127.0.0.1:" + std::to_string(sw.port()) + "/command-api",
                               "user:pw", hc);
  sw.Set(std::string(reinterpret_cast<const char*>(data), size));
  std::stop_source stop;
  if (size % 2 == 0) {
    (void)client.Exec(stop.get_token(), "text", {"show ip bgp summary", "show ip bgp"});
  } else {
    (void)client.ExecInPlace(stop.get_token(), "json", {"show ip bgp"});
  }
  return 0;
}
