#pragma once
// What the frame-path benchmarks share: an allocation counter for the whole program,
// camera-like test scenes, and the error handler of the plain libjpeg-turbo decodes
// they are measured against.
//
// Include from exactly one file of a benchmark program: it replaces the global
// operator new and delete of that program.
#include <arpa/inet.h>
#include <jpeglib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "core/media/Picture.h"

// Counts every allocation of the program, to show that a frame path makes none per frame,
// and those of the calling thread (a source thread's share of a frame).
inline std::atomic<uint64_t> gAllocations{0};
inline thread_local uint64_t tAllocations = 0;

static void* CountedAllocation(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  ++tAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size) { return CountedAllocation(size); }
void* operator new[](size_t size) { return CountedAllocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace vistrel::bench {

inline uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// A street scene as a camera sees it: sky gradient, buildings with lit windows,
// textured ground, sensor noise from the seed; `shift` moves a figure across it.
inline TPicture Scene(int w, int h, int shift, uint32_t seed = 12345u) {
  TPicture p(w, h);
  const int horizon = h * 2 / 5;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = p.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      int r, g, b;
      if (y < horizon) {
        r = 120 + 60 * y / horizon;
        g = 160 + 50 * y / horizon;
        b = 230 - 20 * y / horizon;
      } else {
        const double t = std::sin(x * 0.05) * std::cos(y * 0.07);
        r = 90 + static_cast<int>(25 * t);
        g = 85 + static_cast<int>(20 * t);
        b = 70 + static_cast<int>(15 * t);
      }
      const int block = x / (w / 8);
      const int top = horizon - (h / 10) * (1 + block % 3);
      if (y >= top && y < horizon + h / 8 && block % 2 == 0) {
        const bool window = (x / (w / 64)) % 2 == 0 && (y / (h / 48)) % 2 == 0;
        r = window ? 220 : 110;
        g = window ? 200 : 100;
        b = window ? 120 : 95;
      }
      const int fx = w / 4 + shift, fy = h * 3 / 5;
      if (x >= fx && x < fx + w / 12 && y >= fy && y < fy + h / 4) {
        r = 250;
        g = 240;
        b = 230;
      }
      seed = seed * 1664525u + 1013904223u;
      const int noise = static_cast<int>((seed >> 24) % 9) - 4;
      row[3 * x] = Clamp(b + noise);
      row[3 * x + 1] = Clamp(g + noise);
      row[3 * x + 2] = Clamp(r + noise);
    }
  }
  return p;
}

// The error handler of a plain libjpeg-turbo decode: back to the setjmp of the caller.
struct PlainError {
  jpeg_error_mgr pub;
  jmp_buf jump;
};
inline void PlainExit(j_common_ptr c) { std::longjmp(reinterpret_cast<PlainError*>(c->err)->jump, 1); }

// Plays a recorded MJPEG stream (its parts) over loopback to one camera, again and
// again, until the camera closes.
class LoopbackStreamPlayer {
 public:
  explicit LoopbackStreamPlayer(const std::string& parts) : parts_(parts) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Play(); });
  }
  ~LoopbackStreamPlayer() {
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  static bool SendAll(int c, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(c, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void Play() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (SendAll(c, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=--myboundary\r\n\r\n")) {
      while (SendAll(c, parts_)) {
      }
    }
    ::close(c);
  }

  const std::string& parts_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace vistrel::bench
