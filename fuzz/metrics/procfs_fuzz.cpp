// The /proc readers take whatever the kernel (or a container runtime's
// emulation of /proc) hands them; none may read out of bounds or abort.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/procfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vizo::metrics::ParseProcStat(text);
  (void)vizo::metrics::ParseBootTime(text);
  (void)vizo::metrics::ParseNetDev(text);
  return 0;
}
