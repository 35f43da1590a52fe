// replay: sends a recorded BMP byte stream to a collector, as a router would.
//
//   replay FILE HOST:PORT [--source ADDR] [--rate MSGS_PER_S | --byte-rate BYTES_PER_S]
//          [--loop N] [--close | --half-close] [--hold-seconds S] [--max-seconds T]
//          [--then FILE2 ... [--every S]]
//
// FILE is a raw BMP stream (RFC 7854 messages back to back). It is cut at
// message boundaries (common header: version 3, 4-byte length) and sent
//   - at full speed (default), in large writes, or
//   - paced at --rate messages/s or --byte-rate bytes/s, in 10 ms slices.
// --source binds the local address before connecting, so a collector that
// admits routers by source address sees the wanted one (any 127.x works on
// Linux loopback). --loop N sends the stream N times on one connection,
// leaving out the Initiation of passes 2..N and the Termination of passes
// 1..N-1, so the collector sees one session that re-announces the routes.
// After sending, the connection is held open until the collector closes it,
// a signal (SIGINT, SIGTERM) arrives or --hold-seconds pass (0 = no limit);
// --close closes it at once instead; --half-close ends the sending direction
// first (a collector that closes at end of input then tells when it has read
// everything). --max-seconds (default 3600) bounds the
// sending. While the connection is held, --then files (repeatable) are sent
// one after the other, one every --every seconds (default 60), round and
// round: small streams of route changes that make the router look alive.
// A JSON report goes to standard output.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile sig_atomic_t g_signalled = 0;
void onSignal(int) {
  g_signalled = 1;
}

struct Options {
  std::string file, target, source;
  double rate = 0, byte_rate = 0;
  long loop = 1;
  bool close = false;
  bool half_close = false;
  double hold_seconds = 0;
  double max_seconds = 3600;
  std::vector<std::string> then;
  double every = 60;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "replay: %s\nusage: replay FILE HOST:PORT [--source ADDR] [--rate MSGS_PER_S | "
               "--byte-rate BYTES_PER_S] [--loop N] [--hold-seconds S] "
               "[--close | --half-close] [--max-seconds T] [--then FILE2 ... [--every S]]\n",
               why);
  std::exit(2);
}

double number(const char* opt, const char* v) {
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(v, &end);
  if (errno || end == v || *end || d < 0) usage((std::string("bad value for ") + opt).c_str());
  return d;
}

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto val = [&](const char* opt) {
      if (i + 1 >= argc) usage((std::string(opt) + " needs a value").c_str());
      return argv[++i];
    };
    if (a == "--source") {
      o.source = val("--source");
    } else if (a == "--rate") {
      o.rate = number("--rate", val("--rate"));
    } else if (a == "--byte-rate") {
      o.byte_rate = number("--byte-rate", val("--byte-rate"));
    } else if (a == "--loop") {
      o.loop = static_cast<long>(number("--loop", val("--loop")));
    } else if (a == "--close") {
      o.close = true;
    } else if (a == "--half-close") {
      o.half_close = true;
    } else if (a == "--hold-seconds") {
      o.hold_seconds = number("--hold-seconds", val("--hold-seconds"));
    } else if (a == "--then") {
      o.then.emplace_back(val("--then"));
    } else if (a == "--every") {
      o.every = number("--every", val("--every"));
    } else if (a == "--max-seconds") {
      o.max_seconds = number("--max-seconds", val("--max-seconds"));
    } else if (a == "-h" || a == "--help") {
      usage("help");
    } else if (a.size() > 1 && a[0] == '-') {
      usage(("unknown option " + std::string(a)).c_str());
    } else {
      pos.emplace_back(a);
    }
  }
  if (pos.size() != 2) usage("need FILE and HOST:PORT");
  if (o.rate > 0 && o.byte_rate > 0) usage("--rate and --byte-rate exclude each other");
  if (o.loop < 1) usage("--loop must be at least 1");
  if (o.close && o.half_close) usage("--close and --half-close exclude each other");
  if (!o.then.empty() && (o.close || o.half_close)) usage("--then needs the connection held");
  if (o.every < 1) usage("--every must be at least 1");
  o.file = pos[0];
  o.target = pos[1];
  return o;
}

struct Msg {
  size_t off, len;
  uint8_t type;
};

// Message boundaries; a torn tail is left out with a warning.
std::vector<Msg> split(const std::vector<uint8_t>& d) {
  std::vector<Msg> out;
  size_t off = 0;
  while (d.size() - off >= 6) {
    const uint8_t ver = d[off];
    const uint32_t len = uint32_t{d[off + 1]} << 24 | uint32_t{d[off + 2]} << 16 |
                         uint32_t{d[off + 3]} << 8 | d[off + 4];
    if (ver != 3 || len < 6) {
      std::fprintf(stderr, "replay: bad BMP common header at byte %zu (version %u, length %u)\n",
                   off, ver, len);
      std::exit(1);
    }
    if (d.size() - off < len) break;
    out.push_back({off, len, d[off + 5]});
    off += len;
  }
  if (off != d.size()) std::fprintf(stderr, "replay: %zu trailing bytes ignored\n", d.size() - off);
  return out;
}

int connectTo(const Options& o) {
  const auto colon = o.target.rfind(':');
  if (colon == std::string::npos) usage("target must be HOST:PORT");
  std::string host = o.target.substr(0, colon), port = o.target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    std::fprintf(stderr, "replay: resolve %s: %s\n", o.target.c_str(), gai_strerror(rc));
    std::exit(1);
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("replay: socket");
    std::exit(1);
  }
  int sndbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (!o.source.empty()) {
    addrinfo* src = nullptr;
    addrinfo sh{};
    sh.ai_family = res->ai_family;
    sh.ai_socktype = SOCK_STREAM;
    sh.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    if (getaddrinfo(o.source.c_str(), "0", &sh, &src) != 0 ||
        bind(fd, src->ai_addr, src->ai_addrlen) != 0) {
      std::fprintf(stderr, "replay: bind %s: %s\n", o.source.c_str(), std::strerror(errno));
      std::exit(1);
    }
    freeaddrinfo(src);
  }
  if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    std::fprintf(stderr, "replay: connect %s: %s\n", o.target.c_str(), std::strerror(errno));
    std::exit(1);
  }
  freeaddrinfo(res);
  return fd;
}

bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR && !g_signalled) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: open %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::vector<uint8_t> data = readFile(o.file);
  const std::vector<Msg> msgs = split(data);
  // Each sent whole; cut at message boundaries like the main stream.
  std::vector<std::vector<uint8_t>> then;
  for (const std::string& f : o.then) {
    std::vector<uint8_t> d = readFile(f);
    const std::vector<Msg> m = split(d);
    d.resize(m.empty() ? 0 : m.back().off + m.back().len);
    then.push_back(std::move(d));
  }

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const int fd = connectTo(o);
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t sent_b = 0, sent_m = 0;
  bool stopped = false, failed = false;
  const bool paced = o.rate > 0 || o.byte_rate > 0;

  for (long pass = 0; pass < o.loop && !stopped && !failed; ++pass) {
    const bool first = pass == 0, last = pass == o.loop - 1;
    std::vector<const Msg*> sel;
    for (const Msg& m : msgs) {
      if ((m.type == 4 && !first) || (m.type == 5 && !last)) continue;
      sel.push_back(&m);
    }
    size_t j = 0;
    while (j < sel.size()) {
      // One write: a run of adjacent messages up to 1 MiB at full speed, one
      // 10 ms slice when paced.
      size_t k = j, bytes = 0;
      const size_t slice_msgs =
          o.rate > 0 ? std::max<size_t>(1, static_cast<size_t>(o.rate / 100)) : SIZE_MAX;
      const size_t slice_bytes = o.byte_rate > 0
                                     ? std::max<size_t>(1, static_cast<size_t>(o.byte_rate / 100))
                                     : (1u << 20);
      while (k < sel.size() && k - j < slice_msgs &&
             (bytes == 0 || bytes + sel[k]->len <= slice_bytes) &&
             (k == j || sel[k]->off == sel[k - 1]->off + sel[k - 1]->len || paced)) {
        bytes += sel[k]->len;
        ++k;
      }
      if (paced) {
        std::vector<uint8_t> buf;
        buf.reserve(bytes);
        for (size_t x = j; x < k; ++x) {
          buf.insert(buf.end(), data.begin() + sel[x]->off,
                     data.begin() + sel[x]->off + sel[x]->len);
        }
        if (!sendAll(fd, buf.data(), buf.size())) failed = true;
      } else if (!sendAll(fd, data.data() + sel[j]->off, bytes)) {
        failed = true;
      }
      if (failed) break;
      sent_m += k - j;
      sent_b += bytes;
      j = k;
      const double el = since(t0);
      if (el > o.max_seconds || g_signalled) {
        stopped = true;
        break;
      }
      if (paced) {
        const double due = o.rate > 0 ? sent_m / o.rate : sent_b / o.byte_rate;
        if (due > el) usleep(static_cast<useconds_t>((due - el) * 1e6));
      }
    }
  }
  const double t_sent = since(t0);

  double closed_at = -1;
  if (o.half_close && !failed) shutdown(fd, SHUT_WR);
  if (!o.close && !failed) {
    // Hold: wait for the collector to close (or a signal, or the limit);
    // whatever it sends is read and dropped.
    char sink[4096];
    size_t next_then = 0;
    double then_at = t_sent + o.every;
    while (!g_signalled && (o.hold_seconds <= 0 || since(t0) - t_sent < o.hold_seconds)) {
      if (!then.empty() && since(t0) >= then_at) {
        const auto& d = then[next_then];
        if (!sendAll(fd, d.data(), d.size())) break;
        sent_b += d.size();
        next_then = (next_then + 1) % then.size();
        then_at += o.every;
      }
      pollfd p{fd, POLLIN, 0};
      int rc = poll(&p, 1, 200);
      if (rc < 0 && errno != EINTR) break;
      if (rc > 0) {
        ssize_t r = recv(fd, sink, sizeof sink, 0);
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
          closed_at = since(t0);
          break;
        }
      }
    }
  }
  close(fd);
  std::printf(
      "{\"file\":\"%s\",\"target\":\"%s\",\"source\":\"%s\",\"loops\":%ld,\"bytes\":%llu,"
      "\"messages\":%llu,\"seconds_to_send\":%.3f,\"bytes_per_s\":%.0f,\"messages_per_s\":%.0f,"
      "\"stopped\":%s,\"send_failed\":%s,\"seconds_to_peer_close\":%s}\n",
      o.file.c_str(), o.target.c_str(), o.source.c_str(), o.loop,
      static_cast<unsigned long long>(sent_b), static_cast<unsigned long long>(sent_m), t_sent,
      t_sent > 0 ? sent_b / t_sent : 0.0, t_sent > 0 ? sent_m / t_sent : 0.0,
      stopped ? "true" : "false", failed ? "true" : "false",
      closed_at >= 0 ? std::to_string(closed_at).c_str() : "null");
  return failed ? 1 : 0;
}
