// The Prometheus text exposition format, version 0.0.4.
//
// Render prints families sorted by name and leaves out families without
// series. Within a family, label pairs are printed sorted by label name and
// series sorted by their values in that order, so a scrape is byte-stable
// whatever order the series were created in. Help texts escape "\" and
// newline; label values escape "\", '"' and newline, and invalid UTF-8 is
// replaced by U+FFFD so every scrape parses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.h"

namespace vizo::metrics {

std::string Render(std::vector<FamilySnapshot> families);

// A sample value: integers of magnitude below 2^53 in plain decimal ("1042",
// "-3", "0"), other numbers as Go's strconv.FormatFloat(v, 'g', -1, 64)
// ("0.005", "2.5", "1.7e-05", "1.8446744073709552e+19"), and "+Inf", "-Inf",
// "NaN".
std::string FormatFloat(double v);
void AppendFloat(std::string& out, double v);

}  // namespace vizo::metrics
