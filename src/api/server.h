// Server: the HTTP/1.1 front door of the query API.
//
//   auto srv = api::Server::New(store, log, {});
//   std::thread t([&] { status = srv->Start(":8080"); });   // blocks
//   ...
//   srv->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30));
//
// Start logs "api listening", binds, and serves until Shutdown; it returns Ok
// after Shutdown and the listen error otherwise (address in use, an address
// that does not parse). Options::threads event loops, one thread each, share
// the connections round-robin; each connection is one coroutine on one loop,
// so per-connection state needs no lock.
//
// Per connection: the headers of a request must arrive within
// read_header_timeout, the whole request within read_timeout, the response
// must be written within write_timeout, and a kept-alive connection may wait
// idle_timeout for its next request. Malformed requests get 400 and over-long
// headers 431, then the connection is closed. A request body is never handed
// to handlers; after the answer the server drains at most the body limit of
// it to keep the connection, and closes the connection when the body is larger.
//
// An answer the handler made a stream (Response::Stream) is written as its
// producer has text, with no length and "Connection: close", on one more
// event loop whose thread runs niced below everything else: streamed
// answers never take CPU from ingest or from the request loops. Each write
// has write_timeout; a client that reads nothing after its producer ended
// it is cut off two seconds later.
//
// Shutdown stops accepting, closes idle connections and streams at once, lets
// requests in progress finish and closes their connections after the answer;
// it returns Ok when the last connection is gone, or "context deadline
// exceeded" when the deadline passes first (the remaining connections are
// torn down when the Server is destroyed). A Shutdown before Start has created the listener
// returns Ok, and the Start that follows returns Ok without serving.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "api/service.h"
#include "base/logger.h"
#include "base/result.h"
#include "rib/store.h"

namespace vizo::api {

class Server {
 public:
  // Builds the router and middlewares; neither listens nor logs.
  static std::unique_ptr<Server> New(rib::Store& store, Logger log, Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "host:port" (empty host: every local address) and serves until
  // Shutdown. Called once.
  Status Start(std::string_view addr);
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound port once Start listens, waiting at most `timeout`; 0 when
  // Start failed or has not bound by then. (Tests bind port 0.)
  uint16_t WaitListening(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vizo::api
