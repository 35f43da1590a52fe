// Validate and SourceIndex: the checks that decide whether the daemon starts.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "base/text.h"
#include "config/config.h"

namespace vizo::config {
namespace {

Error VantageError(const std::string& id, std::string_view what) {
  return Error::New("vantage " + Quote(id) + ": " + std::string(what));
}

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

Status ValidateRPCAPI(const Vantage& v) {
  if (v.URL.empty()) return Fail(VantageError(v.ID, "rpcapi needs url"));
  if (v.AuthEnv.empty()) return Fail(VantageError(v.ID, "rpcapi needs auth_env"));
  // Only emptiness is checked: the value is a credential and must never
  // reach a message.
  const char* cred = std::getenv(v.AuthEnv.c_str());
  if (cred == nullptr || *cred == '\0') {
    return Fail(VantageError(v.ID, "environment variable " + v.AuthEnv + " is empty"));
  }
  if (v.Interval < kMinInterval) {
    return Fail(
        VantageError(v.ID, "interval " + FormatDuration(v.Interval) + " too short (min 5s)"));
  }
  return Ok();
}

Status ValidateBMPSection(const BMPConfig& bmp) {
  if (bmp.HoldAfterDisconnect.ns < 0) {
    return Fail("bmp.hold_after_disconnect " + FormatDuration(bmp.HoldAfterDisconnect) +
                " invalid (must be >= 0)");
  }
  return Ok();
}

Status ValidateAPI(const APIConfig& api) {
  if (!std::isfinite(api.RateLimit)) {
    return Fail("api.rate_limit " + FormatFloat(api.RateLimit) +
                " invalid (must be a finite number)");
  }
  if (api.RateLimit < 0) {
    return Fail("api.rate_limit " + FormatFloat(api.RateLimit) + " invalid (must be >= 0)");
  }
  if (api.RateBurst < 0) {
    return Fail("api.rate_burst " + std::to_string(api.RateBurst) + " invalid (must be >= 0)");
  }
  // A bucket that holds no token refuses every request: surely not meant.
  if (api.RateBurst == 0 && api.RateLimit > 0) {
    return Fail("api.rate_burst 0 invalid (must be >= 1 while api.rate_limit is above 0)");
  }
  if (api.MaxConnections < 1) {
    return Fail("api.max_connections " + std::to_string(api.MaxConnections) +
                " invalid (must be >= 1)");
  }
  return Ok();
}

}  // namespace

Status Config::Validate(const std::string& fabric_map_path) const {
  // The fabric map is read even when there is no vantage to check against it,
  // so a broken path is found at the first start, not at the first vantage.
  auto hosts = fabricHosts(fabric_map_path);
  if (!hosts) return Fail(hosts.error());
  std::unordered_set<std::string> seen;
  std::unordered_map<IPAddr, std::string> claimed;  // bmp sources only
  for (const Vantage& v : Vantages) {
    if (v.ID.empty()) return Fail("vantage without id");
    if (!hosts->contains(v.ID)) {
      return Fail(VantageError(v.ID, "id not in fabric map " + fabric_map_path));
    }
    if (!seen.insert(v.ID).second) return Fail(VantageError(v.ID, "duplicate id"));
    Status st;
    if (v.Kind == kKindBMP) {
      st = ValidateBMP(v, claimed);
    } else if (v.Kind == kKindRPCAPI) {
      st = ValidateRPCAPI(v);
    } else {
      st = Fail(VantageError(v.ID, "unknown kind " + Quote(v.Kind) + " (bmp|rpcapi)"));
    }
    if (!st) return st;
  }
  if (Log.Level != "info" && Log.Level != "warn" && Log.Level != "debug" && Log.Level != "error") {
    return Fail("log.level " + Quote(Log.Level) + " invalid");
  }
  if (auto st = ValidateBMPSection(BMP); !st) return st;
  return ValidateAPI(API);
}

std::unordered_map<IPAddr, std::string> Config::SourceIndex() const {
  std::unordered_map<IPAddr, std::string> index;
  for (const Vantage& v : Vantages) {
    for (const IPAddr& a : v.Sources) index[a] = v.ID;
  }
  return index;
}

}  // namespace vizo::config
