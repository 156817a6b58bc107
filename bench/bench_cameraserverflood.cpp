// A hostile camera server on loopback: once a camera-server camera has connected,
// it floods the connection with picture frames whose time is 0 (no date), each
// announcing `payload` bytes, as fast as the socket takes them. The camera is
// polled every 100 ms, its socket events run on this thread, for at most 3 s or
// until the camera gives the connection up.
//
//   BM_CameraServerFlood/<payload MiB>
//
// Counters: "peak MiB" (the process's peak resident memory over the run, above what
// it was before the connection), "stopped" (1 when the camera gave the connection
// up), "ms to stop".
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/Checksum.h"
#include "core/capture/CommProtocolCamera.h"
#include "core/net/BaseCommunicationProtocol.h"
#include "core/platform/MessageLoop.h"

namespace {

using namespace vistrel;

// The process's peak resident memory (VmHWM) in bytes.
double PeakRss() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0;
}

// Lowers the peak mark to what is resident now.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class HostileServer {
 public:
  explicit HostileServer(uint32_t payload) : frame_(kPacketHeaderSize + payload, 'x') {
    TPacketHeader h;
    h.SyncId = kSyncIdCaptureServer;
    h.Command = PCMD_JPEG_FRAME;
    h.PayloadLength = payload;
    h.TimeStamp = 0;
    h.Checksum = CalcChecksum(reinterpret_cast<const uint8_t*>(frame_.data()) + kPacketHeaderSize, payload);
    h.Write(reinterpret_cast<uint8_t*>(frame_.data()));
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~HostileServer() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    if (conn_ >= 0) ::close(conn_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Run() {
    conn_ = ::accept(listen_, nullptr, nullptr);
    if (conn_ < 0) return;
    while (!stop_) {
      if (::send(conn_, frame_.data(), frame_.size(), MSG_NOSIGNAL) <= 0) return;
    }
  }
  std::string frame_;
  int listen_ = -1;
  std::atomic<int> conn_{-1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_CameraServerFlood(benchmark::State& state) {
  MessageLoop::SetMainThread();
  const auto payload = static_cast<uint32_t>(state.range(0)) << 20;
  for (auto _ : state) {
    std::atomic<int> stops{0};
    MessageTarget window([&](TMessage& m) {
      if (m.msg == WM_USER + 1) ++stops;
      return intptr_t{0};
    });
    HostileServer server(payload);
    TThreadCommProtocolCamera2 camera(window.Handle());
    camera.SetConnection("127.0.0.1", "", "", server.Port());
    ResetPeak();
    const double before = PeakRss();
    const auto start = std::chrono::steady_clock::now();
    camera.Connect();
    auto elapsed = [&] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    while (stops == 0 && elapsed() < 3000) {
      MessageLoop::Current().WaitWithMessages([&] { return stops > 0; }, 100);
      try {
        camera.ReloadImage();
      } catch (const std::exception&) {
        break;
      }
    }
    state.counters["stopped"] = stops > 0 ? 1 : 0;
    state.counters["ms to stop"] = elapsed();
    state.counters["peak MiB"] = (PeakRss() - before) / (1024.0 * 1024.0);
    camera.DisconnectSocket();
  }
}

}  // namespace

BENCHMARK(BM_CameraServerFlood)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
