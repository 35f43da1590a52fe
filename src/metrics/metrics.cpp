#include "metrics/metrics.h"

#include <cstdio>
#include <cstdlib>

#include "metrics/procfs.h"
#include "metrics/registry.h"

namespace vizo::metrics {

namespace {

// The daemon's one registry. Built on first use and never destroyed, so
// cells cached by threads still running at exit stay valid.
struct Global {
  Registry registry;
  Collectors collectors;

  Global() : collectors(build(registry)) {}

  static Collectors build(Registry& r) {
    auto c = RegisterCollectors(r);
    if (!c) {
      // A fixed list that fails to register is a build fault: stop before
      // anything is served.
      std::fprintf(stderr, "%s\n", c.error().Text().c_str());
      std::abort();
    }
    AddRuntimeCollector(r);
    AddProcessCollector(r);
    return *c;
  }
};

Global& global() {
  static Global* g = new Global;
  return *g;
}

}  // namespace

Collectors& Vizo() {
  return global().collectors;
}

std::string Expose() {
  return global().registry.Expose();
}

}  // namespace vizo::metrics
