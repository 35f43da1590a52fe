// The only translation unit of the API that sees Boost.Beast and Asio: it
// turns bytes into Request values, runs the handler chain, and writes the
// buffered Response back.
#include "api/server.h"

#include <net/if.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <ctime>
#include <list>
#include <optional>
#include <thread>
#include <tuple>

#include "api/internal/query.h"
#include "api/internal/stack.h"
#include "base/host_port.h"
#include "base/ip.h"
#include "base/log_every.h"
#include "base/text.h"
#include "base/thread_annotations.h"

namespace vizo::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// How long a connection closed with unread request bytes keeps its read side
// open, so that the client reads our answer before the kernel's reset.
constexpr auto kLinger = std::chrono::milliseconds(500);

Clock::duration toClock(Duration d) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(d.ns));
}

// The "Date" header value, rendered at most once per second per thread.
std::string_view httpDate() {
  thread_local time_t cached_sec = 0;
  thread_local char buf[40];
  time_t now = time(nullptr);
  if (now != cached_sec) {
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_sec = now;
  }
  return buf;
}

std::string remoteText(const tcp::socket& sock) {
  beast::error_code ec;
  tcp::endpoint ep = sock.remote_endpoint(ec);
  if (ec) return "";
  std::string out;
  IPAddr a;
  if (ep.address().is_v4()) {
    a = IPAddr::From4(ep.address().to_v4().to_bytes());
  } else {
    auto v6 = ep.address().to_v6();
    a = IPAddr::From16(v6.to_bytes()).Unmap();  // a dual-stack socket's IPv4 peers read as IPv4
    if (a.Is6() && v6.scope_id() != 0) {
      char name[IF_NAMESIZE] = {};
      if (if_indextoname(v6.scope_id(), name) != nullptr) {
        a = a.WithZone(name);
      } else {
        a = a.WithZone(std::to_string(v6.scope_id()));
      }
    }
  }
  if (a.Is6()) out.push_back('[');
  a.AppendTo(out);
  if (a.Is6()) out.push_back(']');
  out.push_back(':');
  out += std::to_string(ep.port());
  return out;
}

// Splits the request-target into path and query. Origin form ("/p?q") and
// absolute form ("http://h/p?q") are served; anything else is malformed. A
// path that fails to decode is not malformed here: see Request::path_error.
bool splitTarget(std::string_view t, Request& req) {
  if (t.empty()) return false;
  if (t[0] != '/') {
    size_t scheme = t.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    t.remove_prefix(scheme + 3);
    size_t slash = t.find_first_of("/?");
    if (slash == std::string_view::npos) {
      t = "/";
    } else {
      t.remove_prefix(slash);
      if (t[0] == '?') {
        req.raw_path = "/";
        req.path = "/";
        req.raw_query = std::string(t.substr(1));
        return true;
      }
    }
  }
  size_t q = t.find('?');
  req.raw_path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(t.substr(q + 1));
  auto decoded = unescapePath(req.raw_path);
  if (!decoded) {
    // Answered by the handler chain, so it gets the JSON error body, the
    // access log and the limiter like any other bad request.
    req.path = req.raw_path;
    req.path_error = pathEscapeError(req.raw_path);
    return true;
  }
  req.path = std::move(*decoded);
  return true;
}

void appendStatusLine(std::string& out, int version, int code) {
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(code);
  out.push_back(' ');
  auto reason = http::obsolete_reason(static_cast<http::status>(code));
  out.append(reason.data(), reason.size());
  out += "\r\n";
}

// Errors that mean the client sent something we cannot parse, as opposed to
// a connection that ended or timed out.
bool isMalformed(const beast::error_code& ec) {
  if (ec.category() != beast::http::make_error_code(http::error::bad_target).category()) {
    return false;
  }
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Where the API listens: every address (both families) for an empty host.
Result<tcp::endpoint> resolveListen(std::string_view addr) {
  auto where = ResolveListenAddress(addr);
  if (!where) return Fail(Error::Wrap("listen tcp", where.error()));
  if (!where->addr) return tcp::endpoint(tcp::v6(), where->port);
  beast::error_code ec;
  auto a = asio::ip::make_address(where->addr->String(), ec);
  if (ec) return Fail("listen tcp: address " + std::string(addr) + ": " + ec.message());
  return tcp::endpoint(a, where->port);
}

// A connection waiting for the first byte of a request (none sent yet, or
// idle between requests) may be given up for a newcomer when every slot is
// taken; once a byte arrives it is busy until its answer is written. The
// accept loop claims an idle connection by moving it to kEvicted; the
// connection's own loop moves it between kIdle and kBusy, and a move that
// finds kEvicted ends the connection instead, so a request is never cut off
// once its first byte is in.
enum class ConnState : uint8_t { kIdle, kBusy, kEvicted };

struct Conn;
using ConnList = std::list<std::shared_ptr<Conn>>;

// A connection that streams its answer, handed to the streams' loop: its
// socket and what wakes its writer (the producer's `ready`, the client's
// leaving, Shutdown). Touched on the streams' loop only; `woken` keeps a
// wake that comes while the writer is busy.
struct StreamConn {
  StreamConn(asio::io_context& loop, tcp::socket s)
      : stream(std::move(s)), timer(loop, Clock::time_point::max()), grace(loop) {}
  void Wake() {
    woken = true;
    timer.cancel();
    // A client that stopped reading holds the write up; once the producer
    // gave up on it, it gets a short while to take the last words.
    if (writing && body != nullptr && body->Finished() && !grace_armed) {
      grace_armed = true;
      grace.expires_after(kFinishGrace);
      grace.async_wait([this](const beast::error_code& ec) {
        beast::error_code ignored;
        if (!ec && writing) stream.socket().cancel(ignored);
      });
    }
  }
  void End() {
    ended = true;
    timer.cancel();
  }
  static constexpr auto kFinishGrace = std::chrono::seconds(2);
  beast::tcp_stream stream;
  asio::steady_timer timer;
  asio::steady_timer grace;    // cancelled before the connection goes: see runStream
  BodyStream* body = nullptr;  // while the stream is attached
  bool woken = false;
  bool ended = false;
  bool writing = false;
  bool grace_armed = false;
};

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  std::atomic<ConnState> state{ConnState::kIdle};
  // Its place in Impl::conns, oldest first; `listed` false once taken out.
  // Guarded by Impl::mu.
  ConnList::iterator pos;
  bool listed = false;

  bool Claim(ConnState from, ConnState to) { return state.compare_exchange_strong(from, to); }
  // Set while the connection streams an answer, so that Shutdown ends it
  // at once; the pointer is only touched on the connection's loop, what it
  // points to on the streams' loop.
  std::shared_ptr<StreamConn> streaming;
};

// The nice value of the streams' loop, above everything else's 0.
constexpr int kStreamNice = 10;

// The bytes a streaming connection writes at once at most: a slow client
// holds no more than this in flight besides its producer's buffer.
constexpr size_t kStreamChunk = 256 * 1024;

}  // namespace

namespace {
size_t connectionCap(const Options& o);
}  // namespace

struct Server::Impl {
  Impl(rib::Store& s, Logger l, Options o)
      : log(std::move(l)), opts(std::move(o)), handler(buildHandler(s, log, opts)) {}
  ~Impl();

  Status start(std::string_view addr);
  Status shutdown(Clock::time_point deadline);

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(std::shared_ptr<Conn> c);
  // Takes c out of conns (if still there).
  void unlist(Conn& c) VIZO_REQUIRES(mu);
  // Claims the oldest idle connection and takes it out of conns; null when
  // every connection is busy.
  std::shared_ptr<Conn> evictIdle() VIZO_REQUIRES(mu);
  asio::awaitable<void> serveLoop(std::shared_ptr<Conn> c);
  asio::awaitable<void> streamAnswer(std::shared_ptr<Conn> c, std::shared_ptr<BodyStream> body,
                                     std::string head);
  asio::awaitable<void> runStream(std::shared_ptr<StreamConn> sc, std::shared_ptr<BodyStream> body,
                                  std::string head);
  asio::awaitable<void> reject(beast::tcp_stream& s, int code);
  asio::awaitable<void> lingerClose(beast::tcp_stream& s);
  bool drainable(const http::request_parser<http::buffer_body>& p, const Request& req) const;
  asio::awaitable<bool> drain(beast::tcp_stream& s, beast::flat_buffer& buf,
                              http::request_parser<http::buffer_body>& p, size_t limit,
                              Clock::time_point deadline);

  const Logger log;
  const Options opts;
  const Handler handler;

  std::atomic<bool> closing{false};
  mutable Mutex mu;
  mutable CondVar cv;
  bool started VIZO_GUARDED_BY(mu) = false;
  bool shutdown_called VIZO_GUARDED_BY(mu) = false;
  bool accept_done VIZO_GUARDED_BY(mu) = false;
  bool start_failed VIZO_GUARDED_BY(mu) = false;
  uint16_t port VIZO_GUARDED_BY(mu) = 0;
  ConnList conns VIZO_GUARDED_BY(mu);  // in the order they were accepted
  size_t conn_cap = 0;                 // set by start before the accept loop runs

  // One event loop per thread, each run by its own thread only: a
  // connection lives on one loop, so its coroutine needs no strand and the
  // loops take no locks against each other. Created by start before the
  // threads run; the acceptor is only touched on the first loop.
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<WorkGuard> keep_running;  // until the accept loop ends
  size_t next_loop = 0;                 // touched by the accept loop only
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> pool;
  // Streamed answers run on a loop of their own, whose thread yields to
  // ingest and to the request loops (it runs niced): a client following
  // every change at a full table's pace costs what CPU is left, and is
  // dropped when that is not enough. It runs until the Server goes.
  std::unique_ptr<asio::io_context> stream_loop;
  std::optional<WorkGuard> stream_keep;
  std::thread stream_thread;
};

Server::Impl::~Impl() {
  closing = true;
  if (!loops.empty()) {
    for (auto& l : loops) l->stop();
    stream_loop->stop();
    for (auto& t : pool) {
      if (t.joinable()) t.join();
    }
    if (stream_thread.joinable()) stream_thread.join();
    {
      MutexLock lock(mu);
      conns.clear();
    }
    keep_running.clear();
    acceptor.reset();
    // A stream's coroutine holds the suspended coroutine of the connection
    // it came from, so its loop goes first, while that connection's loop is
    // still there for its socket.
    stream_keep.reset();
    stream_loop.reset();
    loops.clear();  // destroys the suspended coroutines and with them their connections
  }
}

Status Server::Impl::start(std::string_view addr) {
  {
    MutexLock lock(mu);
    if (started || shutdown_called) return Ok();
  }
  log.Info("api listening", {{"addr", addr}});

  auto fail = [&](Error e) -> Status {
    MutexLock lock(mu);
    start_failed = true;
    cv.NotifyAll();
    return Fail(std::move(e));
  };
  auto ep = resolveListen(addr);
  if (!ep) return fail(ep.error());

  for (int i = 0; i < std::max(1, opts.threads); i++) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    keep_running.push_back(asio::make_work_guard(*loops.back()));
    // A loop's socket machinery (its reactor's eventfd) is made with its
    // first socket; made now, an accept while out of descriptors cannot
    // fail there.
    tcp::socket warm(*loops.back());
  }
  stream_loop = std::make_unique<asio::io_context>(1);
  stream_keep.emplace(asio::make_work_guard(*stream_loop));
  { tcp::socket warm(*stream_loop); }
  conn_cap = connectionCap(opts);
  acceptor.emplace(*loops[0]);
  beast::error_code ec;
  bool any6 = ep->address().is_v6() && ep->address().is_unspecified();
  acceptor->open(ep->protocol(), ec);
  if (ec && any6) {  // no IPv6 on this host: every IPv4 address instead
    *ep = tcp::endpoint(tcp::v4(), ep->port());
    any6 = false;
    ec = {};
    acceptor->open(ep->protocol(), ec);
  }
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && any6) acceptor->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor->bind(*ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.reset();
    return fail(
        Error::New("listen tcp " + std::string(addr) + ": bind: " + LowerFirst(ec.message())));
  }
  {
    MutexLock lock(mu);
    if (shutdown_called) {  // a Shutdown raced ahead of us: it saw no server
      acceptor.reset();
      start_failed = true;
      cv.NotifyAll();
      return Ok();
    }
    started = true;
    port = acceptor->local_endpoint(ec).port();
  }
  cv.NotifyAll();

  asio::co_spawn(*loops[0], acceptLoop(), asio::detached);
  stream_thread = std::thread([loop = stream_loop.get()] {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kStreamNice);
    for (;;) {
      try {
        loop->run();
        break;
      } catch (...) {
        // As for the request loops.
      }
    }
  });
  for (auto& l : loops) {
    pool.emplace_back([loop = l.get()] {
      // The access records of one round of ready requests go out in one
      // write(2): the flush is queued behind the handlers already ready.
      LogBatch::Begin([loop] { asio::post(*loop, [] { LogBatch::Flush(); }); });
      for (;;) {
        try {
          loop->run();
          break;
        } catch (...) {
          // A coroutine let an exception escape; the loop itself is fine.
        }
      }
      LogBatch::End();
    });
  }
  MutexLock lock(mu);
  cv.Wait(mu, [&]() VIZO_REQUIRES(mu) { return accept_done; });
  return Ok();
}

namespace {

// The connection cap: max_connections, lowered where the descriptor limit
// would not leave fd_reserve descriptors beside it.
size_t connectionCap(const Options& o) {
  size_t cap = static_cast<size_t>(std::max(1, o.max_connections));
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    auto reserve = static_cast<rlim_t>(std::max(0, o.fd_reserve));
    rlim_t room = lim.rlim_cur > reserve ? lim.rlim_cur - reserve : 1;
    cap = std::min<size_t>(cap, std::max<rlim_t>(room, 1));
  }
  return cap;
}

bool outOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

asio::awaitable<void> Server::Impl::acceptLoop() {
  LogEvery starved(std::chrono::minutes(1));
  LogEvery refusing(std::chrono::minutes(1));
  LogEvery evicting(std::chrono::minutes(1));
  auto backoff = std::chrono::milliseconds(0);
  while (!closing) {
    asio::io_context& loop = *loops[next_loop++ % loops.size()];
    beast::error_code ec;
    tcp::socket sock(loop);
    try {
      std::tie(ec, sock) = co_await acceptor->async_accept(loop, kTok);
    } catch (const boost::system::system_error& e) {
      // Asio reports some failures to set up a socket by throwing; the loop
      // must live on through them like through a failed accept.
      ec = e.code();
    }
    if (ec) {
      if (closing || ec == asio::error::operation_aborted) break;
      uint64_t held = 0;
      if (outOfDescriptors(ec) && starved.Allow(Clock::now(), held)) {
        log.Warn("api accept failed", {{"err", LowerFirst(ec.message())}, {"suppressed", held}});
      }
      // Out of descriptors and the like: wait and retry, as the load may
      // pass; retrying at once would spin on the connection still queued.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                         std::chrono::milliseconds(1000));
      asio::steady_timer t(co_await asio::this_coro::executor, backoff);
      co_await t.async_wait(kTok);
      continue;
    }
    backoff = {};
    std::shared_ptr<Conn> conn;
    std::shared_ptr<Conn> evicted;
    {
      MutexLock lock(mu);
      if (conns.size() >= conn_cap) evicted = evictIdle();
      if (conns.size() < conn_cap) {
        conn = std::make_shared<Conn>(std::move(sock));
        conn->pos = conns.insert(conns.end(), conn);
        conn->listed = true;
      }
    }
    if (evicted) {
      // Its coroutine waits for a request on its own loop: woken there, it
      // sees kEvicted and closes the connection.
      asio::post(evicted->stream.get_executor(), [evicted] { evicted->stream.cancel(); });
      uint64_t held = 0;
      if (evicting.Allow(Clock::now(), held)) {
        log.Warn("api idle connection closed for a new one",
                 {{"max_connections", static_cast<uint64_t>(conn_cap)}, {"suppressed", held}});
      }
    }
    if (!conn) {
      // Beyond the cap: closed unanswered, before it costs anything more.
      sock.close(ec);
      uint64_t held = 0;
      if (refusing.Allow(Clock::now(), held)) {
        log.Warn("api connection refused",
                 {{"max_connections", static_cast<uint64_t>(conn_cap)}, {"suppressed", held}});
      }
      continue;
    }
    conn->stream.socket().set_option(tcp::no_delay(true), ec);
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, serve(std::move(conn)), asio::detached);
  }
  beast::error_code ignored;
  acceptor->close(ignored);
  // From here each loop runs until its last connection is gone.
  for (auto& g : keep_running) g.reset();
  {
    MutexLock lock(mu);
    accept_done = true;
  }
  cv.NotifyAll();
}

asio::awaitable<void> Server::Impl::serve(std::shared_ptr<Conn> c) {
  try {
    co_await serveLoop(c);
  } catch (...) {
    // A failure outside any handler costs only this connection.
  }
  beast::error_code ec;
  c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  c->stream.socket().close(ec);
  {
    MutexLock lock(mu);
    unlist(*c);
  }
  cv.NotifyAll();
}

void Server::Impl::unlist(Conn& c) {
  if (!c.listed) return;
  conns.erase(c.pos);
  c.listed = false;
}

std::shared_ptr<Conn> Server::Impl::evictIdle() {
  // Oldest first: under a flood of silent connections the first one is
  // idle, so the walk is short; it is long only while most slots are busy.
  for (const auto& c : conns) {
    if (c->Claim(ConnState::kIdle, ConnState::kEvicted)) {
      std::shared_ptr<Conn> victim = c;
      unlist(*victim);
      return victim;
    }
  }
  return nullptr;
}

asio::awaitable<void> Server::Impl::reject(beast::tcp_stream& s, int code) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(code)));
  std::string msg;
  appendStatusLine(msg, 11, code);
  msg += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  msg += std::to_string(code) + " " + reason;
  s.expires_after(toClock(opts.write_timeout));
  co_await asio::async_write(s, asio::buffer(msg), kTok);
  co_await lingerClose(s);
}

asio::awaitable<void> Server::Impl::lingerClose(beast::tcp_stream& s) {
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer t(co_await asio::this_coro::executor, kLinger);
  co_await t.async_wait(kTok);
}

bool Server::Impl::drainable(const http::request_parser<http::buffer_body>& p,
                             const Request& req) const {
  if (p.is_done()) return true;
  // A client waiting for "100 Continue" would wait for a body we never ask for.
  if (EqualFold(req.headers.Get("Expect"), "100-continue")) return false;
  if (p.content_length() && *p.content_length() > req.body_limit) return false;
  return true;
}

asio::awaitable<bool> Server::Impl::drain(beast::tcp_stream& s, beast::flat_buffer& buf,
                                          http::request_parser<http::buffer_body>& p, size_t limit,
                                          Clock::time_point deadline) {
  size_t total = 0;
  char chunk[4096];
  s.expires_at(deadline);
  while (!p.is_done()) {
    p.get().body().data = chunk;
    p.get().body().size = sizeof chunk;
    auto [ec, n] = co_await http::async_read(s, buf, p, kTok);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    total += sizeof chunk - p.get().body().size;
    if (total > limit) co_return false;  // chunked bodies announce no length
  }
  co_return true;
}

asio::awaitable<void> Server::Impl::serveLoop(std::shared_ptr<Conn> conn) {
  Conn& c = *conn;
  beast::tcp_stream& s = c.stream;
  beast::flat_buffer buf;
  const std::string remote = remoteText(s.socket());
  const auto accepted = Clock::now();
  bool first = true;
  for (;;) {
    // Until the first byte of a request arrives the connection is idle, and
    // Shutdown or a newcomer at the cap may close it under our feet.
    if (buf.size() == 0) {
      if (!first && !c.Claim(ConnState::kBusy, ConnState::kIdle)) co_return;
      // An eviction decided before this read began posts its cancel too
      // early to stop the read: it is seen here instead.
      if (closing || c.state.load() == ConnState::kEvicted) co_return;
      s.expires_after(toClock(first ? opts.read_header_timeout : opts.idle_timeout));
      auto [ec, n] = co_await s.async_read_some(buf.prepare(4096), kTok);
      if (ec) co_return;
      buf.commit(n);
    }
    if (c.state.load() != ConnState::kBusy && !c.Claim(ConnState::kIdle, ConnState::kBusy)) {
      co_return;  // given up for a newcomer while the bytes were on their way
    }
    const auto start = first ? accepted : Clock::now();
    first = false;
    const auto read_deadline = start + toClock(opts.read_timeout);

    http::request_parser<http::buffer_body> p;
    p.body_limit(boost::none);  // drain() bounds what we read
    s.expires_at(std::min(start + toClock(opts.read_header_timeout), read_deadline));
    {
      auto [ec, n] = co_await http::async_read_header(s, buf, p, kTok);
      if (ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
          co_await reject(s, 431);
        } else if (ec == http::error::bad_version) {
          co_await reject(s, 505);  // only HTTP/1.0 and HTTP/1.1 are spoken here
        } else if (isMalformed(ec)) {
          co_await reject(s, 400);
        }
        co_return;
      }
    }
    const auto headers_done = Clock::now();
    auto& msg = p.get();

    Request req;
    req.method = std::string(msg.method_string());
    if (!splitTarget(msg.target(), req) ||
        (msg.version() >= 11 && msg.find(http::field::host) == msg.end())) {
      co_await reject(s, 400);
      co_return;
    }
    for (const auto& f : msg) req.headers.Add(f.name_string(), f.value());
    req.remote = remote;

    Response res;
    try {
      handler(req, res);
    } catch (...) {
      co_return;  // AbortHandler, or a failure the recovery did not see: drop quietly
    }

    const bool streams = res.StreamBody() != nullptr;
    const bool body_ok = drainable(p, req);
    // A stream's end is the end of the connection: no length announces it.
    const bool keep = msg.keep_alive() && !closing && body_ok && !streams;
    std::string head;
    head.reserve(256);  // the usual head in one allocation
    appendStatusLine(head, msg.version(), res.Status() == 0 ? 200 : res.Status());
    for (const auto& [k, v] : res.Header().All()) {
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    head += "Date: ";
    head += httpDate();
    head += "\r\n";
    if (!streams) {
      head += "Content-Length: ";
      head += std::to_string(res.Body().size());
      head += "\r\n";
    }
    if (!keep) {
      head += "Connection: close\r\n";
    } else if (msg.version() == 10) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    if (streams && req.method != "HEAD") {
      co_await streamAnswer(conn, res.StreamBody(), std::move(head));
      co_return;
    }
    const bool with_body = req.method != "HEAD" && !res.Body().empty();
    s.expires_at(headers_done + toClock(opts.write_timeout));
    beast::error_code wec;
    if (with_body) {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(res.Body())};
      std::tie(wec, std::ignore) = co_await asio::async_write(s, bufs, kTok);
    } else {
      std::tie(wec, std::ignore) = co_await asio::async_write(s, asio::buffer(head), kTok);
    }
    if (wec) co_return;

    if (!keep) {
      if (!p.is_done()) co_await lingerClose(s);
      co_return;
    }
    if (!p.is_done() && !co_await drain(s, buf, p, req.body_limit, read_deadline)) {
      co_await lingerClose(s);
      co_return;
    }
  }
}

namespace {

// Reads (and drops) whatever the client of a stream sends, so that its
// leaving is seen at once rather than at the next write, which may be a
// keep-alive many seconds away.
asio::awaitable<void> watchClient(std::shared_ptr<StreamConn> sc) {
  char sink[512];
  for (;;) {
    auto [ec, n] = co_await sc->stream.socket().async_read_some(asio::buffer(sink), kTok);
    if (ec) break;
  }
  sc->End();
}

}  // namespace

asio::awaitable<void> Server::Impl::streamAnswer(std::shared_ptr<Conn> c,
                                                 std::shared_ptr<BodyStream> body,
                                                 std::string head) {
  // The socket moves to the streams' loop; the connection stays counted
  // (and Shutdown waits for it) until the stream ends.
  beast::error_code ec;
  tcp::socket& sock = c->stream.socket();
  const auto protocol = sock.local_endpoint(ec).protocol();
  if (ec) co_return;
  const auto fd = sock.release(ec);
  if (ec) co_return;
  auto sc = std::make_shared<StreamConn>(*stream_loop, tcp::socket(*stream_loop, protocol, fd));
  c->streaming = sc;
  co_await asio::co_spawn(*stream_loop, runStream(sc, std::move(body), std::move(head)),
                          asio::as_tuple(asio::use_awaitable));
  c->streaming.reset();
}

asio::awaitable<void> Server::Impl::runStream(std::shared_ptr<StreamConn> sc,
                                              std::shared_ptr<BodyStream> body, std::string head) {
  beast::tcp_stream& s = sc->stream;
  auto ex = s.get_executor();
  // Runs however the coroutine ends, also when its loop is destroyed with
  // it suspended: the producer must stop calling into a loop that goes.
  struct Detach {
    BodyStream& b;
    StreamConn& sc;
    ~Detach() {
      b.Detach();
      sc.body = nullptr;
      sc.grace.cancel();
      beast::error_code ignored;
      sc.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      sc.stream.socket().close(ignored);
    }
  } detach{*body, *sc};
  sc->body = body.get();
  body->Attach([ex, w = std::weak_ptr<StreamConn>(sc)] {
    asio::post(ex, [w] {
      if (auto p = w.lock()) p->Wake();
    });
  });
  asio::co_spawn(ex, watchClient(sc), asio::detached);

  s.expires_after(toClock(opts.write_timeout));
  auto [hec, hn] = co_await asio::async_write(s, asio::buffer(head), kTok);
  if (hec) co_return;
  std::string out;
  for (;;) {
    if (closing || sc->ended) co_return;
    sc->woken = false;
    out.clear();
    const bool more = body->Take(out, kStreamChunk);
    if (!out.empty()) {
      // Each write has the whole write timeout; between writes the stream
      // may wait for changes as long as it likes.
      s.expires_after(toClock(opts.write_timeout));
      sc->writing = true;
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), kTok);
      sc->writing = false;
      if (ec) co_return;
      s.expires_never();
    }
    if (!more) co_return;
    if (out.empty() && !sc->woken && !sc->ended && !closing) {
      sc->timer.expires_at(Clock::time_point::max());
      co_await sc->timer.async_wait(kTok);
    }
  }
}

Status Server::Impl::shutdown(Clock::time_point deadline) {
  {
    MutexLock lock(mu);
    shutdown_called = true;
    if (!started) return Ok();
  }
  closing = true;
  asio::post(*loops[0], [this] {
    beast::error_code ec;
    acceptor->cancel(ec);
  });
  {
    MutexLock lock(mu);
    for (const auto& c : conns) {
      asio::post(c->stream.get_executor(), [w = std::weak_ptr<Conn>(c)] {
        auto c = w.lock();
        if (!c) return;
        if (c->state.load() == ConnState::kIdle) {
          c->stream.cancel();
        } else if (c->streaming) {
          // A stream never finishes by itself, and a write to a client
          // that does not read must not hold the shutdown up.
          asio::post(c->streaming->stream.get_executor(), [sc = c->streaming] {
            sc->End();
            beast::error_code ec;
            sc->stream.socket().cancel(ec);
          });
        }
      });
    }
  }
  MutexLock lock(mu);
  if (!cv.WaitUntil(mu, deadline,
                    [&]() VIZO_REQUIRES(mu) { return accept_done && conns.empty(); })) {
    return Fail("context deadline exceeded");
  }
  return Ok();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::unique_ptr<Server> Server::New(rib::Store& store, Logger log, Options opts) {
  return std::unique_ptr<Server>(
      new Server(std::make_unique<Impl>(store, std::move(log), std::move(opts))));
}

Status Server::Start(std::string_view addr) {
  return impl_->start(addr);
}

Status Server::Shutdown(Clock::time_point deadline) {
  return impl_->shutdown(deadline);
}

uint16_t Server::WaitListening(std::chrono::milliseconds timeout) const {
  MutexLock lock(impl_->mu);
  impl_->cv.WaitFor(impl_->mu, timeout, [&]() VIZO_REQUIRES(impl_->mu) {
    return impl_->port != 0 || impl_->start_failed;
  });
  return impl_->port;
}

}  // namespace vizo::api
