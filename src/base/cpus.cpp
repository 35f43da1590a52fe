/*
 * Works out a CPU count from two sources: the affinity mask from sched_getaffinity and the cgroup
 * quota read from files. CgroupCPUQuota takes the process's cgroup paths from /proc/self/cgroup,
 * then finds in mountinfo where those hierarchies are mounted. For each match, tightest climbs
 * from the cgroup to the mount's top, with quotaIn reading one directory per step. Throughout, 0
 * stands for no quota, so it has to be skipped before taking a minimum.
 */
#include "base/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace vizo {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps empty fields and returns at least one: "a::b" cut at ':' gives three, and an empty text
// gives one empty field, so f[0] exists for every caller.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The whole text must be a number once its trailing newline is gone; "max" fails here, which is
// how quotaIn comes to return 0 for a v2 file without a limit.
bool parseNumber(std::string_view s, double& out) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  if (s.empty()) return false;
  std::string text(s);
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// A quota in CPUs from one cgroup directory, 0 when it sets none.
double quotaIn(const std::string& dir, bool v2) {
  double quota = 0, period = 0;
  if (v2) {
    // "max 100000" or "150000 100000".
    std::vector<std::string> f = split(readFile(dir + "/cpu.max"), ' ');
    if (f.size() != 2 || !parseNumber(f[0], quota) || !parseNumber(f[1], period)) return 0;
  } else {
    if (!parseNumber(readFile(dir + "/cpu.cfs_quota_us"), quota) ||
        !parseNumber(readFile(dir + "/cpu.cfs_period_us"), period)) {
      return 0;
    }
  }
  if (quota <= 0 || period <= 0) return 0;  // v1 says -1 for none
  return quota / period;
}

// The tightest quota on `path` (a cgroup path below `mount`) and its
// ancestors up to the mount's top.
double tightest(const std::string& mount, std::string path, bool v2) {
  double best = 0;
  // From "/a/b" the walk reads /a/b, then /a, then the mount itself; "/" is appended as nothing to
  // avoid a doubled slash.
  for (;;) {
    double q = quotaIn(mount + (path == "/" ? "" : path), v2);
    if (q > 0 && (best == 0 || q < best)) best = q;
    if (path.empty() || path == "/") return best;
    size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
}

}  // namespace

double CgroupCPUQuota(const std::string& root) {
  // Our cgroup path per hierarchy: "ID:controllers:path" lines; v2 is "0::path".
  std::string v2_path;
  std::string v1_cpu_path;
  bool have_v2 = false, have_v1 = false;
  for (const std::string& line : split(readFile(root + "/proc/self/cgroup"), '\n')) {
    std::vector<std::string> f = split(line, ':');
    if (f.size() < 3) continue;
    // Cut by length rather than taken from f[2], since a path may itself hold colons: for
    // "4:cpu:/a:b" the offset is 1 + 3 + 2 = 6, leaving "/a:b".
    std::string path = line.substr(f[0].size() + f[1].size() + 2);
    if (f[0] == "0" && f[1].empty()) {
      v2_path = path;
      have_v2 = true;
      continue;
    }
    for (const std::string& c : split(f[1], ',')) {
      if (c == "cpu") {
        v1_cpu_path = path;
        have_v1 = true;
      }
    }
  }
  double best = 0;
  auto consider = [&](double q) {
    if (q > 0 && (best == 0 || q < best)) best = q;
  };
  // mountinfo: "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTS [TAGS...] - FSTYPE SOURCE SUPEROPTS".
  for (const std::string& line : split(readFile(root + "/proc/self/mountinfo"), '\n')) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::vector<std::string> pre = split(line.substr(0, dash), ' ');
    std::vector<std::string> post = split(line.substr(dash + 3), ' ');
    if (pre.size() < 5 || post.size() < 3) continue;
    const std::string& mount_root = pre[3];
    const std::string mount_point = root + pre[4];
    bool v2 = post[0] == "cgroup2";
    bool v1_cpu = false;
    // A v1 mount names its controllers in the super options, the third field after the dash.
    if (post[0] == "cgroup") {
      for (const std::string& o : split(post[2], ',')) v1_cpu = v1_cpu || o == "cpu";
    }
    if (!(v2 && have_v2) && !(v1_cpu && have_v1)) continue;
    std::string path = v2 ? v2_path : v1_cpu_path;
    // Inside a container the mount shows only our part of the tree.
    if (mount_root != "/" && path.compare(0, mount_root.size(), mount_root) == 0) {
      // Mount root "/box" and path "/box/app" leave "/app", the directory as seen below the mount
      // point.
      path = path.substr(mount_root.size());
      if (path.empty()) path = "/";
    }
    consider(tightest(mount_point, path, v2));
  }
  return best;
}

CPUBudget UsableCPUs() {
  CPUBudget b;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    b.affinity = CPU_COUNT(&set);
  } else {
    b.affinity = static_cast<int>(std::thread::hardware_concurrency());
  }
  // hardware_concurrency() may return 0 when the count is unknown.
  b.affinity = std::max(b.affinity, 1);
  b.quota = CgroupCPUQuota("");
  b.usable = b.affinity;
  // Rounding up turns a quota of 1.5 into 2 CPUs and 0.5 into 1.
  if (b.quota > 0) b.usable = std::min(b.usable, static_cast<int>(std::ceil(b.quota)));
  b.usable = std::max(b.usable, 1);
  return b;
}

}  // namespace vizo
