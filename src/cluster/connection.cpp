/*
 * Opens and owns one NATS connection that keeps retrying, and turns the library's callbacks into
 * metrics, log lines and listener calls. Open and the connected callback both try to store the
 * handle in nc_, and whichever comes first wins. Connects and disconnects all pass through notify,
 * which tells a first connect from a reconnect. The mutex guards the listeners and the flags that
 * callbacks share with the destructor, which closes the connection and waits for the closed
 * callback before freeing the handle.
 */
#include "cluster/connection.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/log_every.h"
#include "base/text.h"
#include "metrics/metrics.h"

namespace vizo::cluster {
namespace {

constexpr int64_t kReconnectWaitMs = 1000;
// 8388608 bytes of published data can wait while the connection is down; once the buffer is full,
// publishing fails.
constexpr int kReconnectBufBytes = 8 << 20;

// Frees the options on every path out of Open.
struct OptionsGuard {
  // Null until natsOptions_Create succeeds. Destroying it after a successful connect is fine too,
  // as the connection works on its own copy.
  natsOptions* o = nullptr;
  ~OptionsGuard() {
    if (o != nullptr) natsOptions_Destroy(o);
  }
};

Error NatsError(std::string_view what, natsStatus s) {
  return Error::New(std::string(what) + ": " + StatusText(s));
}

// stat follows symbolic links, so a link to a regular file counts. A missing path or a directory
// gives false, and Open then takes the value as a token.
bool IsRegularFile(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string StatusText(natsStatus s) {
  const char* t = natsStatus_GetText(s);
  return LowerFirst(t != nullptr ? t : "unknown status");
}

Connection::Connection(const config::ClusterConfig& cfg, const Logger& log)
    : cfg_(cfg), log_(log.With({{"component", "cluster"}})) {}

// The callbacks get the raw address of the object, so it must never move; that is why it lives on
// the heap and is handed out by unique_ptr.
Result<std::unique_ptr<Connection>> Connection::Open(const config::ClusterConfig& cfg,
                                                     const Logger& log) {
  std::unique_ptr<Connection> c(new Connection(cfg, log));
  OptionsGuard opts;
  if (natsStatus s = natsOptions_Create(&opts.o); s != NATS_OK) {
    return Fail(NatsError("nats options", s));
  }
  std::vector<const char*> servers;
  for (const std::string& s : cfg.Servers) servers.push_back(s.c_str());
  natsStatus s = natsOptions_SetServers(opts.o, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts.o, cfg.Name.c_str());
  // -1 means no limit: the library goes on trying for as long as the connection is open.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts.o, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts.o, kReconnectWaitMs);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts.o, kReconnectBufBytes);
  // Lets Connect return NATS_NOT_YET_CONNECTED and go on trying in the background, so that an
  // unreachable server does not fail Open.
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts.o, true, connectedCB, c.get());
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts.o, reconnectedCB, c.get());
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts.o, disconnectedCB, c.get());
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts.o, errorCB, c.get());
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts.o, closedCB, c.get());
  if (s != NATS_OK) return Fail(NatsError("nats options", s));

  bool tls = !cfg.TLS.empty();
  for (const std::string& url : cfg.Servers) tls = tls || url.rfind("tls://", 0) == 0;
  if (tls) {
    s = natsOptions_SetSecure(opts.o, true);
    if (s == NATS_OK && !cfg.TLS.empty()) {
      s = natsOptions_LoadCATrustedCertificates(opts.o, cfg.TLS.c_str());
    }
    if (s != NATS_OK) return Fail(NatsError("cluster.tls " + cfg.TLS, s));
  }
  if (!cfg.CredentialsEnv.empty()) {
    const char* secret = std::getenv(cfg.CredentialsEnv.c_str());
    if (secret != nullptr && *secret != '\0') {
      // The null third argument tells the library that the user token and the seed are both in the
      // one file.
      s = IsRegularFile(secret) ? natsOptions_SetUserCredentialsFromFiles(opts.o, secret, nullptr)
                                : natsOptions_SetToken(opts.o, secret);
      // The library's text only: the value itself stays out of the error.
      if (s != NATS_OK) return Fail(NatsError("cluster.credentials_env " + cfg.CredentialsEnv, s));
    }
  }

  natsConnection* nc = nullptr;
  s = natsConnection_Connect(&nc, opts.o);
  // Tests the pointer and not the status, because a connection still being retried has a handle as
  // well.
  if (nc != nullptr) {
    natsConnection* none = nullptr;
    c->nc_.compare_exchange_strong(none, nc);
  }
  if (s == NATS_OK) {
    // No listener can hear this first connect, since the caller does not have the object yet; code
    // that registers one later has to ask Connected for the present state.
    c->notify(true);
  } else if (s == NATS_NOT_YET_CONNECTED) {
    c->log_.Warn("nats not reachable yet; retrying", {{"servers", FormatList(cfg.Servers)}});
    // Set directly, because notify(false) would log the loss of a connection that never was up.
    metrics::Vizo().cluster_connected.Set({}, 0);
  } else {
    return Fail(NatsError("nats connect", s));
  }
  return c;
}

Connection::~Connection() {
  natsConnection* nc = nc_.load();
  if (nc == nullptr) return;
  {
    MutexLock lock(mu_);
    // Set before the close, so that the disconnect it causes finds the flag in notify. The lock is
    // released again first, as the callbacks need it.
    closing_ = true;
  }
  natsConnection_Close(nc);
  // Close posts the closed callback behind any callback still queued; once
  // it ran, nothing of the library refers to this object any more. The
  // bound only guards against a library that never calls it.
  {
    MutexLock lock(mu_);
    closed_cv_.WaitFor(mu_, std::chrono::seconds(10),
                       [this]() VIZO_REQUIRES(mu_) { return closed_; });
  }
  natsConnection_Destroy(nc);
}

// Notifies with the lock held: otherwise the destructor could see closed_ and free the condition
// variable before NotifyAll had run.
void Connection::closedCB(natsConnection*, void* self) {
  auto* c = static_cast<Connection*>(self);
  MutexLock lock(c->mu_);
  c->closed_ = true;
  c->closed_cv_.NotifyAll();
}

// A stored handle does not mean a live link, as it exists during retries too, so the status is
// asked each time.
bool Connection::Connected() const {
  natsConnection* nc = nc_.load();
  return nc != nullptr && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;
}

// The returned id is the one for RemoveListener. fn runs with mu_ held, so it must not add or
// remove listeners itself.
int Connection::OnConnected(std::function<void()> fn) {
  MutexLock lock(mu_);
  listeners_.push_back({next_id_, true, std::move(fn)});
  return next_id_++;
}

int Connection::OnDisconnected(std::function<void()> fn) {
  MutexLock lock(mu_);
  listeners_.push_back({next_id_, false, std::move(fn)});
  return next_id_++;
}

// Waits for a notification in progress, so once this returns the owner may free what fn captured.
// An unknown id changes nothing.
void Connection::RemoveListener(int id) {
  MutexLock lock(mu_);
  std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

void Connection::notify(bool up) {
  bool again = false;
  {
    MutexLock lock(mu_);
    // The disconnect that closing causes is no loss to report.
    if (closing_) return;
    // Takes the old value before the update: the first connect sees false and logs a connect,
    // later ones see true and count as reconnects.
    again = ever_up_;
    if (up) ever_up_ = true;
  }
  metrics::Vizo().cluster_connected.Set({}, up ? 1 : 0);
  if (up) {
    char url[256] = {};
    if (natsConnection* nc = nc_.load(); nc != nullptr) {
      natsConnection_GetConnectedUrl(nc, url, sizeof url);
    }
    if (again) metrics::Vizo().cluster_reconnects_total.Inc({});
    log_.Info(again ? "nats reconnected" : "nats connected", {{"server", std::string(url)}});
  } else {
    log_.Warn("nats connection lost; reconnecting", {});
  }
  // Under the lock, so that a listener removed is one no longer running.
  MutexLock lock(mu_);
  for (const Listener& l : listeners_) {
    if (l.up == up) l.fn();
  }
}

void Connection::connectedCB(natsConnection* nc, void* self) {
  auto* c = static_cast<Connection*>(self);
  // The first connect may run before Open has stored the handle.
  natsConnection* none = nullptr;
  c->nc_.compare_exchange_strong(none, nc);
  c->notify(true);
}

void Connection::reconnectedCB(natsConnection*, void* self) {
  static_cast<Connection*>(self)->notify(true);
}

void Connection::disconnectedCB(natsConnection*, void* self) {
  static_cast<Connection*>(self)->notify(false);
}

void Connection::errorCB(natsConnection*, natsSubscription*, natsStatus err, void* self) {
  // Slow consumers and the like arrive here, possibly in floods.
  static LogEvery every(std::chrono::seconds(30));
  // The limiter above is static, so all connections in the process share it.
  uint64_t held = 0;
  if (every.Allow(LogEvery::Clock::now(), held)) {
    static_cast<Connection*>(self)->log_.Warn("nats error",
                                              {{"err", StatusText(err)}, {"suppressed", held}});
  }
}

}  // namespace vizo::cluster
