#include "config/read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vizo::config::detail {
namespace {

// strerror's text with a lower-case first letter, as Go's syscall errors read.
std::string OSErrorText(int err) {
  std::string t = std::strerror(err);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadCapped(const std::string& path, size_t cap) {
  // O_NONBLOCK so that a FIFO without a writer cannot stall start-up.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Fail("open " + path + ": " + OSErrorText(errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read " + path + ": " + OSErrorText(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > cap) {
      return Fail("read " + path + ": file is larger than " + std::to_string(cap) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int YAMLDepthBound(std::string_view text) {
  std::vector<size_t> cols;  // columns of the open block nodes
  int flow = 0;              // open [ and { outside quotes and comments
  char quote = 0;            // the quote of a scalar spanning lines, or 0
  size_t worst = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t p = 0;
    if (quote == 0 && flow == 0) {
      while (p < line.size() && blank(line[p])) p++;
      if (p == line.size() || line[p] == '#') continue;
      while (!cols.empty() && cols.back() >= p) cols.pop_back();
      // Each leading "- ", "? " or ": " opens one more level on this line.
      while (p < line.size() && (line[p] == '-' || line[p] == '?' || line[p] == ':') &&
             (p + 1 == line.size() || blank(line[p + 1]))) {
        cols.push_back(p);
        p++;
        while (p < line.size() && blank(line[p])) p++;
      }
      if (p < line.size()) cols.push_back(p);
      worst = std::max(worst, cols.size());
    }
    for (; p < line.size(); p++) {
      char c = line[p];
      if (quote == '\'') {
        if (c == '\'') {
          if (p + 1 < line.size() && line[p + 1] == '\'') {
            p++;
          } else {
            quote = 0;
          }
        }
        continue;
      }
      if (quote == '"') {
        if (c == '\\') {
          p++;
        } else if (c == '"') {
          quote = 0;
        }
        continue;
      }
      char prev = p == 0 ? ' ' : line[p - 1];
      // A quote opens a scalar only where a token can start; inside a plain
      // scalar (don't) it is an ordinary character.
      bool token_start =
          blank(prev) || prev == '[' || prev == '{' || prev == ',' || (flow > 0 && prev == ':');
      if (c == '#' && blank(prev)) break;
      if ((c == '\'' || c == '"') && (p == 0 || token_start)) {
        quote = c;
      } else if (c == '[' || c == '{') {
        flow++;
        worst = std::max(worst, cols.size() + static_cast<size_t>(flow));
      } else if ((c == ']' || c == '}') && flow > 0) {
        flow--;
      }
    }
  }
  return static_cast<int>(std::min<size_t>(worst, 1 << 30));
}

}  // namespace vizo::config::detail
