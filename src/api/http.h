// The query API's own request and response values.
//
// The router, the middlewares and the handlers work on these plain structs,
// never on the HTTP library's types, so that only server.cpp pays for the
// Beast/Asio headers and everything else is testable and fuzzable as plain
// C++. A handler runs to completion on one thread; the response is buffered
// whole and written by the server afterwards.
//
// A handler may instead hand the connection a BodyStream (an answer that
// lasts, such as the change stream): the server writes the head, then the
// stream's text as it comes, and closes the connection when it ends.
//
// Response follows the usual HTTP server rules: the first status written is
// the one sent (later WriteHeader calls are ignored), and writing a body
// without a status first implies 200.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vizo::api {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with one value.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void Add(std::string_view name, std::string_view value);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

struct Request {
  std::string method;
  std::string raw_path;   // the path as the client escaped it
  std::string path;       // the percent-decoded path
  std::string raw_query;  // after '?', undecoded; "" when none
  // Why raw_path could not be percent-decoded ("" when it could); path then
  // holds raw_path, and the request is answered 400 behind the middlewares.
  std::string path_error;
  Headers headers;
  std::string remote;  // "host:port" of the peer, IPv6 hosts in brackets

  // Set by the middlewares.
  std::string id;  // the request identifier
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  size_t body_limit = SIZE_MAX;  // bytes of body the server may consume

  // The pattern of the route the router matched ("/v1/vantages/{v}/lpm"),
  // empty when none did: a bounded label for metrics, unlike the path. It
  // views the router's own copy, which lives as long as the router.
  std::string_view route;
  // Route parameters in the form the router matched, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view Param(std::string_view name) const;
};

// The body of an answer that lasts. The server calls Attach once on the
// connection's thread, then Take whenever `ready` was called (and once at
// the start); its destructor or Detach tells the producer the connection is
// gone. Thread safety: `ready` may be called from any thread, and must be
// cheap; Take and Detach are called on the connection's thread only.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual void Attach(std::function<void()> ready) = 0;
  // Appends about `max` bytes at most of what is ready to `out`; false once
  // the body has ended (nothing follows what this call appended).
  virtual bool Take(std::string& out, size_t max) = 0;
  // Whether the producer has ended the body (what it wrote last may still
  // wait to be taken): a client that reads nothing then need not be waited
  // for as long as the write timeout.
  virtual bool Finished() const = 0;
  // The server is done with the stream (the client left, a write failed,
  // the server shuts down); `ready` is not called after this returns.
  virtual void Detach() = 0;
};

class Response {
 public:
  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }
  // Sets the status once; later calls change nothing.
  void WriteHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view body) {
    if (status_ == 0) status_ = 200;
    body_.append(body);
  }
  // Takes `body` as the whole body (one write, no copy).
  void WriteBody(std::string&& body) {
    if (status_ == 0) status_ = 200;
    if (body_.empty()) {
      body_ = std::move(body);
    } else {
      body_.append(body);
    }
  }
  // 0 while nothing was written.
  int Status() const { return status_; }
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }
  // Makes the answer a stream: the body written so far is dropped, and the
  // status is 200 unless one was set.
  void Stream(std::shared_ptr<BodyStream> s) {
    if (status_ == 0) status_ = 200;
    body_.clear();
    stream_ = std::move(s);
  }
  const std::shared_ptr<BodyStream>& StreamBody() const { return stream_; }

 private:
  int status_ = 0;
  std::shared_ptr<BodyStream> stream_;
  Headers headers_;
  std::string body_;
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// Where a handler's failure (an exception and its stack trace) is reported.
using FailureReport = std::function<void(std::string_view text)>;

// Thrown by a handler to drop the connection without an answer; the failure
// recovery passes it on and the server closes the connection quietly.
struct AbortHandler {};

}  // namespace vizo::api
