/*
 * Splits a "host:port" text, turns the port into a number and, for a listener, the host into one
 * address. ResolveListenAddress starts with ParseHostPort, whose failure goes up unchanged, then
 * tries the host as an IP literal and asks getaddrinfo only when that fails.
 */
#include "base/host_port.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "base/decimal.h"

namespace vizo {
namespace {

Error addressError(std::string_view hostport, std::string_view why) {
  return Error::New("address " + std::string(hostport) + ": " + std::string(why));
}

Result<uint16_t> lookupPort(std::string_view hostport, const std::string& port) {
  if (port.empty()) return uint16_t{0};
  uint64_t v = 0;
  // Only a stray byte leads on to the services lookup; "70000" is out of range and fails at once.
  switch (ParseDecimal(port, 65535, v)) {
    case DecimalStatus::kOk:
      return static_cast<uint16_t>(v);
    case DecimalStatus::kRange:
      return Fail(addressError(hostport, "invalid port"));
    case DecimalStatus::kSyntax:
      break;
  }
  servent se{}, *found = nullptr;
  char buf[1024];
  // The reentrant call keeps its strings in buf, so found is used only while buf lives; a return
  // of 0 with found null means no such service.
  if (getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &found) != 0 || !found) {
    return Fail("lookup tcp/" + port + ": unknown port");
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

}  // namespace

Result<HostPort> ParseHostPort(std::string_view hp) {
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return Fail(addressError(hp, "missing port in address"));
  std::string_view host;
  size_t host_from = 0, port_from = 0;  // where stray brackets are looked for
  if (!hp.empty() && hp[0] == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return Fail(addressError(hp, "missing ']' in address"));
    // The last colon must follow the bracket directly. In "[::1]" it lies inside, so the port is
    // missing; in "[::1]:80:90" it lies further on, so there are too many.
    if (close + 1 != colon) {
      const bool colon_after = close + 1 < hp.size() && hp[close + 1] == ':';
      return Fail(
          addressError(hp, colon_after ? "too many colons in address" : "missing port in address"));
    }
    host = hp.substr(1, close - 1);
    host_from = 1;
    port_from = close + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return Fail(addressError(hp, "too many colons in address"));
    }
  }
  // The opening bracket already accepted at 0 is skipped by host_from, and its partner by
  // port_from, so a second one of either is caught.
  if (hp.find('[', host_from) != std::string_view::npos) {
    return Fail(addressError(hp, "unexpected '[' in address"));
  }
  if (hp.find(']', port_from) != std::string_view::npos) {
    return Fail(addressError(hp, "unexpected ']' in address"));
  }
  auto port = lookupPort(hp, std::string(hp.substr(colon + 1)));
  if (!port) return Fail(port.error());
  return HostPort{std::string(host), *port};
}

Result<ListenAddress> ResolveListenAddress(std::string_view hostport) {
  auto hp = ParseHostPort(hostport);
  if (!hp) return Fail(hp.error());
  ListenAddress out;
  out.port = hp->port;
  if (hp->host.empty()) return out;
  if (auto ip = IPAddr::Parse(hp->host)) {
    out.addr = *ip;
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type given, the resolver does not repeat each address for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(hp->host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    return Fail("lookup " + hp->host + ": no such host");
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(res, freeaddrinfo);
  // Falls back to the first answer when no IPv4 one turns up. pick points into the list that hold
  // frees on return, so the address must be copied out before then.
  const addrinfo* pick = res;
  for (const addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  }
  if (pick->ai_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    out.addr = IPAddr::From4(ntohl(sa->sin_addr.s_addr));
  } else {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    std::array<uint8_t, 16> b;
    std::copy(sa->sin6_addr.s6_addr, sa->sin6_addr.s6_addr + 16, b.begin());
    out.addr = IPAddr::From16(b);
    // A link-local answer keeps its scope, as a numeric zone.
    if (sa->sin6_scope_id != 0) out.addr = out.addr->WithZone(std::to_string(sa->sin6_scope_id));
  }
  return out;
}

}  // namespace vizo
