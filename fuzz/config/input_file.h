// The fuzzers' input as a file: the configuration readers take paths.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vizo::fuzz {

// Rewrites one private temporary file with `data` and returns its path.
inline const std::string& AsFile(const uint8_t* data, size_t size) {
  static std::string path;
  static int fd = -1;
  if (fd < 0) {
    char tmpl[] = "/tmp/vizo-fuzz-XXXXXX";
    fd = mkstemp(tmpl);
    if (fd < 0) abort();
    path = tmpl;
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
