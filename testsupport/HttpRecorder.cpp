/*
 * Serves loopback HTTP from one background thread, one connection at a time: Run reads up to the
 * end of the request head, stores its first line and sends a fixed reply. The stored lines are
 * shared with the test's thread under m_, and cv_ wakes a waiting WaitRequests.
 */
#include "testsupport/HttpRecorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace vistrel::testing {

HttpRecorder::HttpRecorder() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so the kernel picks a free port and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(fd_, 16) != 0) {
    throw std::runtime_error("HttpRecorder: cannot listen on loopback");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

HttpRecorder::~HttpRecorder() {
  // An idle Run sees the flag within one 50 ms poll. The join comes before the close because the
  // thread still uses fd_.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::string HttpRecorder::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool HttpRecorder::WaitRequests(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> l(m_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return lines_.size() >= n; });
}

std::vector<std::string> HttpRecorder::Lines() {
  std::lock_guard<std::mutex> g(m_);
  return lines_;
}

void HttpRecorder::Run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      // Written down before the reply: a client that has its answer finds its request here.
      std::lock_guard<std::mutex> g(m_);
      // Without a CRLF the whole text is kept, so a client that sends nothing still counts, as an
      // empty line.
      lines_.push_back(head.substr(0, head.find("\r\n")));
      cv_.notify_all();
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

}  // namespace vistrel::testing
