// vizo-demo-stream OUT [OUT2]: writes the demo BMP stream to OUT
// (examples/demo.bmp) and the second router's to OUT2 (examples/demo2.bmp).
#include <cstdio>

#include "demo_stream.h"

namespace {

bool write(const char* path, const vizo::bmp::wire::build::Bytes& bytes) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: vizo-demo-stream OUT [OUT2]\n");
    return 2;
  }
  if (!write(argv[1], vizo::tools::DemoStream())) return 1;
  if (argc == 3 && !write(argv[2], vizo::tools::DemoStream2())) return 1;
  return 0;
}
