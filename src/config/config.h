// The daemon's configuration: one YAML file, read once at start, checked
// against the fabric map (a JSON list of the network's nodes).
//
//   auto cfg = config::Load(path);                 // decode + defaults
//   if (cfg) st = cfg->Validate(cfg->FabricMap);   // first problem, or Ok
//
// Load decodes non-strictly: keys we do not know are skipped wherever they
// appear, so the file may carry other tools' sections; each one is kept as a
// warning with its line, because a misspelt key (`vantage:`, `intervall:`)
// would otherwise run silently with defaults. A value of the wrong
// type is an error naming its line ("parse config: yaml: line 7: ..."), and so
// is a bare number where a duration is expected. Validate stops at the first
// problem and returns it with the exact texts operators and scripts match on.
//
// Both files are read whole with a size cap and the YAML nesting depth is
// bounded before the text reaches the parser, so hostile or broken input gives
// an error, never a crash or a hang. The values of the `auth_env` variables
// are looked at only for emptiness and never appear in any error text.
//
// A Config is built once and only read afterwards; it is safe to share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "base/time.h"

namespace vizo::config {

// "bmp" (the router streams BMP to us) or "rpcapi" (we poll the switch).
// Compared exactly and case-sensitively; anything else fails validation.
using Kind = std::string;
inline constexpr std::string_view kKindBMP = "bmp";
inline constexpr std::string_view kKindRPCAPI = "rpcapi";

inline constexpr std::string_view kDefaultFabricMap = "/usr/share/orvalis/corvio-fabric-map.json";
// An rpcapi vantage without an interval is polled this often.
inline constexpr Duration kDefaultInterval = Duration::Seconds(60);
inline constexpr Duration kMinInterval = Duration::Seconds(5);

struct ListenConfig {
  std::string API = ":8080";  // `api`: host:port of the HTTP query server
  std::string BMP = ":5000";  // `bmp`: host:port of the BMP receiver
};

struct LogConfig {
  std::string Level = "info";   // `level`: debug, info, warn or error
  std::string Format = "json";  // `format`: "text", anything else is JSON
};

// The query API's per-client-address token bucket. Operators behind one
// reverse proxy share a single client address, so they may need to raise it
// or switch it off (RateLimit 0).
// MaxConnections caps the HTTP connections open at once, so that a flood of
// idle clients cannot take the descriptors BMP routers need.
struct APIConfig {
  double RateLimit = 50;          // `rate_limit`: tokens per second; 0 disables
  int64_t RateBurst = 100;        // `rate_burst`: bucket size
  int64_t MaxConnections = 4096;  // `max_connections`: open HTTP connections
  // The change stream: events queued per client before it is dropped, and
  // streams open at once (each holds a connection).
  int64_t StreamBuffer = 10'000;  // `stream_buffer`
  int64_t MaxStreams = 64;        // `max_streams`
  // `trusted_proxies`: a request from one of these is keyed and logged by
  // the last address of X-Forwarded-For that is not itself trusted.
  std::vector<IPPrefix> TrustedProxies;
};

// What Validate demands of the environment.
enum class Credentials {
  kRequired,  // every auth_env variable must be set and non-empty
  kOffline,   // only the names are checked (CI without the secrets)
};

// The BMP receiver's own settings.
struct BMPConfig {
  // `hold_after_disconnect`: how long a router's paths outlast its BMP
  // connection (stale), so that a router reconnecting within it replaces
  // them with its new dump; 0 (the default) removes them at once.
  Duration HoldAfterDisconnect;
};

// The in-memory journal of route changes. MaxEvents 0 turns it
// off, and the daemon then keeps no history at all.
struct HistoryConfig {
  int64_t MaxEvents = 10'000'000;              // `max_events`: events held at most
  Duration MaxAge = Duration::Seconds(86400);  // `max_age`: events older are dropped
};

// One RTR cache (RFC 8210). Caches of equal preference form one group;
// the lowest preference is tried first and the others take over while it
// is down.
struct RPKICache {
  std::string Address;     // `address`: host:port, plain TCP
  int64_t Preference = 0;  // `preference`: lower is tried first
};

inline constexpr Duration kDefaultRPKITimeout = Duration::Seconds(30);
// Well above today's global count (about 600,000), low enough that a cache
// announcing garbage cannot take the machine's memory.
inline constexpr int64_t kDefaultRPKIMaxVRPs = 10'000'000;

struct RPKIConfig {
  std::vector<RPKICache> Caches;           // `caches`, in file order
  Duration Timeout = kDefaultRPKITimeout;  // `timeout`: connect and read
  int64_t MaxVRPs = kDefaultRPKIMaxVRPs;   // `max_vrps`: a larger set is refused
};

// Export to NATS JetStream and the daemons that share it. Absent means
// a daemon on its own, answering exactly as without this section.
inline constexpr std::string_view kDefaultStream = "VIZO_EVENTS";
struct ClusterConfig {
  // `servers`: nats:// or tls:// URLs, no userinfo (credentials go in
  // credentials_env, so that a URL is always fit to print).
  std::vector<std::string> Servers;
  std::string Name;  // `name`: this daemon's member name; Load fills the host name
  // `credentials_env`: names a variable holding a credentials file path or a
  // token. Only the name is kept here; the value is read when connecting.
  std::string CredentialsEnv;
  std::string TLS;                                 // `tls`: CA file that signs the servers
  std::string Stream{kDefaultStream};              // `stream`: JetStream stream name
  Duration MaxAge = Duration::Seconds(7 * 86400);  // `max_age`: the stream's age limit
  int64_t Replicas = 1;                            // `replicas`: copies of the stream
  Duration QueryTimeout = Duration::Seconds(2);    // `query_timeout`: wait for other members
};

struct Vantage {
  std::string ID;               // `id`: a host name of the fabric map
  config::Kind Kind;            // `kind`
  std::vector<IPAddr> Sources;  // `sources` (bmp): IPv4-mapped forms unmapped
  std::string URL;              // `url` (rpcapi)
  std::string AuthEnv;          // `auth_env` (rpcapi): variable holding user:password
  Duration Interval;            // `interval` (rpcapi): 60s when absent or zero
};

struct Config {
  ListenConfig Listen;                       // `listen`
  LogConfig Log;                             // `log`
  APIConfig API;                             // `api`
  BMPConfig BMP;                             // `bmp`
  HistoryConfig History;                     // `history`
  std::string FabricMap{kDefaultFabricMap};  // `fabric_map`
  std::vector<Vantage> Vantages;             // `vantages`, in file order
  std::optional<RPKIConfig> RPKI;            // `rpki`: absent means no validation
  std::optional<ClusterConfig> Cluster;      // `cluster`: absent means no export, no peers

  // Keys Load skipped, as "line 4: unknown key \"listen.apі\" ignored".
  std::vector<std::string> UnknownKeys;

  // The first problem of the configuration, checked against the fabric map
  // at `fabric_map_path` (the caller passes FabricMap). Reads the fabric map
  // and, unless `creds` is kOffline, the variables named by `auth_env`.
  Status Validate(const std::string& fabric_map_path,
                  Credentials creds = Credentials::kRequired) const;

  // What is allowed but most likely a mistake, one text per finding: the
  // unknown keys, no vantage at all, a switch polled over plain http://
  // (its credentials travel in clear), sources on an rpcapi vantage (they
  // admit BMP streams into the switch's tables). Meaningful after Validate.
  std::vector<std::string> Warnings() const;

  // Source address → vantage id over the sources of every vantage, whatever
  // its kind, in file order: a later vantage wins an address listed twice.
  std::unordered_map<IPAddr, std::string> SourceIndex() const;
};

// Reads and decodes the file and fills the defaults; does not validate.
// Errors: "read config <path>: <os error>", "parse config: <decoder error>".
Result<Config> Load(const std::string& path);

// Largest files we read. Real configurations are a few kilobytes and fabric
// maps a few megabytes; anything far beyond is a mistake (or /dev/zero).
inline constexpr size_t kMaxConfigBytes = 4 << 20;
inline constexpr size_t kMaxFabricMapBytes = 64 << 20;
// Deepest YAML nesting accepted; our own schema needs five levels.
inline constexpr int kMaxYAMLDepth = 64;

}  // namespace vizo::config
