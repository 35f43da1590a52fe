// How many CPUs this process may really use, for sizing its thread pools.
//
// std::thread::hardware_concurrency() counts the host's CPUs; a daemon run
// under taskset, a systemd CPUAffinity= or a container's CPU quota gets far
// fewer, and a pool sized from the host's count only adds threads that
// contend for the same cores. The usable count is the smaller of the CPUs
// in the affinity mask and the cgroup CPU quota rounded up (cgroup v1's
// cpu.cfs_quota_us / cpu.cfs_period_us, v2's cpu.max), never below 1. The
// quota is the tightest one on the process's cgroup or any of its
// ancestors. Each call reads /proc and /sys afresh: call it once at start.
// Thread-safe; errors reading any file mean "no limit from that source".
#pragma once

#include <string>

namespace vizo {

struct CPUBudget {
  int affinity = 1;  // CPUs in the affinity mask
  double quota = 0;  // CPUs' worth of time the cgroup grants; 0 = no quota
  int usable = 1;    // what pools should be sized from
};

CPUBudget UsableCPUs();

// The cgroup CPU quota in CPUs (0 = none) as seen under `root`, which is
// "" for the real system and a directory laid out like / in tests (it must
// hold proc/self/cgroup, proc/self/mountinfo and the cgroup files).
double CgroupCPUQuota(const std::string& root);

}  // namespace vizo
