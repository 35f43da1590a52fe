// A deliberately small HTTP/1.1 client over a plain loopback socket, so that
// tests control every byte they send (malformed requests, slow clients,
// pipelining) and see every byte they get back. Every read is bounded by a
// receive timeout.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vizo::api::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (lower(k) == lower(name)) return v;
    }
    return "";
  }
  int Count(std::string_view name) const {
    int n = 0;
    for (const auto& h : headers) n += lower(h.first) == lower(name);
    return n;
  }
  static std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
};

class Client {
 public:
  // A `receive_buffer` above 0 sets SO_RCVBUF before connecting: a client
  // that does not read then backs the server's writes up soon.
  explicit Client(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                  int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    timeval tv{};
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response: status line, headers, and a Content-Length body
  // (none for HEAD). nullopt when the connection ends or times out first.
  std::optional<HttpResponse> Read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    HttpResponse r;
    std::string_view h(buf_.data(), end);
    size_t eol = h.find("\r\n");
    std::string_view line = h.substr(0, eol);
    if (line.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(line.substr(9, 3)));
    while (eol != std::string_view::npos) {
      h.remove_prefix(eol + 2);
      eol = h.find("\r\n");
      std::string_view field = h.substr(0, eol);
      size_t colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view v = field.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.headers.emplace_back(std::string(field.substr(0, colon)), std::string(v));
    }
    buf_.erase(0, end + 4);
    size_t len = head ? 0 : static_cast<size_t>(std::stoul("0" + r.Header("Content-Length")));
    while (buf_.size() < len) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  // Whether the server closed the connection (EOF or reset) within `wait`.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }

  // Reads until `needle` has arrived after the last Read (the body of a
  // stream); false when the connection ends or times out first.
  bool ReadUntil(std::string_view needle) {
    while (buf_.find(needle) == std::string::npos) {
      if (!fill()) return false;
    }
    return true;
  }
  // What arrived after the last Read and was not taken yet.
  std::string& Buffered() { return buf_; }

  // Everything until the server closes (or the timeout): for raw answers.
  std::string ReadAll() {
    while (fill()) {
    }
    return std::exchange(buf_, {});
  }

 private:
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// Appends one answer to the file named by $VIZO_API_BODIES, for the check
// of every body against the OpenAPI document (tests/api/openapi_check.py):
// method, target, status, Content-Type, Content-Encoding and body, tab
// separated, texts in hex. One write per record, so parallel tests append
// whole lines.
inline void RecordAnswer(std::string_view method, std::string_view target, const HttpResponse& r) {
  const char* path = std::getenv("VIZO_API_BODIES");
  if (path == nullptr || *path == '\0') return;
  auto hex = [](std::string_view s) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
    return out;
  };
  std::string line = hex(method) + "\t" + hex(target) + "\t" + std::to_string(r.status) + "\t" +
                     hex(r.Header("Content-Type")) + "\t" + hex(r.Header("Content-Encoding")) +
                     "\t" + hex(r.body) + "\n";
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

// One request on a fresh connection.
inline std::optional<HttpResponse> Fetch(uint16_t port, std::string_view method,
                                         std::string_view target,
                                         std::string_view extra_headers = "") {
  Client c(port);
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: test\r\n" + std::string(extra_headers) +
                    "Connection: close\r\n\r\n";
  if (!c.Send(req)) return std::nullopt;
  auto r = c.Read(method == "HEAD");
  if (r) RecordAnswer(method, target, *r);
  return r;
}

}  // namespace vizo::api::testing
