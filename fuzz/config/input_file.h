// The fuzzers' input as a file: the configuration readers take paths.
#pragma once

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vizo::fuzz {

// Rewrites one private in-memory file with `data` and returns a path that
// opens it. The file lives in memory (memfd) and goes with the process, so a
// run leaves nothing behind in /tmp, however it ends.
inline const std::string& AsFile(const uint8_t* data, size_t size) {
  static std::string path;
  static int fd = -1;
  if (fd < 0) {
    fd = memfd_create("vizo-fuzz-input", MFD_CLOEXEC);
    if (fd < 0) abort();
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  if (ftruncate(fd, 0) != 0) abort();
  for (size_t off = 0; off < size;) {
    ssize_t n = pwrite(fd, data + off, size - off, static_cast<off_t>(off));
    if (n <= 0) abort();
    off += static_cast<size_t>(n);
  }
  return path;
}

}  // namespace vizo::fuzz
