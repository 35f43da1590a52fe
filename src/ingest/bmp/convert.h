// The listener's records as the store's values: addresses, prefixes, and
// whether a session is the router's own Loc-RIB. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/ip.h"
#include "ingest/bmp/sink.h"

namespace vizo::bmp {

// 4 bytes → IPv4, 16 bytes → IPv6 unmapped to IPv4 when IPv4-mapped, anything
// else (or absent) → the invalid address. Never a zone.
IPAddr ToIPAddr(std::span<const uint8_t> raw);
IPAddr ToIPAddr(const std::vector<uint8_t>& raw);
IPAddr ToIPAddr(const std::optional<std::vector<uint8_t>>& raw);
// The address through ToIPAddr and the length as received (host bits kept);
// invalid when the address is, or when the length exceeds the family's size.
// Inline: the sinks call it per prefix.
inline IPPrefix ToPrefix(const WirePrefix& p) {
  // Most prefixes are IPv4: nothing to unmap (From refuses a length over 32).
  if (p.addr_len == 4) {
    return IPPrefix::From(IPAddr::From4({p.addr[0], p.addr[1], p.addr[2], p.addr[3]}), p.bits);
  }
  size_t n = p.addr_len == 16 ? p.addr_len : 0;
  IPAddr a = ToIPAddr(std::span<const uint8_t>(p.addr.data(), n));
  if (!a.IsValid() || p.bits > a.BitLen()) return IPPrefix();
  return IPPrefix::From(a, p.bits);
}
// The session is the router's Loc-RIB instance: an unspecified peer address
// (0.0.0.0 or ::) with the router's own AS as peer AS, as RFC 9069 §5 gives it.
bool IsLocRIBPeer(const SessionAttrs& s);

}  // namespace vizo::bmp
