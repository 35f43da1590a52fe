// Helpers shared by the configuration readers; not part of the package's API.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace vizo::config::detail {

// The whole file, at most `cap` bytes. Error texts follow the operating
// system's wording the way operators know it from other tools:
// "open /x: no such file or directory", "read /tmp: is a directory",
// "read /dev/zero: file is larger than 4194304 bytes".
Result<std::string> ReadCapped(const std::string& path, size_t cap);

// An estimate of the nesting depth the YAML text reaches (block indentation,
// compact "- - x" entries and flow brackets together), erring high on odd but
// valid files. It refuses a file nested thousands deep before the recursive
// parser sees it; what it misjudges (a quote it takes for the start of a
// quoted text) is still stopped by the parser's own depth limit, a few
// hundred levels, which fits any thread's stack.
int YAMLDepthBound(std::string_view text);

// The set of "host" values of the fabric map's nodes (Validate's input).
// Errors: "read fabric map <path>: <os error>", "parse fabric map: <error>".
Result<std::unordered_map<std::string, bool>> fabricHosts(const std::string& path);

}  // namespace vizo::config::detail
