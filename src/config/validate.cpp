// Validate and SourceIndex: the checks that decide whether the daemon starts.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "base/host_port.h"
#include "base/text.h"
#include "config/config.h"
#include "config/read.h"

namespace vizo::config {
namespace {

// Gives per-vantage errors one common prefix holding the quoted id. Warnings reuses it and keeps
// only the Text(), so its findings name a vantage the same way Validate does.
Error VantageError(const std::string& id, std::string_view what) {
  return Error::New("vantage " + Quote(id) + ": " + std::string(what));
}

std::string FormatSources(const std::vector<IPAddr>& sources) {
  std::vector<std::string> texts;
  for (const IPAddr& a : sources) texts.push_back(a.String());
  return FormatList(texts);
}

// `claimed` belongs to Validate and is handed to one bmp vantage after another, so a clash is
// found across vantages as well as inside a single list.
Status ValidateBMP(const Vantage& v, std::unordered_map<IPAddr, std::string>& claimed) {
  if (v.Sources.empty()) return Fail(VantageError(v.ID, "bmp needs at least one entry in sources"));
  for (const IPAddr& a : v.Sources) {
    auto [it, fresh] = claimed.emplace(a, v.ID);
    if (!fresh) {
      return Fail(
          VantageError(v.ID, "duplicate source " + a.String() + " (also " + it->second + ")"));
    }
  }
  return Ok();
}

// POSIX's portable names: letters, digits and '_', not starting with a
// digit. Anything else is most likely the secret itself pasted into the key.
bool IsEnvName(std::string_view s) {
  // The emptiness test has to come first, because s[0] is read right after it.
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status ValidateURL(const Vantage& v) {
  URLParts p = SplitURL(v.URL);
  // Checked before anything prints the URL: the password would go with it.
  if (p.has_userinfo) return Fail(VantageError(v.ID, "put credentials in auth_env, not in url"));
  // A host starting with ':' is a port without a name before it. The empty() test must stay ahead
  // of host[0].
  if ((p.scheme != "http" && p.scheme != "https") || p.host.empty() || p.host[0] == ':') {
    return Fail(
        VantageError(v.ID, "url " + Quote(v.URL) + " needs http:// or https:// and a host"));
  }
  return Ok();
}

// The checks run from the URL to the variable's name, then its value, then the interval, and the
// first failure is returned. The name is checked before getenv sees it.
Status ValidateRPCAPI(const Vantage& v, Credentials creds) {
  if (v.URL.empty()) return Fail(VantageError(v.ID, "rpcapi needs url"));
  if (auto st = ValidateURL(v); !st) return st;
  if (v.AuthEnv.empty()) return Fail(VantageError(v.ID, "rpcapi needs auth_env"));
  if (!IsEnvName(v.AuthEnv)) {
    // The text leaves out the value itself, since what stands in auth_env may be the secret rather
    // than a name.
    return Fail(VantageError(v.ID, "auth_env must name an environment variable"));
  }
  // Only emptiness is checked: the value is a credential and must never
  // reach a message.
  const char* cred = std::getenv(v.AuthEnv.c_str());
  // kOffline skips only this test. A variable that is unset and one set to an empty string count
  // the same.
  if (creds == Credentials::kRequired && (cred == nullptr || *cred == '\0')) {
    return Fail(VantageError(v.ID, "environment variable " + v.AuthEnv + " is empty"));
  }
  // The comparison is strict: 5s passes and 4s is refused. An absent interval does not fail here
  // after Load, which has filled in kDefaultInterval.
  if (v.Interval < kMinInterval) {
    return Fail(
        VantageError(v.ID, "interval " + FormatDuration(v.Interval) + " too short (min 5s)"));
  }
  return Ok();
}

Status ValidateBMPSection(const BMPConfig& bmp) {
  // Zero is accepted, as it means that a router's paths are removed at once; only a negative time
  // has no meaning.
  if (bmp.HoldAfterDisconnect.ns < 0) {
    return Fail("bmp.hold_after_disconnect " + FormatDuration(bmp.HoldAfterDisconnect) +
                " invalid (must be >= 0)");
  }
  return Ok();
}

Status ValidateAPI(const APIConfig& api) {
  // Must come before the range tests: NaN compares false with everything, so it would pass both `<
  // 0` here and `> 0` further down, and +infinity would pass as a very high rate.
  if (!std::isfinite(api.RateLimit)) {
    return Fail("api.rate_limit " + FormatFloat(api.RateLimit) +
                " invalid (must be a finite number)");
  }
  if (api.RateLimit < 0) {
    return Fail("api.rate_limit " + FormatFloat(api.RateLimit) + " invalid (must be >= 0)");
  }
  // A burst of 0 gets through here on purpose; the combined test below refuses it only while the
  // limiter is on, so rate_limit 0 with rate_burst 0 is valid.
  if (api.RateBurst < 0) {
    return Fail("api.rate_burst " + std::to_string(api.RateBurst) + " invalid (must be >= 0)");
  }
  // A bucket that holds no token refuses every request: surely not meant.
  if (api.RateBurst == 0 && api.RateLimit > 0) {
    return Fail("api.rate_burst 0 invalid (must be >= 1 while api.rate_limit is above 0)");
  }
  // Zero does not switch off this cap or the two stream settings below, unlike rate_limit; each
  // needs at least 1.
  if (api.MaxConnections < 1) {
    return Fail("api.max_connections " + std::to_string(api.MaxConnections) +
                " invalid (must be >= 1)");
  }
  if (api.StreamBuffer < 1) {
    return Fail("api.stream_buffer " + std::to_string(api.StreamBuffer) +
                " invalid (must be >= 1)");
  }
  if (api.MaxStreams < 1) {
    return Fail("api.max_streams " + std::to_string(api.MaxStreams) + " invalid (must be >= 1)");
  }
  return Ok();
}

Status ValidateHistory(const HistoryConfig& h) {
  // Zero is valid and turns the journal off, but ValidateCluster refuses it when a cluster section
  // is present.
  if (h.MaxEvents < 0) {
    return Fail("history.max_events " + std::to_string(h.MaxEvents) + " invalid (must be >= 0)");
  }
  // Checked even when max_events is 0, so a max_age of 0 is an error with the journal off too.
  if (h.MaxAge.ns <= 0) {
    return Fail("history.max_age " + FormatDuration(h.MaxAge) + " invalid (must be > 0)");
  }
  return Ok();
}

// "host:port", "[v6]:port" or ":port", the port a decimal number or a TCP
// service name (the listeners' own rule, base/host_port.h). Port 0
// stays allowed: it asks the kernel for a free port, which tests rely on.
Status ValidateListen(std::string_view key, const std::string& addr) {
  // Builds each refusal in one shape, with the key, the quoted address and the reason; `key` is
  // "api" or "bmp", giving "listen.api" or "listen.bmp".
  auto bad = [&](std::string_view why) {
    return Fail("listen." + std::string(key) + " " + Quote(addr) + " invalid (" + std::string(why) +
                ")");
  };
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080". For "::1:8080" the host becomes "::1", which the bracket rule
  // below refuses.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return bad("want host:port");
  std::string_view host = std::string_view(addr).substr(0, colon);
  std::string_view port = std::string_view(addr).substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // The size test also keeps `host.size() - 2` below from wrapping around.
    if (host.size() < 2 || host.back() != ']') return bad("want host:port");
    auto a = IPAddr::Parse(host.substr(1, host.size() - 2));
    if (!a || a->Is4()) return bad("want an IPv6 address inside brackets");
  } else if (host.find(':') != std::string_view::npos) {
    return bad("an IPv6 address needs brackets, as [::1]:8080");
  } else {
    // An empty host passes this loop untouched, which is what makes ":8080" valid.
    for (char c : host) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
      if (!ok) return bad("want host:port");
    }
  }
  if (!port.empty() && port.find_first_not_of("0123456789") != std::string_view::npos) {
    // A service name ("http", "bgp"), as the listeners take it.
    if (ParseHostPort(addr)) return Ok();
    return bad("port must be a number in 1..65535");
  }
  // With only digits left and at most five of them, the number is 99999 at most. It fits an int,
  // so the result of from_chars needs no check; the range test then refuses 65536 to 99999.
  if (port.empty() || port.size() > 5) return bad("port must be a number in 1..65535");
  int n = 0;
  std::from_chars(port.data(), port.data() + port.size(), n);
  if (n > 65535) return bad("port must be a number in 1..65535");
  return Ok();
}

// host:port with a non-empty host (a name, IPv4 or [IPv6]) and a port in
// 1..65535; RTR has no well-known port everybody uses, so one is required.
bool ValidCacheAddress(std::string_view a) {
  size_t colon = a.rfind(':');
  // Refusing a colon at position 0 guarantees a non-empty host, which host.front() below relies
  // on.
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = a.substr(0, colon), port = a.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    if (!IPAddr::Parse(host.substr(1, host.size() - 2))) return false;
  } else if (host.find(':') != std::string_view::npos) {
    // More than one colon without brackets is ambiguous: "::1:323" could be an address alone or an
    // address with a port.
    return false;
  }
  unsigned p = 0;
  // Three things can go wrong and each has its test: "323x" stops before the end (ptr), a number
  // too large for unsigned sets ec, and 0 or 70000 parses but is out of range. Service names fail
  // here, unlike in ValidateListen.
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  return !port.empty() && ec == std::errc() && ptr == port.data() + port.size() && p >= 1 &&
         p <= 65535;
}

Status ValidateRPKI(const RPKIConfig& r) {
  if (r.Caches.empty()) return Fail("rpki.caches needs at least one cache");
  // Addresses are compared as written, so two spellings of one host count as two caches. Equal
  // preferences are not duplicates; they form a group.
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < r.Caches.size(); i++) {
    const RPKICache& c = r.Caches[i];
    // The index counts from 0 in file order, so the second cache is reported as rpki.caches[1].
    std::string at = "rpki.caches[" + std::to_string(i) + "]";
    if (c.Address.empty()) return Fail(at + " needs address");
    if (!ValidCacheAddress(c.Address)) {
      return Fail(at + " address " + Quote(c.Address) + " invalid (want host:port)");
    }
    if (!seen.insert(c.Address).second) return Fail(at + " duplicate address " + c.Address);
    // RTRlib keeps the preference in an 8-bit field.
    if (c.Preference < 0 || c.Preference > 255) {
      return Fail(at + " preference " + std::to_string(c.Preference) + " invalid (must be 0..255)");
    }
  }
  if (r.Timeout.ns < Duration::Seconds(1).ns) {
    return Fail("rpki.timeout " + FormatDuration(r.Timeout) + " too short (min 1s)");
  }
  if (r.MaxVRPs < 1) {
    return Fail("rpki.max_vrps " + std::to_string(r.MaxVRPs) + " invalid (must be >= 1)");
  }
  return Ok();
}

// JetStream refuses '.', '*', '>', white space and path separators in a
// stream name; letters, digits, '-' and '_' are what every tool accepts.
bool ValidStreamName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  // The ranges are plain ASCII, so any byte of a multi-byte UTF-8 character fails, whatever the
  // locale.
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A member name appears in subjects (escaped), message ids and log lines:
// host-name characters keep all three readable.
bool ValidMemberName(std::string_view s) {
  // Load fills an absent name with the host name, so a host name that is too long or has other
  // characters is refused here as well.
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Status ValidateServer(size_t i, const std::string& url) {
  std::string at = "cluster.servers[" + std::to_string(i) + "]";
  // Until the userinfo test has passed, errors identify the entry by its index only.
  URLParts p = SplitURL(url);
  // Checked before anything prints the URL: a password would go with it.
  if (p.has_userinfo) return Fail(at + ": put credentials in credentials_env, not in the URL");
  bool scheme_ok = p.scheme == "nats" || p.scheme == "tls";
  if (!scheme_ok || p.host.empty() || p.host[0] == ':' ||
      url.find_first_of(" \t\r\n,") != std::string::npos) {
    return Fail(at + " " + Quote(url) + " invalid (want nats://host:port or tls://host:port)");
  }
  return Ok();
}

// Takes the history section too, because the export depends on the journal being kept.
Status ValidateCluster(const ClusterConfig& k, const HistoryConfig& h, Credentials creds) {
  if (k.Servers.empty()) return Fail("cluster.servers needs at least one NATS URL");
  for (size_t i = 0; i < k.Servers.size(); i++) {
    if (auto st = ValidateServer(i, k.Servers[i]); !st) return st;
  }
  if (!ValidMemberName(k.Name)) {
    return Fail("cluster.name " + Quote(k.Name) +
                " invalid (1 to 64 letters, digits, '-', '_' or '.')");
  }
  // Optional, unlike auth_env on an rpcapi vantage: an empty name skips both the name check and
  // the look at the environment.
  if (!k.CredentialsEnv.empty()) {
    if (!IsEnvName(k.CredentialsEnv)) {
      return Fail("cluster.credentials_env must name an environment variable");
    }
    const char* cred = std::getenv(k.CredentialsEnv.c_str());
    if (creds == Credentials::kRequired && (cred == nullptr || *cred == '\0')) {
      return Fail("cluster: environment variable " + k.CredentialsEnv + " is empty");
    }
  }
  if (!k.TLS.empty()) {
    // Only shows that the file can be read and is within the size cap; its content is dropped, not
    // parsed as a certificate. This runs under kOffline too.
    if (auto ca = detail::ReadCapped(k.TLS, kMaxConfigBytes); !ca) {
      return Fail(Error::Wrap("cluster.tls " + k.TLS, ca.error()));
    }
  }
  if (!ValidStreamName(k.Stream)) {
    return Fail("cluster.stream " + Quote(k.Stream) +
                " invalid (1 to 64 letters, digits, '-' or '_')");
  }
  if (k.MaxAge.ns <= 0) {
    return Fail("cluster.max_age " + FormatDuration(k.MaxAge) + " invalid (must be > 0)");
  }
  // JetStream keeps at most five copies of a stream.
  if (k.Replicas < 1 || k.Replicas > 5) {
    return Fail("cluster.replicas " + std::to_string(k.Replicas) + " invalid (must be 1..5)");
  }
  // Beyond the API's own request deadline a slow member would cost every
  // answer its whole time.
  if (k.QueryTimeout.ns <= 0 || k.QueryTimeout > Duration::Seconds(30)) {
    return Fail("cluster.query_timeout " + FormatDuration(k.QueryTimeout) +
                " invalid (must be > 0 and at most 30s)");
  }
  // Testing for 0 is enough, since Validate runs ValidateHistory first and that refuses negative
  // values.
  if (h.MaxEvents == 0) {
    return Fail("cluster needs history.max_events above 0 (the export reads the journal)");
  }
  return Ok();
}

}  // namespace

Status Config::Validate(const std::string& fabric_map_path, Credentials creds) const {
  // The fabric map is read even when there is no vantage to check against it,
  // so a broken path is found at the first start, not at the first vantage.
  auto hosts = detail::fabricHosts(fabric_map_path);
  // Passed on without another prefix, as fabricHosts already says whether reading or parsing
  // failed.
  if (!hosts) return Fail(hosts.error());
  std::unordered_set<std::string> seen;
  std::unordered_map<IPAddr, std::string> claimed;  // bmp sources only
  for (const Vantage& v : Vantages) {
    if (v.ID.empty()) return Fail("vantage without id");
    // The id must equal a node's "host" value byte for byte, case included; the node's own name in
    // the map does not count.
    if (!hosts->contains(v.ID)) {
      return Fail(VantageError(v.ID, "id not in fabric map " + fabric_map_path));
    }
    if (!seen.insert(v.ID).second) return Fail(VantageError(v.ID, "duplicate id"));
    Status st;
    // Sources of an rpcapi vantage are not entered in `claimed`, so they may repeat an address of
    // a bmp vantage; Warnings reports them instead.
    if (v.Kind == kKindBMP) {
      st = ValidateBMP(v, claimed);
    } else if (v.Kind == kKindRPCAPI) {
      st = ValidateRPCAPI(v, creds);
    } else {
      st = Fail(VantageError(v.ID, "unknown kind " + Quote(v.Kind) + " (bmp|rpcapi)"));
    }
    if (!st) return st;
  }
  // Log.Format needs no check, because any value other than "text" means JSON.
  if (Log.Level != "info" && Log.Level != "warn" && Log.Level != "debug" && Log.Level != "error") {
    return Fail("log.level " + Quote(Log.Level) + " invalid");
  }
  if (auto st = ValidateBMPSection(BMP); !st) return st;
  if (auto st = ValidateHistory(History); !st) return st;
  if (auto st = ValidateAPI(API); !st) return st;
  if (auto st = ValidateListen("api", Listen.API); !st) return st;
  if (auto st = ValidateListen("bmp", Listen.BMP); !st) return st;
  if (RPKI) {
    if (auto st = ValidateRPKI(*RPKI); !st) return st;
  }
  // Must stay after ValidateHistory, whose result ValidateCluster builds on.
  if (Cluster) return ValidateCluster(*Cluster, History, creds);
  return Ok();
}

std::vector<std::string> Config::Warnings() const {
  std::vector<std::string> out = UnknownKeys;
  if (Cluster && !Cluster->CredentialsEnv.empty() && Cluster->TLS.empty()) {
    for (const std::string& s : Cluster->Servers) {
      if (SplitURL(s).scheme == "nats") {
        out.push_back("cluster: credentials_env is sent to " + s +
                      " unencrypted; use tls:// or set cluster.tls");
        break;
      }
    }
  }
  if (Vantages.empty()) out.push_back("no vantages configured: nothing will be collected");
  for (const Vantage& v : Vantages) {
    if (v.Kind != kKindRPCAPI) continue;
    // WithoutUserInfo keeps a password out of the text even if Validate was not run or its result
    // was ignored.
    if (SplitURL(v.URL).scheme == "http") {
      out.push_back(VantageError(v.ID, "url " + Quote(WithoutUserInfo(v.URL)) +
                                           " sends the switch's credentials unencrypted; "
                                           "use https://")
                        .Text());
    }
    // SourceIndex maps these addresses to this vantage whatever its kind, which is why they have
    // an effect on a polled switch.
    if (!v.Sources.empty()) {
      out.push_back(VantageError(v.ID, "sources on an rpcapi vantage admit BMP streams from " +
                                           FormatSources(v.Sources) + " into this vantage's tables")
                        .Text());
    }
  }
  return out;
}

std::unordered_map<IPAddr, std::string> Config::SourceIndex() const {
  std::unordered_map<IPAddr, std::string> index;
  for (const Vantage& v : Vantages) {
    // Assignment overwrites, so the later vantage wins. After a successful Validate, an address
    // shared by two vantages involves at least one rpcapi vantage, as two bmp ones would have been
    // refused.
    for (const IPAddr& a : v.Sources) index[a] = v.ID;
  }
  return index;
}

}  // namespace vizo::config
