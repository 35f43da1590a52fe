/*
 * Converts raw address bytes to IPAddr, giving the invalid address for unusable input, and
 * recognises Loc-RIB sessions with it.
 */
#include "ingest/bmp/convert.h"

namespace vizo::bmp {

IPAddr ToIPAddr(std::span<const uint8_t> raw) {
  if (raw.size() != 4 && raw.size() != 16) return IPAddr();
  return IPAddr::FromBytes(raw.data(), raw.size()).Unmap();
}

IPAddr ToIPAddr(const std::vector<uint8_t>& raw) {
  return ToIPAddr(std::span<const uint8_t>(raw));
}

IPAddr ToIPAddr(const std::optional<std::vector<uint8_t>>& raw) {
  if (!raw) return IPAddr();
  return ToIPAddr(std::span<const uint8_t>(*raw));
}

bool IsLocRIBPeer(const SessionAttrs& s) {
  if (!s.peer_addr) return false;
  IPAddr a = ToIPAddr(s.peer_addr);
  // A peer address of the wrong length arrives here as invalid and is refused like a specified
  // one.
  if (!a.IsValid() || !a.IsUnspecified()) return false;
  return s.local_as == s.peer_as;
}

}  // namespace vizo::bmp
