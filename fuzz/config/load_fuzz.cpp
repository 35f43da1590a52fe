// Any configuration file, however broken, gives a Config or an error; a
// decoded Config validates without crashing. Validation reads the fabric map
// the file names: pointing it at the input itself keeps runs hermetic.
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = vizo::fuzz::AsFile(data, size);
  auto cfg = vizo::config::Load(path);
  if (cfg) {
    (void)cfg->Validate(path);
    (void)cfg->SourceIndex();
  }
  return 0;
}
