// What the stream hands back comes from the network: any body gives one of
// our events or nothing, and any message id a position or nothing. The
// first byte picks which of the two the rest is fed to.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cluster/archive.h"
#include "cluster/subject.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)vizo::cluster::ParseMessageID(rest, "col1");
  } else {
    (void)vizo::cluster::ParseStoredEvent(rest);
  }
  return 0;
}
