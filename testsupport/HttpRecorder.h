#pragma once
// A loopback HTTP handler for tests: answers every request with "200 ok" and keeps
// the request lines, so that a test can check what a client asked for.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vistrel::testing {

class HttpRecorder {
 public:
  HttpRecorder();  // listens on 127.0.0.1, a free port
  ~HttpRecorder();
  HttpRecorder(const HttpRecorder&) = delete;
  HttpRecorder& operator=(const HttpRecorder&) = delete;
  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const;
  // Waits until at least n requests arrived; false after timeoutMs.
  bool WaitRequests(size_t n, int timeoutMs = 20000);
  // The request lines ("GET /path?query HTTP/1.1") in the order they came.
  std::vector<std::string> Lines();

 private:
  void Run();

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace vistrel::testing
