// vizo-demo-stream OUT [OUT2 [WITHDRAW ANNOUNCE]]: writes the demo BMP
// stream to OUT (examples/demo.bmp), the second router's to OUT2
// (examples/demo2.bmp), and the first router's churn to WITHDRAW and
// ANNOUNCE (examples/demo-churn-withdraw.bmp, demo-churn-announce.bmp).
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
  if (argc != 2 && argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: vizo-demo-stream OUT [OUT2 [WITHDRAW ANNOUNCE]]\n");
    return 2;
  }
  if (!write(argv[1], vizo::tools::DemoStream())) return 1;
  if (argc >= 3 && !write(argv[2], vizo::tools::DemoStream2())) return 1;
  if (argc == 5) {
    const auto churn = vizo::tools::DemoStreamChurn();
    if (!write(argv[3], churn.withdraw) || !write(argv[4], churn.reannounce)) return 1;
  }
  return 0;
}
