// The socket side of the BMP receiver: Asio lives in this file only.
#include "ingest/bmp/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cctype>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "base/host_port.h"
#include "base/log_every.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "ingest/bmp/listener_conn.h"
#include "ingest/bmp/write/lanes.h"

namespace vizo::bmp {

namespace asio = boost::asio;
using asio::ip::tcp;

const Error ErrListenerClosed = Error::New("bmp: listener closed");

namespace {

constexpr size_t kReadChunk = 256 << 10;

// The text under which a router is registered and found: the address's
// standard form, an IPv4-mapped IPv6 address as plain IPv4, so that an IPv4
// router reaching a dual-stack socket is found under either registration.
std::string AddrKey(std::span<const uint8_t> b) {
  if (b.empty()) return "<nil>";
  if (b.size() != 4 && b.size() != 16) {
    static const char* hex = "0123456789abcdef";
    std::string s = "?";
    for (uint8_t x : b) {
      s += hex[x >> 4];
      s += hex[x & 15];
    }
    return s;
  }
  return IPAddr::FromBytes(b.data(), b.size()).Unmap().String();
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Go's listener keeps accepting through errors that pass: too many open
// files, an aborted handshake.
bool Temporary(const boost::system::error_code& ec) {
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
          v == EINTR || v == EAGAIN);
}

}  // namespace

struct Listener::Impl {
  struct Conn {
    explicit Conn(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
  };

  explicit Impl(ListenerOptions o) : opts(std::move(o)), accept_strand(asio::make_strand(io)) {}

  ListenerOptions opts;
  std::function<void(const std::string&)> on_unknown_source;  // set before Serve
  // Before io: connections still in io's handlers sync with it when they end.
  std::unique_ptr<LanePool> writers;
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> accept_strand;
  std::optional<tcp::acceptor> acceptor;  // set by Listen; used on accept_strand
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  mutable Mutex mu;
  std::condition_variable_any cv;  // waits on mu
  std::vector<std::shared_ptr<RouterRecord>> routers VIZO_GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<RouterRecord>> by_key VIZO_GUARDED_BY(mu);
  std::set<std::shared_ptr<Conn>> conns VIZO_GUARDED_BY(mu);
  std::string bound VIZO_GUARDED_BY(mu);
  bool closed VIZO_GUARDED_BY(mu) = false;
  bool serving VIZO_GUARDED_BY(mu) = false;
  bool accept_done VIZO_GUARDED_BY(mu) = false;
  Status accept_result VIZO_GUARDED_BY(mu);

  asio::awaitable<void> acceptLoop();
  void admit(tcp::socket s);
  asio::awaitable<void> serveConn(std::shared_ptr<RouterRecord> r, std::shared_ptr<Conn> c);
  void finishAccept(Status s) {
    MutexLock l(mu);
    accept_result = std::move(s);
    accept_done = true;
    cv.notify_all();
  }
};

asio::awaitable<void> Listener::Impl::acceptLoop() {
  LogEvery out_of_descriptors(std::chrono::minutes(1));
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto [ec, sock] =
        co_await acceptor->async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      bool was_closed;
      {
        MutexLock l(mu);
        was_closed = closed;
      }
      if (was_closed) break;
      if (Temporary(ec)) {
        uint64_t held = 0;
        if ((ec.value() == EMFILE || ec.value() == ENFILE) &&
            out_of_descriptors.Allow(std::chrono::steady_clock::now(), held)) {
          opts.log.Warn("bmp accept failed",
                        {{"err", LowerFirst(ec.message())}, {"suppressed", held}});
        }
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                           std::chrono::milliseconds(1000));
        asio::steady_timer t(accept_strand, backoff);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      std::string addr;
      {
        MutexLock l(mu);
        addr = bound;
      }
      finishAccept(Fail(Error::New("accept tcp " + addr + ": " + LowerFirst(ec.message()))));
      co_return;
    }
    backoff = std::chrono::milliseconds(0);
    admit(std::move(sock));
  }
  finishAccept(Fail(ErrListenerClosed));
}

void Listener::Impl::admit(tcp::socket s) {
  boost::system::error_code ec;
  tcp::endpoint remote = s.remote_endpoint(ec);
  if (ec) return;  // already gone; the socket closes with `s`
  std::string key;
  if (remote.address().is_v4()) {
    key = AddrKey(remote.address().to_v4().to_bytes());
  } else {
    key = AddrKey(remote.address().to_v6().to_bytes());
  }
  std::shared_ptr<RouterRecord> r;
  {
    MutexLock l(mu);
    auto it = by_key.find(key);
    if (it != by_key.end()) r = it->second;
  }
  // Unknown routers and second connections cost nothing but the accept.
  if (!r && on_unknown_source) on_unknown_source(remote.address().to_string());
  if (!r || !r->Attach()) {
    if (opts.log.Enabled(Level::kDebug)) {
      opts.log.Debug("bmp connection refused",
                     {{"remote", EndpointText(remote)}, {"registered", r != nullptr}});
    }
    s.close(ec);
    return;
  }
  if (opts.keepalive.ns > 0) {
    auto secs = [](Duration d) {
      return static_cast<int>(std::clamp<int64_t>(d.ns / 1'000'000'000, 1, 3600));
    };
    int idle = secs(opts.keepalive), intvl = secs(opts.keepalive_interval);
    int count = std::clamp(opts.keepalive_count, 1, 100);
    unsigned user_timeout_ms = static_cast<unsigned>(idle + intvl * count) * 1000u;
    s.set_option(asio::socket_base::keep_alive(true), ec);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms,
                 sizeof user_timeout_ms);
  }
  auto c = std::make_shared<Conn>(std::move(s));
  {
    MutexLock l(mu);
    conns.insert(c);
  }
  auto ex = c->sock.get_executor();
  asio::co_spawn(ex, serveConn(std::move(r), std::move(c)), asio::detached);
}

// GCC 12 pairs Asio's sized frame delete with the wrong new when it inlines
// the coroutine's frame handling, and warns about code that is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> Listener::Impl::serveConn(std::shared_ptr<RouterRecord> r,
                                                std::shared_ptr<Conn> c) {
  // Whatever happens below, the router is free for its next connection.
  struct Release {
    Impl* self;
    std::shared_ptr<RouterRecord> r;
    std::shared_ptr<Conn> c;
    ~Release() {
      r->Detach();
      boost::system::error_code ec;
      c->sock.close(ec);
      MutexLock l(self->mu);
      self->conns.erase(c);
    }
  } release{this, r, c};
  Logger log = opts.log.With({{"router", AddrKey(r->Addr())}});
  {
    RouterConn conn(*r, *opts.factory, log, writers.get(), opts.on_malformed);
    std::vector<uint8_t> buf(kReadChunk);
    size_t have = 0;
    std::string why = "closed";
    auto ex = c->sock.get_executor();
    try {
      for (;;) {
        auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(buf) + have,
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) {
          why = ec.message();
          break;
        }
        have += n;
        RouterConn::Progress pr;
        size_t at = 0;  // the first byte not yet consumed
        for (;;) {
          pr = conn.Consume(std::span<const uint8_t>(buf).subspan(at, have - at));
          at += pr.consumed;
          if (pr.close || !pr.full) break;
          // Backpressure: this router waits for its writes; the thread
          // serves other routers meanwhile.
          asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
          // The wake-up is posted to this connection's strand, so it runs
          // only once the wait below has begun.
          if (conn.WhenWritable([ex, &wake] { asio::post(ex, [&wake] { wake.cancel(); }); })) {
            co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
          }
        }
        if (pr.close) {
          why = "framing error or termination";
          break;
        }
        // Only an unfinished message is left; it moves to the front once per
        // read, not at every pause for the writers.
        if (at > 0) {
          std::copy(buf.begin() + static_cast<std::ptrdiff_t>(at),
                    buf.begin() + static_cast<std::ptrdiff_t>(have), buf.begin());
          have -= at;
        }
        // Grow only when full, so memory follows the bytes that arrived, not
        // what a length field claims; shrink back after a large message.
        if (have == buf.size()) {
          buf.resize(std::min(std::max(pr.need, buf.size()), buf.size() * 2));
        } else if (buf.size() > kReadChunk && have <= kReadChunk && pr.need <= kReadChunk) {
          buf.resize(kReadChunk);
          buf.shrink_to_fit();
        }
        // About to wait for the socket: what is queued goes to the writers,
        // so a paused stream leaves no path unapplied.
        boost::system::error_code aec;
        if (c->sock.available(aec) == 0) conn.PushWrites();
      }
    } catch (const std::exception& e) {
      why = e.what();
    }
    conn.End();
    if (log.Enabled(Level::kDebug)) {
      const auto& st = conn.Stats();
      log.Debug("bmp connection ended",
                {{"reason", why},
                 {"messages", conn.Messages()},
                 {"skipped", conn.Skipped() + st.skipped},
                 {"treat_as_withdraw", st.treat_as_withdraw},
                 {"attribute_discard", st.attribute_discard},
                 {"blocks_add_path", st.blocks_add_path},
                 {"blocks_plain", st.blocks_plain},
                 {"blocks_against_negotiated", st.blocks_against_negotiated}});
    }
  }
}

#pragma GCC diagnostic pop

Listener::Listener(ListenerOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Listener::~Listener() {
  Close();
  {
    MutexLock l(impl_->mu);
    while (impl_->serving) impl_->cv.wait(impl_->mu);
    for (const auto& c : impl_->conns) {
      asio::post(c->sock.get_executor(), [c] {
        boost::system::error_code ec;
        c->sock.shutdown(tcp::socket::shutdown_both, ec);
        c->sock.close(ec);
      });
    }
  }
  impl_->work.reset();
  for (auto& t : impl_->threads) t.join();
}

Status Listener::AddRouter(std::span<const uint8_t> addr) {
  std::string key = AddrKey(addr);
  MutexLock l(impl_->mu);
  if (impl_->by_key.count(key) != 0) return Fail("router " + key + " already configured,");
  auto r = std::make_shared<RouterRecord>(std::vector<uint8_t>(addr.begin(), addr.end()));
  impl_->by_key.emplace(key, r);
  impl_->routers.push_back(std::move(r));
  return Ok();
}

void Listener::OnUnknownSource(std::function<void(const std::string& remote)> fn) {
  impl_->on_unknown_source = std::move(fn);
}

Status Listener::Listen(const std::string& hostport) {
  auto where = ParseHostPort(hostport);
  if (!where) return Fail(where.error());
  const std::string& host = where->host;
  const uint16_t portnum = where->port;
  auto fail = [&](const std::string& op, const boost::system::error_code& ec) {
    return Fail("listen tcp " + hostport + ": " + op + LowerFirst(ec.message()));
  };
  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  if (host.empty()) {
    // All addresses: dual stack where the host has IPv6, else IPv4.
    candidates.emplace_back(asio::ip::address_v6::any(), portnum);
    candidates.emplace_back(asio::ip::address_v4::any(), portnum);
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(a, portnum);
    } else {
      tcp::resolver res(impl_->io);
      auto found = res.resolve(host, std::to_string(portnum), ec);
      if (ec) return fail("lookup " + host + ": ", ec);
      for (const auto& e : found) candidates.push_back(e.endpoint());
    }
  }
  MutexLock l(impl_->mu);
  if (impl_->acceptor) return Fail("listen tcp " + hostport + ": already listening");
  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    tcp::acceptor acc(impl_->accept_strand);
    bool last = i + 1 == candidates.size();
    if (acc.open(ep.protocol(), ec)) {
      if (last) return fail("socket: ", ec);
      continue;
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    if (acc.bind(ep, ec)) {
      if (last) return fail("bind: ", ec);
      continue;
    }
    if (acc.listen(asio::socket_base::max_listen_connections, ec)) {
      if (last) return fail("listen: ", ec);
      continue;
    }
    impl_->bound = EndpointText(acc.local_endpoint(ec));
    impl_->acceptor.emplace(std::move(acc));
    return Ok();
  }
  return Fail("listen tcp " + hostport + ": no address");
}

std::string Listener::BoundAddr() const {
  MutexLock l(impl_->mu);
  return impl_->bound;
}

Status Listener::Serve() {
  {
    MutexLock l(impl_->mu);
    if (!impl_->acceptor) return Fail("bmp: serve before listen");
    if (impl_->opts.factory == nullptr) return Fail("bmp: no sink factory");
    if (impl_->closed) return Fail(ErrListenerClosed);
    if (impl_->serving) return Fail("bmp: already serving");
    impl_->serving = true;
    impl_->accept_done = false;
    if (impl_->threads.empty()) {
      if (impl_->opts.writers != 0)
        impl_->writers = std::make_unique<LanePool>(impl_->opts.writers);
      impl_->work.emplace(impl_->io.get_executor());
      int n = std::max(1, impl_->opts.threads);
      for (int i = 0; i < n; ++i) {
        impl_->threads.emplace_back([this] {
          pthread_setname_np(pthread_self(), "bmp-conn");
          // A coroutine that escapes with an exception must not take the
          // thread, and with it every other router, down.
          for (;;) {
            try {
              impl_->io.run();
              return;
            } catch (const std::exception& e) {
              impl_->opts.log.Error("bmp listener task failed", {{"err", e.what()}});
            }
          }
        });
      }
    }
  }
  asio::co_spawn(impl_->accept_strand, impl_->acceptLoop(), asio::detached);
  MutexLock l(impl_->mu);
  while (!impl_->accept_done) impl_->cv.wait(impl_->mu);
  impl_->serving = false;
  impl_->cv.notify_all();
  return impl_->accept_result;
}

void Listener::Close() {
  MutexLock l(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  if (!impl_->acceptor) return;
  if (impl_->serving) {
    // The acceptor belongs to the accept strand while Serve runs.
    asio::post(impl_->accept_strand, [this] {
      boost::system::error_code ec;
      impl_->acceptor->close(ec);
    });
  } else {
    boost::system::error_code ec;
    impl_->acceptor->close(ec);
  }
}

std::vector<RouterInfo> Listener::Routers() const {
  std::vector<std::shared_ptr<RouterRecord>> rs;
  {
    MutexLock l(impl_->mu);
    rs = impl_->routers;
  }
  std::vector<RouterInfo> out;
  out.reserve(rs.size());
  for (const auto& r : rs) {
    RouterInfo i;
    i.addr = r->Addr();
    i.sys_name = r->SysName();
    i.connected = r->Attached();
    i.peers = r->PeerCount();
    i.ready4 = r->Ready(4);
    i.ready6 = r->Ready(6);
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace vizo::bmp
