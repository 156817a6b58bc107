/*
 * Streams stamped JPEG pictures from several loopback ports with a single poll loop. Run gives
 * each camera its tick when it is due; Tick has Part build the multipart piece and appends it to
 * the camera's queue, and Flush moves the queue into the socket as far as it takes it. Connections
 * and queues belong to the server thread alone, while the counters are atomics that the test's
 * thread reads through the public methods. ReadMjpegStamp is the counterpart of Part and finds the
 * stamp again in a stored picture.
 */
#include "testsupport/MjpegStreamServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vistrel::testing {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr char kStampTag[] = "VTSSTAMP ";
constexpr char kBoundary[] = "--myboundary";
// What one connection may hold back before further pictures are not queued (a
// camera's memory is not endless either).
constexpr size_t kMaxQueued = 64u * 1024 * 1024;

int ListenLoopback(uint16_t& port) {
  // Non-blocking, so that accept cannot hold up the thread that serves all cameras when a client
  // has gone away between poll and accept.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("MjpegStreamServer: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("MjpegStreamServer: bind");
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// The plain fields change only in the server thread once it runs; the destructor touches them
// after the join. The listening port is fixed before the thread starts, so it needs no atomic.
struct MjpegStreamServer::Camera {
  int listenFd = -1;
  uint16_t port = 0;
  int conn = -1;
  bool streaming = false;  // the request head was read and the reply head queued
  std::string request;
  std::string out;  // queued bytes; off of them already sent
  size_t off = 0;
  SteadyClock::time_point next;
  int64_t sequence = 0;
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> lastSequence{-1};
  std::atomic<int64_t> accepted{0};
  std::atomic<int64_t> queued{0};
  std::atomic<uint16_t> peerPort{0};
};

// Looks for the tag in the first 256 bytes only; Part puts it at offset 6, after the
// start-of-image marker, the segment marker and the segment length. The stamp is written only when
// all three values parse, so on false the caller's struct is unchanged.
bool ReadMjpegStamp(const void* jpeg, size_t size, MjpegStamp& stamp) {
  const char* bytes = static_cast<const char*>(jpeg);
  const size_t scan = std::min<size_t>(size, 256);
  const size_t tag = sizeof kStampTag - 1;
  for (size_t i = 0; i + tag <= scan; ++i) {
    if (std::memcmp(bytes + i, kStampTag, tag) != 0) continue;
    // Copied into a string because sscanf needs a terminating zero, which the picture's bytes do
    // not promise.
    const std::string text(bytes + i + tag, std::min<size_t>(size - i - tag, 96));
    int camera = -1;
    long long sequence = -1;
    double sent = 0;
    if (std::sscanf(text.c_str(), "cam=%d seq=%lld t=%lf", &camera, &sequence, &sent) != 3) return false;
    stamp.camera = camera;
    stamp.sequence = sequence;
    stamp.sentTime = sent;
    return true;
  }
  return false;
}

MjpegStreamServer::MjpegStreamServer(MjpegStreamOptions options) : options_(std::move(options)) {
  // Checked here because the thread relies on it: Run divides by fps, Part takes the sequence
  // modulo the number of pictures, and calling an empty stampTime would throw inside the thread.
  if (options_.pictures.empty() || options_.cameras < 1 || options_.fps < 1 || !options_.stampTime)
    throw std::invalid_argument("MjpegStreamServer: cameras, pictures, fps and a clock are needed");
  if (::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("MjpegStreamServer: pipe");
  const auto start = SteadyClock::now();
  for (int i = 0; i < options_.cameras; ++i) {
    auto c = std::make_unique<Camera>();
    c->listenFd = ListenLoopback(c->port);
    // With staggerUs = 1000, camera 3 is first due 3 ms after the start.
    c->next = start + std::chrono::microseconds(static_cast<int64_t>(i) * options_.staggerUs);
    cameras_.push_back(std::move(c));
  }
  thread_ = std::thread([this] { Run(); });
}

MjpegStreamServer::~MjpegStreamServer() {
  // The flag is set before the byte is written: the byte ends a poll that may last up to a second,
  // and the loop then has to find stop_ true. Sockets are closed only after the join.
  stop_ = true;
  const char b = 0;
  (void)!::write(wakeFd_[1], &b, 1);
  thread_.join();
  for (auto& c : cameras_) {
    if (c->conn >= 0) ::close(c->conn);
    ::close(c->listenFd);
  }
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

uint16_t MjpegStreamServer::Port(int camera) const { return cameras_.at(static_cast<size_t>(camera))->port; }

int64_t MjpegStreamServer::Sent() const {
  int64_t n = 0;
  for (const auto& c : cameras_) n += c->sent.load();
  return n;
}

int64_t MjpegStreamServer::Sent(int camera) const { return cameras_.at(static_cast<size_t>(camera))->sent.load(); }

int64_t MjpegStreamServer::LastSentSequence(int camera) const {
  return cameras_.at(static_cast<size_t>(camera))->lastSequence.load();
}

int64_t MjpegStreamServer::Accepted(int camera) const {
  return cameras_.at(static_cast<size_t>(camera))->accepted.load();
}

int64_t MjpegStreamServer::QueuedAtCamera(int camera) const {
  return cameras_.at(static_cast<size_t>(camera))->queued.load();
}

int64_t MjpegStreamServer::UnreadAtPeer(int camera) const {
  const Camera& c = *cameras_.at(static_cast<size_t>(camera));
  const uint16_t peer = c.peerPort.load();
  if (peer == 0) return -1;
  // The peer's socket: local 127.0.0.1:<peer>, remote 127.0.0.1:<our port>.
  char want[64];
  std::snprintf(want, sizeof want, "0100007F:%04X 0100007F:%04X", peer, c.port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(want);
    if (at == std::string::npos) continue;
    // "... st tx_queue:rx_queue ..." after the two addresses.
    unsigned st = 0, tx = 0, rx = 0;
    if (std::sscanf(line.c_str() + at + std::strlen(want), " %x %x:%x", &st, &tx, &rx) == 3) return rx;
  }
  return -1;
}

size_t MjpegStreamServer::LargestPart() const {
  size_t largest = 0;
  for (const std::string& p : options_.pictures) largest = std::max(largest, p.size());
  return largest + 160;  // part head and stamp
}

std::string MjpegStreamServer::Part(int camera, int64_t sequence) {
  // Pictures repeat in turn: with three of them, sequence 4 sends index 1.
  const std::string& jpeg = options_.pictures[static_cast<size_t>(sequence) % options_.pictures.size()];
  char text[96];
  const int n = std::snprintf(text, sizeof text, "%scam=%d seq=%" PRId64 " t=%.10f", kStampTag, camera, sequence,
                              options_.stampTime());
  // A comment segment right after the start-of-image marker.
  std::string segment("\xFF\xFE", 2);
  // The length is big-endian and counts its own two bytes but not the marker: 50 characters of
  // text give 52, written as 00 34, and a segment of 54 bytes.
  segment += static_cast<char>(((n + 2) >> 8) & 0xFF);
  segment += static_cast<char>((n + 2) & 0xFF);
  segment.append(text, static_cast<size_t>(n));
  const size_t length = jpeg.size() + segment.size();
  std::string part =
      std::string(kBoundary) + "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  part.reserve(part.size() + length + 2);
  // The stamp goes between the picture's first two bytes and the rest, so that the result still
  // begins with the start-of-image marker. Each picture must therefore have at least two bytes.
  part.append(jpeg, 0, 2);
  part += segment;
  part.append(jpeg, 2, std::string::npos);
  part += "\r\n";
  return part;
}

// Sends until the queue is empty or the socket is full; the rest waits for POLLOUT in Run. Any
// other failure drops the connection and its queue, and the camera goes on listening for the next
// client.
void MjpegStreamServer::Flush(Camera& c) {
  while (c.conn >= 0 && c.off < c.out.size()) {
    const ssize_t n = ::send(c.conn, c.out.data() + c.off, c.out.size() - c.off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      c.off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    ::close(c.conn);
    c.conn = -1;
    c.streaming = false;
    c.out.clear();
    c.off = 0;
  }
  // Sent bytes are erased only once they make up half of the string, so a long queue is not moved
  // after each small send: with 10 MB held, 4 MB sent stays and 5 MB is cut off.
  if (c.off > 0 && c.off * 2 >= c.out.size()) {
    c.out.erase(0, c.off);
    c.off = 0;
  }
  int unsent = 0;
  // Adds what the kernel still holds in the socket's send queue, so the figure covers more than
  // the string here.
  if (c.conn >= 0) ::ioctl(c.conn, TIOCOUTQ, &unsent);
  c.queued = static_cast<int64_t>(c.out.size() - c.off) + unsent;
}

void MjpegStreamServer::Tick(int camera, int64_t sequence) {
  Camera& c = *cameras_[static_cast<size_t>(camera)];
  if (c.conn < 0 || !c.streaming || !sending_) return;
  // Tested before the append, so the queue may pass the limit by one part. A skipped picture still
  // uses up its sequence number, which leaves a visible gap in the stamps.
  if (c.out.size() - c.off > kMaxQueued) return;
  c.out += Part(camera, sequence);
  ++c.sent;
  c.lastSequence = sequence;
  Flush(c);
}

void MjpegStreamServer::Run() {
  const auto period = std::chrono::microseconds(1000000 / options_.fps);
  std::vector<pollfd> fds;
  std::vector<std::pair<Camera*, int>> owners;  // camera, 0 listen / 1 connection
  while (!stop_) {
    const auto now = SteadyClock::now();
    auto earliest = now + std::chrono::seconds(1);
    for (size_t i = 0; i < cameras_.size(); ++i) {
      Camera& c = *cameras_[i];
      if (c.next <= now) {
        Tick(static_cast<int>(i), c.sequence++);
        c.next += period;
        // A server that fell behind keeps its rate from now on instead of bursting.
        if (c.next < now) c.next = now + period;
      }
      earliest = std::min(earliest, c.next);
    }
    fds.clear();
    owners.clear();
    fds.push_back({wakeFd_[0], POLLIN, 0});
    owners.emplace_back(nullptr, 0);
    for (auto& c : cameras_) {
      fds.push_back({c->listenFd, POLLIN, 0});
      owners.emplace_back(c.get(), 0);
      if (c->conn >= 0) {
        // POLLOUT is asked for only while bytes are waiting; an idle socket is nearly always
        // writable and would make poll return at once, over and over.
        const short events = static_cast<short>(POLLIN | (c->off < c->out.size() ? POLLOUT : 0));
        fds.push_back({c->conn, events, 0});
        owners.emplace_back(c.get(), 1);
      }
    }
    // Rounded down to whole milliseconds: with 0.6 ms left poll does not wait, and the loop turns
    // until the tick is due.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - SteadyClock::now()).count();
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(wait, 0, 1000)));
    if (n <= 0) continue;
    // Entry 0 is the wake pipe, which has no owner; its only effect is to end the poll.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Camera& c = *owners[i].first;
      if (owners[i].second == 0) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // The new connection is accepted before the old one is closed, so it gets a different
        // descriptor number. The comparison further down depends on that to skip the old
        // connection's entry.
        const int fd = ::accept4(c.listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        // A camera serves its newest client: the one before it is gone by now.
        if (c.conn >= 0) ::close(c.conn);
        c.conn = fd;
        c.streaming = false;
        c.request.clear();
        c.out.clear();
        c.off = 0;
        c.peerPort = ntohs(peer.sin_port);
        ++c.accepted;
        continue;
      }
      if (c.conn != fds[i].fd) continue;  // replaced by a newer connection in this pass
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t got = ::recv(c.conn, buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          ::close(c.conn);
          c.conn = -1;
          c.streaming = false;
          c.out.clear();
          c.off = 0;
          c.queued = 0;
          continue;
        }
        // Once streaming has begun, input is still read, so that a close is noticed, but its bytes
        // are dropped.
        if (got > 0 && !c.streaming) {
          c.request.append(buf, static_cast<size_t>(got));
          if (c.request.find("\r\n\r\n") != std::string::npos) {
            c.streaming = true;
            c.out += "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=" + std::string(kBoundary) +
                     "\r\n\r\n";
          }
        }
      }
      Flush(c);
    }
  }
}

}  // namespace vistrel::testing
