// Listen addresses: "host:port" texts and the address they name.
//
// One rule for every listener of the daemon, wide enough for every form a
// configuration may already use:
//   - the split is Go's net.SplitHostPort: "host:port", "[v6]:port",
//     "[v6%zone]:port" and ":port" (every address);
//   - the port is decimal digits up to 65535 (leading zeros allowed), or a
//     TCP service name from the services database ("http", "bgp"); an empty
//     port is 0, a free port the kernel picks.
// Error texts are Go's, without the operation in front (callers add
// "listen tcp: " or their own context):
//   address <hostport>: missing port in address | missing ']' in address |
//     too many colons in address | unexpected '[' in address |
//     unexpected ']' in address | invalid port
//   lookup tcp/<port>: unknown port
//   lookup <host>: no such host
//
// ParseHostPort only reads its text (thread-safe, no system call but the
// services lookup of a non-numeric port). ResolveListenAddress may ask the
// resolver and so may block; it is called once per listener at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip.h"
#include "base/result.h"

namespace vizo {

struct HostPort {
  std::string host;  // brackets removed; empty: every address
  uint16_t port = 0;
};

Result<HostPort> ParseHostPort(std::string_view hostport);

// The one address a listener binds, or none for every address. A name binds
// its first IPv4 address when it has one, else its first address, as Go's
// listeners do; a literal binds itself (zones included).
struct ListenAddress {
  std::optional<IPAddr> addr;
  uint16_t port = 0;
};

Result<ListenAddress> ResolveListenAddress(std::string_view hostport);

}  // namespace vizo
