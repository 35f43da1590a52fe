// Any fabric map, however broken, gives a host set or an error.
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "config/read.h"
#include "input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vizo::config::detail::fabricHosts(vizo::fuzz::AsFile(data, size));
  return 0;
}
