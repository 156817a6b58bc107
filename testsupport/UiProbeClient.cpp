/*
 * Talks to a program's Unix socket with one connection per request, retrying while the program may
 * still be starting, and reads picture sizes straight from PNG header bytes.
 */
#include "testsupport/UiProbeClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/platform/Clock.h"

namespace vistrel::testing {

std::string ProbeRequest(const std::string& socketPath, const std::string& request, int timeoutMs) {
  const int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string line = request + "\n";
      bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      std::string answer;
      char buf[4096];
      // The answer has no length of its own: reading goes on until the other side closes.
      for (ssize_t n; ok && (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
      close(fd);
      // An empty answer also ends the retries once the request was written in full.
      if (ok) return answer;
    } else if (fd >= 0) {
      close(fd);
    }
    // Checked only after a failed attempt, so at least one is made even with timeoutMs 0.
    if (MonotonicMs() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::pair<uint32_t, uint32_t> PngSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char b[24] = {};
  // The 8 signature bytes, the chunk length and the chunk type fill bytes 0 to 15; width and
  // height follow as big-endian numbers. Bytes 00 00 02 80 at 16 give a width of 640. A file
  // shorter than 24 bytes gives {0, 0}.
  if (!in.read(reinterpret_cast<char*>(b), sizeof b) || std::memcmp(b + 1, "PNG", 3) != 0) return {0, 0};
  auto be = [&](int o) {
    return (uint32_t{b[o]} << 24) | (uint32_t{b[o + 1]} << 16) | (uint32_t{b[o + 2]} << 8) | b[o + 3];
  };
  return {be(16), be(20)};
}

}  // namespace vistrel::testing
