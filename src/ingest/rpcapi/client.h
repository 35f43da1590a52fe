// Client: sends one batch of CLI commands to one switch's JSON-RPC command
// interface ("executeCmds") and returns one CommandResult per command.
//
// One client per polled switch, used by that switch's poller only. Every
// request is a POST to exactly `url` with basic authentication (also when the
// user or password is empty) and Content-Type application/json; nothing is
// retried. Errors name the switch by URL and never carry the credentials:
//
//   rpcapi <url>: <transport error>        no status (refused, TLS, timeout, canceled)
//   rpcapi <url>: HTTP <status>            any status but 200; the body is not read
//   rpcapi <url>: decode: <why>            the body is not one answer object, or was cut
//   rpcapi <url>: jsonrpc error <code>: <message>
//   rpcapi <url>: result[<i>]: <why>       an element that is not a result object
//   ErrCannotRenderJSON()                  an element with error code -3005
//
// The first element in order that is undecodable or carries -3005 decides.
// Other per-command error codes are handed back inside the Results.
//
// Thread safety: Exec is not reentrant (the request counter is plain); the
// HTTPClient may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ingest/rpcapi/answer.h"
#include "ingest/rpcapi/http.h"

namespace vizo::rpcapi {

class Client {
 public:
  // `credentials` is "user:password", split at the first colon; without a
  // colon it is all user name. Without an HTTP client, one with the default
  // options (30 s timeout, system trust) is made.
  Client(std::string url, std::string_view credentials, std::shared_ptr<HTTPClient> hc = nullptr);

  // Runs `cmds` in output format `format` ("json" or "text"). `stop` cuts a
  // request in flight short.
  vizo::Result<std::vector<CommandResult>> Exec(std::stop_token stop, std::string_view format,
                                                const std::vector<std::string>& cmds);

  // Exec without the raw JSON, for callers that only read the texts: they
  // are decoded in place inside the answer body, which the Answer owns and
  // can give back piece by piece. Same requests, same errors as Exec.
  vizo::Result<Answer> ExecInPlace(std::stop_token stop, std::string_view format,
                                   const std::vector<std::string>& cmds);

  const std::string& URL() const { return url_; }

  // Whether Exec's CommandResults carry their raw JSON (the default). Without it
  // the answer body is freed as soon as it is decoded.
  void KeepRawJSON(bool keep) { keepRaw_ = keep; }

 private:
  // Sends the request; a response with status 200, or the error.
  vizo::Result<HTTPClient::Response> post(std::stop_token stop, std::string_view format,
                                          const std::vector<std::string>& cmds);

  std::string url_;
  std::string user_;
  std::string pass_;
  std::shared_ptr<HTTPClient> hc_;
  uint64_t seq_ = 0;
  bool keepRaw_ = true;
};

std::unique_ptr<Client> NewClient(std::string url, std::string_view credentials,
                                  std::shared_ptr<HTTPClient> hc = nullptr);

}  // namespace vizo::rpcapi
