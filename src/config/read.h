// Helpers shared by the configuration readers; not part of the package's API.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vizo::config::detail {

// The whole file, at most `cap` bytes. Error texts follow the operating
// system's wording the way operators know it from other tools:
// "open /x: no such file or directory", "read /tmp: is a directory",
// "read /dev/zero: file is larger than 4194304 bytes".
Result<std::string> ReadCapped(const std::string& path, size_t cap);

// An upper bound of the nesting depth the YAML text can reach (block
// indentation, compact "- - x" entries and flow brackets together). It may
// overestimate on odd but valid files; it exists so that a file nested
// thousands deep is refused before a recursive parser sees it.
int YAMLDepthBound(std::string_view text);

}  // namespace vizo::config::detail
