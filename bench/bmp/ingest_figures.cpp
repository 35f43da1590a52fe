// Memory figures of a full-table load, and the stream files for replaying
// into other collectors.
//
//   bmp_ingest_figures              one full table (pre-policy) from one
//                                   router: paths, time, RSS per stored path
//   bmp_ingest_figures --write F    write the stream to F and exit
//   bmp_ingest_figures --dump ...   the three-view table dump instead
//   bmp_ingest_figures --read F P   load stream F (P paths) instead of generating
//   bmp_ingest_figures --v4 N --v6 M --seed S ...   a table of that size
//   bmp_ingest_figures --routers N  N routers sending the stream at once
//
// RSS per path = (VmRSS with the table stored − VmRSS before the load) /
// paths stored; the stream itself is resident in both readings. The
// settled figure takes VmRSS a quarter second after the load instead.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "full_table.h"
#include "replay_load.h"
#include "rib/intern.h"

int main(int argc, char** argv) {
  using namespace vizo::bench;
  FullTableOptions o;
  std::string write, read;
  uint64_t read_paths = 0;
  int routers = 1;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dump")) {
      o.max_per_update = 1;
      o.post_policy = o.loc_rib = true;
    } else if (!std::strcmp(argv[i], "--write") && i + 1 < argc) {
      write = argv[++i];
    } else if (!std::strcmp(argv[i], "--v4") && i + 1 < argc) {
      o.v4 = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--v6") && i + 1 < argc) {
      o.v6 = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
      o.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (!std::strcmp(argv[i], "--routers") && i + 1 < argc) {
      routers = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--read") && i + 2 < argc) {
      read = argv[++i];
      read_paths = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr,
                   "usage: bmp_ingest_figures [--dump] [--v4 N] [--v6 N] [--seed S] [--routers N] "
                   "[--write FILE | --read FILE PATHS]\n");
      return 2;
    }
  }
  FullTable t;
  if (read.empty()) {
    t = MakeFullTable(o);
  } else {
    std::ifstream in(read, std::ios::binary | std::ios::ate);
    t.bytes.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(t.bytes.data()), static_cast<std::streamsize>(t.bytes.size()));
    t.paths = read_paths;
  }
  if (!write.empty()) {
    std::FILE* f = std::fopen(write.c_str(), "wb");
    if (!f || std::fwrite(t.bytes.data(), 1, t.bytes.size(), f) != t.bytes.size() ||
        std::fclose(f) != 0) {
      std::perror(write.c_str());
      return 1;
    }
    std::printf(
        "{\"file\":\"%s\",\"bytes\":%zu,\"messages\":%llu,\"paths\":%llu,\"v4\":%d,\"v6\":%d}\n",
        write.c_str(), t.bytes.size(), static_cast<unsigned long long>(t.messages),
        static_cast<unsigned long long>(t.paths), t.v4, t.v6);
    return 0;
  }
  const uint64_t before = RSSBytes();
  LoadResult r = ReplayLoad(t.bytes, t.paths, routers);
  std::printf(
      "{\"paths\":%llu,\"prefixes\":%llu,\"complete\":%s,\"seconds\":%.3f,\"paths_per_s\":%.0f,"
      "\"cpu_seconds\":%.3f,\"paths_per_cpu_s\":%.0f,"
      "\"rss_before\":%llu,\"rss_after\":%llu,\"peak_rss\":%llu,\"rss_bytes_per_path\":%.1f,"
      "\"settled_rss_bytes_per_path\":%.1f,"
      "\"interned_texts\":%zu,\"interned_bytes\":%zu,\"window\":\"%.6f,%.6f\"}\n",
      static_cast<unsigned long long>(r.paths), static_cast<unsigned long long>(r.prefixes),
      r.complete ? "true" : "false", r.seconds, r.paths / r.seconds, r.cpu_seconds,
      r.paths / r.cpu_seconds, static_cast<unsigned long long>(before),
      static_cast<unsigned long long>(r.rss_after), static_cast<unsigned long long>(PeakRSSBytes()),
      static_cast<double>(r.rss_after - before) / static_cast<double>(r.paths),
      static_cast<double>(r.rss_settled - before) / static_cast<double>(r.paths),
      vizo::rib::InternedCount(), vizo::rib::InternedBytes(), r.window_begin, r.window_end);
  return r.complete ? 0 : 1;
}
