// The CPU budget: cgroup quotas read from a fake /proc and /sys laid out in a
// temporary directory (v1, v2, hybrid, containers, ancestors), and the
// affinity mask of the real process.
#include "base/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace vizo {
namespace {

namespace fs = std::filesystem;

// In mountinfo the fourth field is the directory of the filesystem that is mounted and the fifth
// is where it appears. The type and the super options follow the lone dash, and for v1 those
// options name the controllers. Only the second row here carries cpu.
constexpr const char* kV1Mounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
constexpr const char* kV2Mounts =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

// Each case builds its own small tree under a fresh root, and the quota is read through that root,
// so the limits of the host running the test play no part.
TEST(CgroupCPUQuota, FromFakeTrees) {
  struct Case {
    const char* name;
    std::string cgroup;                        // proc/self/cgroup
    std::string mountinfo;                     // proc/self/mountinfo
    std::map<std::string, std::string> files;  // path under the root → text
    // CPUs as quota divided by period: 150000 / 100000 gives 1.5. Zero stands for no limit.
    double want;
  };
  // The tightest limit on the path wins: /a/b allows 400000 / 100000 = 4 and /a allows 2, so 2 is
  // expected. Where the mount root is itself /docker/abc, that prefix drops out of the path and
  // the quota files sit directly in the mount point.
  const Case cases[] = {
      {"v2 without a limit",
       "0::/system.slice/vizo.service\n",
       kV2Mounts,
       {{"sys/fs/cgroup/system.slice/vizo.service/cpu.max", "max 100000\n"}},
       0},
      {"v2 one and a half CPUs",
       "0::/system.slice/vizo.service\n",
       kV2Mounts,
       {{"sys/fs/cgroup/system.slice/vizo.service/cpu.max", "150000 100000\n"}},
       1.5},
      {"v2 limit on an ancestor is tighter",
       "0::/a/b\n",
       kV2Mounts,
       {{"sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
       2},
      {"v2 container sees its cgroup as the root",
       "0::/\n",
       kV2Mounts,
       {{"sys/fs/cgroup/cpu.max", "50000 100000\n"}},
       0.5},
      {"v1 no quota",
       "12:cpu,cpuacct:/docker/abc\n4:memory:/docker/abc\n",
       kV1Mounts,
       {{"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 three CPUs",
       "12:cpu,cpuacct:/docker/abc\n",
       kV1Mounts,
       {{"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 mount rooted at our cgroup",
       "12:cpu,cpuacct:/docker/abc\n",
       "37 36 0:33 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
       {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       2},
      {"hybrid: the v1 cpu controller limits, v2 has no cpu.max",
       "1:cpu:/\n0::/\n",
       std::string(kV1Mounts) +
           "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       1},
      {"garbage files mean no limit",
       "0::/x\n",
       kV2Mounts,
       {{"sys/fs/cgroup/x/cpu.max", "lots\n"}},
       0},
      {"no cgroup files at all", "", "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/vizo-cpus-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    std::map<std::string, std::string> files = c.files;
    // Both proc files are written for every case, so the last one reads them as empty, not as
    // absent.
    files["proc/self/cgroup"] = c.cgroup;
    files["proc/self/mountinfo"] = c.mountinfo;
    for (const auto& [path, text] : files) {
      fs::create_directories(fs::path(root + "/" + path).parent_path());
      // The temporary stream closes at the end of the statement, which flushes the text before the
      // quota is read.
      std::ofstream(root + "/" + path) << text;
    }
    EXPECT_DOUBLE_EQ(CgroupCPUQuota(root), c.want);
    fs::remove_all(root);
  }
}

TEST(UsableCPUs, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first CPU already allowed instead of assuming CPU 0, which a cpuset may exclude;
  // sched_setaffinity would then fail.
  for (int i = 0; i < CPU_SETSIZE; i++) {
    if (CPU_ISSET(i, &saved)) {
      CPU_SET(i, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  CPUBudget b = UsableCPUs();
  // Restored before any expectation runs, so a failure can't leave later tests pinned to one CPU.
  sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(b.affinity, 1);
  EXPECT_EQ(b.usable, 1);
  // A second call must see the restored mask; a result remembered from the first would still say 1
  // on a wider mask.
  EXPECT_EQ(UsableCPUs().affinity, CPU_COUNT(&saved));
}

}  // namespace
}  // namespace vizo
