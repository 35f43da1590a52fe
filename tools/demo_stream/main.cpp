// vizo-demo-stream OUT: writes the demo BMP stream to OUT (examples/demo.bmp).
#include <cstdio>

#include "demo_stream.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vizo-demo-stream OUT\n");
    return 2;
  }
  const auto bytes = vizo::tools::DemoStream();
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
