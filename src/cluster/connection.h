// The daemon's one connection to NATS, shared by the export and the
// queries between members.
//
//   auto conn = cluster::Connection::Open(*cfg.Cluster, log);
//   if (!conn) ...;                        // bad options only, never "server down"
//   (*conn)->OnConnected([&] { exporter.Wake(); });
//   natsConnection* nc = (*conn)->Native();
//
// Open returns at once: a server that is down at start is retried like one
// that went away later, so the daemon collects while NATS is unreachable.
// Reconnects are the client library's (forever, 1 s apart, randomised over
// `servers`), and publishes made while disconnected wait in its 8 MiB
// reconnect buffer. State changes are logged (WARN on loss, INFO on
// return) and exposed as vizo_cluster_connected and
// vizo_cluster_reconnects_total.
//
// Credentials: the value of `credentials_env` is read once here. A value
// that names an existing file is a NATS credentials file (JWT and seed);
// anything else is a token. It goes to the library and nowhere else: no
// log line, metric or error text carries it. With a `tls` CA file, or any
// tls:// server, the connection is TLS with the server's certificate and
// host name verified.
//
// Thread safety: every method may be called from any thread. Listeners run
// on the library's threads and must not block. The connection is closed
// and freed by the destructor, which must not run inside a listener.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "config/config.h"

namespace vizo::cluster {

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Open(const config::ClusterConfig& cfg,
                                                  const Logger& log);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Valid for the connection's life; the library's calls on it are
  // thread-safe.
  natsConnection* Native() const { return nc_.load(); }
  bool Connected() const;
  const config::ClusterConfig& Config() const { return cfg_; }

  // `fn` runs after each connect and reconnect (not for the state at the
  // time of the call: check Connected()), or after each loss of the
  // connection. Listeners run under the connection's listener lock: they
  // must not block or call back into the connection. The id removes it.
  int OnConnected(std::function<void()> fn);
  int OnDisconnected(std::function<void()> fn);
  // After it returns, the listener is not running and never runs again.
  void RemoveListener(int id);

 private:
  Connection(const config::ClusterConfig& cfg, const Logger& log);
  static void connectedCB(natsConnection* nc, void* self);
  static void reconnectedCB(natsConnection* nc, void* self);
  static void disconnectedCB(natsConnection* nc, void* self);
  static void errorCB(natsConnection* nc, natsSubscription* sub, natsStatus err, void* self);
  // The library's last callback for a connection: the destructor waits for
  // it, so that no callback queued before it runs on a freed object.
  static void closedCB(natsConnection* nc, void* self);
  void notify(bool up);

  const config::ClusterConfig cfg_;
  const Logger log_;
  // Set once, by Open or by the library's first connect, whichever comes first.
  std::atomic<natsConnection*> nc_{nullptr};
  mutable Mutex mu_;
  struct Listener {
    int id;
    bool up;
    std::function<void()> fn;
  };
  std::vector<Listener> listeners_ VIZO_GUARDED_BY(mu_);
  int next_id_ VIZO_GUARDED_BY(mu_) = 1;
  bool ever_up_ VIZO_GUARDED_BY(mu_) = false;
  bool closing_ VIZO_GUARDED_BY(mu_) = false;
  bool closed_ VIZO_GUARDED_BY(mu_) = false;
  CondVar closed_cv_;
};

// The library's text for a status, for errors and logs.
std::string StatusText(natsStatus s);

}  // namespace vizo::cluster
