// HTTPClient: the HTTP(S) transport of the command client, on libcurl.
//
// One multi handle lives as long as the client, so the connection to a
// switch is kept and reused from poll to poll; each request runs on a fresh
// easy handle copied from the configured one (see http.cpp for why). Every request
// has an overall timeout (30 s by default: connect, send, wait and read the
// whole body) and can be cut off at once through a std::stop_token: the
// client waits in curl_multi_poll, which a stop callback wakes.
//
// Certificates and host names are always verified. Trust comes from the
// system store; `ca_file` replaces it with one PEM file (tests), and so does
// the standard SSL_CERT_FILE environment variable when set and non-empty (the
// demo's self-signed switch). There is no way to turn verification off.
//
// Redirects are not followed (a 3xx is just a status other than 200). The
// usual proxy variables apply, except to loopback addresses.
//
// The body is capped (1 GiB by default), and a reader decides when it has
// read enough: the client stops the transfer there instead of waiting for
// the switch to close. It is kept in a PageBuffer sized once from the
// announced Content-Length (without one it grows without copying), so a
// full table's answer is never held twice.
//
// Thread safety: Post may be called from several threads; calls on one
// client take turns.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "ingest/rpcapi/page_buffer.h"

namespace vizo::rpcapi {

struct HTTPOptions {
  Duration timeout = Duration::Seconds(30);
  std::string ca_file;
  size_t max_body = size_t{1} << 30;
};

// The error a cancelled request fails with. Compare with Error::Is.
const Error& ErrCanceled();

class HTTPClient {
 public:
  explicit HTTPClient(HTTPOptions opts = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  struct Response {
    long status = 0;  // 0 when no status line arrived
    detail::PageBuffer body;
    // With status 0: the transport failure. Otherwise: what cut the body short.
    std::optional<Error> err;
  };

  // Told each new piece of the body; returns true once it has what it needs.
  using Reader = std::function<bool(std::string_view chunk)>;

  // POSTs `body` to `url` with exactly these extra header lines. The body of
  // a status other than 200 is not read.
  Response Post(std::stop_token stop, const std::string& url, std::string_view body,
                const std::vector<std::string>& headers, const Reader& enough);

  // Checks that `url` can be requested at all (scheme, host, syntax).
  static std::optional<Error> CheckURL(const std::string& url);

 private:
  struct Impl;
  Mutex mu_;  // one transfer at a time on the one multi handle
  std::unique_ptr<Impl> impl_ VIZO_PT_GUARDED_BY(mu_);
};

}  // namespace vizo::rpcapi
