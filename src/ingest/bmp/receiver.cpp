/*
 * Builds the sink factory, the malformed-message log and the listener, then runs them: addresses
 * are registered, the socket is opened and the bound address published before the watcher and
 * serve threads start. The serve thread hands its result to Run through a mutex-guarded slot. The
 * factory, the malformed reports and the watcher turn a router address into its vantage through
 * LookupSource.
 */
#include "ingest/bmp/receiver.h"

#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>

#include "ingest/bmp/internal/decode_errors.h"
#include "ingest/bmp/internal/watcher.h"

namespace vizo::bmp {

namespace {

// The bytes a router is registered under: 4 for IPv4, 16 for IPv6, none for
// the invalid address.
std::vector<uint8_t> rawBytes(const IPAddr& a) {
  const auto& b = a.As16();
  if (a.Is4()) return {b.begin() + 12, b.end()};
  if (a.Is6()) return {b.begin(), b.end()};
  return {};
}

}  // namespace

std::optional<std::string> LookupSource(const Sources& sources, const IPAddr& addr) {
  // Dropping the zone lets fe80::1%eth0 find a source written as fe80::1.
  const IPAddr a = addr.Unmap().WithoutZone();
  if (auto it = sources.find(a); it != sources.end()) return it->second;
  if (a.Is4()) {
    if (auto it = sources.find(IPAddr::From16(a.As16())); it != sources.end()) return it->second;
  }
  return std::nullopt;
}

Receiver::Receiver(std::string listen, Sources sources, rib::Store* store, Logger log,
                   WatchTiming timing, Duration hold_after_disconnect)
    : listen_(std::move(listen)),
      sources_(std::move(sources)),
      store_(store),
      log_(std::move(log)),
      timing_(std::move(timing)) {
  factory_ = std::make_unique<Factory>(
      store_, [this](const IPAddr& a) { return LookupSource(sources_, a); }, log_, WriterOptions{},
      hold_after_disconnect);
  malformed_ = std::make_unique<decodeErrors>(log_, timing_.now);
  ListenerOptions opts;
  // A bare pointer: factory_ is declared before recv_, so it is destroyed after the listener that
  // uses it.
  opts.factory = factory_.get();
  opts.log = log_;
  opts.on_malformed = [this](const MalformedMessage& m) { reportMalformed(m); };
  recv_ = std::make_unique<Listener>(std::move(opts));
  refusals_ = std::make_shared<RefusalLog>(log_);
  // The callback shares ownership of the refusal log, so it does not depend on this object's
  // lifetime.
  recv_->OnUnknownSource([refusals = refusals_](const std::string& remote) {
    // An IPv4 router reaching a dual-stack socket shows as ::ffff:a.b.c.d.
    auto a = IPAddr::Parse(remote);
    // Unmapping gives both spellings of an IPv4 address one entry in the log's window; text that
    // does not parse is passed on as it came.
    refusals->Refused(a ? a->Unmap().String() : remote);
  });
}

// Defined here because unique_ptr needs the complete decodeErrors type, which the header only
// declares.
Receiver::~Receiver() = default;

void Receiver::reportMalformed(const MalformedMessage& m) {
  if (m.router.size() != 4 && m.router.size() != 16) return;
  // Only registered routers connect, so the vantage is always found.
  if (auto v = LookupSource(sources_, IPAddr::FromBytes(m.router.data(), m.router.size()))) {
    malformed_->Report(*v, m);
  }
}

std::unique_ptr<Receiver> NewReceiver(std::string listen, Sources sources, rib::Store* store,
                                      Logger log, WatchTiming timing,
                                      Duration hold_after_disconnect) {
  return std::unique_ptr<Receiver>(new Receiver(std::move(listen), std::move(sources), store,
                                                std::move(log), std::move(timing),
                                                hold_after_disconnect));
}

std::string Receiver::Addr() const {
  MutexLock lock(mu_);
  return addr_;
}

Status Receiver::Run(std::stop_token stop) {
  // Registration comes before Listen, so a router that connects at once is already known.
  for (const auto& [addr, vantage] : sources_) {
    const std::vector<uint8_t> raw = rawBytes(addr);
    if (auto st = recv_->AddRouter(raw); !st) {
      return Fail(Error::Wrap("bmp: add router " + addr.String(), st.error()));
    }
  }
  if (auto st = recv_->Listen(listen_); !st) {
    return Fail(Error::Wrap("bmp: listen " + listen_, st.error()));
  }
  const std::string bound = recv_->BoundAddr();
  {
    MutexLock lock(mu_);
    addr_ = bound;
  }
  log_.Info("bmp listening", {{"addr", bound}});

  // The watcher stops with the caller's token, and also when Run returns
  // because the listener failed (the jthread's destructor asks it to).
  std::jthread watch_thread([this](std::stop_token st) { watch(st); });
  // Declared after watch_thread and so destroyed first: the callback never touches a jthread that
  // is gone. If the stop was already requested, it runs right here.
  std::stop_callback stop_watch(stop, [&watch_thread] { watch_thread.request_stop(); });

  struct Served {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Status> result;
  } served;
  // The thread refers to served on this stack frame, so both ways out below join it before
  // returning.
  std::thread serve_thread([this, &served] {
    Status r = recv_->Serve();
    std::lock_guard lock(served.mu);
    served.result = std::move(r);
    served.cv.notify_all();
  });

  std::unique_lock lock(served.mu);
  // The wait returns the predicate's value, so a result that is already stored wins over a stop
  // arriving at the same time.
  if (!served.cv.wait(lock, stop, [&] { return served.result.has_value(); })) {
    // Stopped: closing the listener makes Serve return; its error is not ours.
    lock.unlock();
    // The mutex must be released by now: the serve thread takes it to store its result, and the
    // join would otherwise never end.
    recv_->Close();
    serve_thread.join();
    return Ok();
  }
  Status r = std::move(*served.result);
  lock.unlock();
  serve_thread.join();
  return r;
}

void Receiver::watch(std::stop_token stop) {
  watcher w(
      sources_, store_, factory_.get(), log_, [this] { return recv_->Routers(); }, timing_);
  const auto period = std::chrono::nanoseconds(timing_.tick.ns);
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // The false predicate keeps spurious wake-ups from ticking early; only the deadline or a
      // stop ends the wait.
      cv.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    w.tick();
    // Like a ticker: ticks missed while a long sweep ran are dropped.
    next += period;
    const auto now = std::chrono::steady_clock::now();
    // With a 1 s period, a tick due at 5 s that ends at 7.3 s leaves next at 6 s, already past, so
    // the following tick is due at 8.3 s.
    if (next <= now) next = now + period;
  }
}

}  // namespace vizo::bmp
