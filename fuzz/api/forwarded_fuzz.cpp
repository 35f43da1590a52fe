// X-Forwarded-For is written by whoever sends the request: the client
// address chosen from it must never be anything but "" or a valid address,
// whatever the header holds. The input's first line is the peer ("host:port"),
// the rest the header's fields, one per line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/internal/forwarded.h"

using namespace vizo;
using namespace vizo::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<IPPrefix> trusted = {
      IPPrefix::MustParse("127.0.0.0/8"), IPPrefix::MustParse("10.0.0.0/8"),
      IPPrefix::MustParse("2001:db8::/32"), IPPrefix::MustParse("::ffff:0.0.0.0/96")};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view remote = in.substr(0, nl);
  std::vector<std::string_view> fields;
  while (nl != std::string_view::npos) {
    in.remove_prefix(nl + 1);
    nl = in.find('\n');
    fields.push_back(in.substr(0, nl));
  }
  const std::string client = forwardedClient(remote, fields, trusted);
  if (!client.empty() && !IPAddr::Parse(client)) std::abort();
  return 0;
}
