// The remote-console service under hostile peers on loopback, measured once each:
//   - PeakMemory: 32 peers that never log in each announce a 64 MiB frame and send
//     40 MiB of it; the counter is the process's peak resident memory above what it
//     held before (the peers' own 40 MiB buffer is held before);
//   - ConsoleLogins: 64 slow peers (a byte a second, reconnecting when dropped) hold
//     what they can while a console tries to log in 20 times; the counter is the
//     share of its logins that were answered within 1.5 s.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/Checksum.h"
#include "core/base/Scrambler.h"
#include "core/platform/Clock.h"
#include "core/records/VrmPacket.h"
#include "core/server/RwcServer.h"

namespace vistrel {
namespace {

// Two one-shot benchmarks start a real server on a loopback port and play its clients with raw
// sockets from threads of the same process. The stub video source and host let the server run
// without cameras, storage or logs. The benchmarks share the helpers that build frames, connect
// and send, and a holder that starts the server and stops it at scope end. Results leave as
// counters, so the timing column is secondary. Client threads are joined before the server they
// talk to is destroyed.
class NoVideo : public IRwcVideoOps {
 public:
  // One camera gives the login's list request something to answer with.
  void GetCameraList(TVdsPacketCameraList& list) override { list.Add("Gate", TCameraStatusBytes{}); }
  bool CameraFrameByUniix(int32_t, TStream&, TCameraFrameInfo&) override { return false; }
  bool CameraThumbByUniix(int32_t, TStream&, TCameraFrameInfo&) override { return false; }
  void CameraAction(int32_t, int32_t) override {}
  std::vector<std::string> ListCaptureDevices() override { return {}; }
  bool CheckConnection(const TVdsCheckConnectionPacket&, std::string&) override { return false; }
  void AddSourceFromDescription(const TVdsCheckConnectionPacket&) override {}
  void CameraInfoByUniix(int32_t, TCameraStatusBytes&) override {}
  void CameraUpdateByUniix(int32_t, const TCameraSettingsBytes&) override {}
  void GetThumbnails(TThumbList&) override {}
};

class QuietHost : public IRwcServerHost {
 public:
  IRwcVideoOps& Video() override { return video_; }
  bool IsTerminating() override { return false; }
  void LogMsg(const std::string&, TCameraLogAdvancedInfo) override {}
  void LogText(const std::string&, TCameraLogAdvancedInfo) override {}
  std::string GetStorageDir() override { return "/nonexistent"; }
  // Refuses every query; the completion is neither kept nor called.
  bool QueueLogQuery(const TEventCond&, TBaseCommunicationProtocol*, TRwcLogQueryCompletion) override { return false; }

 private:
  NoVideo video_;
};

// The checksum is taken as given, so a caller can announce a payload it never sends in full.
std::string Header(uint32_t command, uint32_t length, uint16_t checksum) {
  TPacketHeader h;
  h.SyncId = kSyncIdRemoteConsole;
  h.Command = command;
  h.PayloadLength = length;
  h.Checksum = checksum;
  std::string bytes(kPacketHeaderSize, '\0');
  h.Write(reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

// One complete frame, header then payload, with length and checksum computed over the serialized
// envelope. The name and password must match those given to Setup in Server.
std::string LoginFrame() {
  TRwcPacket envelope(ScrambleString("admin"), nullptr, SCMD_VDS_GETCAMERALIST, kRwcKindVideo,
                      ScrambleString("secret"));
  TMemoryStream s;
  envelope.WriteToStream(s);
  const std::string payload(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
  return Header(PCMD_RWC, static_cast<uint32_t>(payload.size()), CalcChecksum(payload.data(), payload.size())) +
         payload;
}

// Returns a blocking socket that the caller must close, or -1 when the connection fails.
int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a send to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole benchmark process.
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The key must include the colon: what follows it is parsed as a number, skipping blanks and
// stopping before the unit, so "VmRSS:   5120 kB" gives 5120. Without a matching line the result
// is 0.
int64_t StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key)));
  }
  return 0;
}

struct Server {
  QuietHost host;
  // Declared after host, so it is destroyed first: the server holds a reference to the host.
  std::unique_ptr<TRwcServer> server;
  Server() {
    TRwcServerLimits limits;
    limits.BindAddress = "127.0.0.1";
    server = std::make_unique<TRwcServer>(host, limits);
    server->Setup(0, true, "admin", "secret");
    server->Activate();
  }
  ~Server() { server->Deactivate(); }
};

void PeakMemory(benchmark::State& state) {
  for (auto _ : state) {
    const std::string body(40u << 20, 'x');
    Server s;
    const uint16_t port = s.server->Port();
    // The temporary stream is flushed and closed at the end of this statement, so the reset takes
    // effect before the baseline is read.
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const int64_t before = StatusKiB("VmRSS:");
    std::vector<std::thread> peers;
    for (int i = 0; i < 32; ++i) {
      // Captures by reference; port and body outlive the threads because of the join below.
      peers.emplace_back([&] {
        const int fd = Connect(port);
        if (fd < 0) return;
        const std::string header = Header(PCMD_RWC, 64u << 20, 0);
        // A failed send just ends this peer, since being dropped by the server is a valid outcome.
        if (SendAll(fd, header.data(), header.size())) SendAll(fd, body.data(), body.size());
        ::close(fd);
      });
    }
    for (auto& t : peers) t.join();
    // KiB to MiB. If everything sent were kept at once, this would show at least 32 x 40 = 1280.
    state.counters["peak_rss_above_start_MiB"] = static_cast<double>(StatusKiB("VmHWM:") - before) / 1024.0;
  }
}
BENCHMARK(PeakMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void ConsoleLogins(benchmark::State& state) {
  for (auto _ : state) {
    Server s;
    const uint16_t port = s.server->Port();
    std::atomic<bool> stop{false};
    std::thread slow([&] {
      // -1 marks a free slot, which the next round tries to fill.
      std::vector<int> fds(64, -1);
      int64_t nextByte = 0;
      while (!stop) {
        for (auto& fd : fds) {
          if (fd < 0) fd = Connect(port);
        }
        if (MonotonicMs() >= nextByte) {
          for (int fd : fds) {
            // MSG_DONTWAIT keeps one full socket from stalling the other 63.
            if (fd >= 0) ::send(fd, "\xff", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          nextByte = MonotonicMs() + 1000;
        }
        std::vector<pollfd> p;
        // Entries stay parallel to fds; poll ignores the negative ones.
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        ::poll(p.data(), p.size(), 50);
        for (size_t i = 0; i < fds.size(); ++i) {
          if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[4096];
          if (::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) <= 0) {  // dropped: come again at once
            ::close(fds[i]);
            fds[i] = -1;
          }
        }
      }
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the slow peers take their places
    const std::string login = LoginFrame();
    int in = 0;
    constexpr int kTries = 20;
    for (int i = 0; i < kTries; ++i) {
      const int fd = Connect(port);
      // A failed connection still counts as a try, so it lowers the share.
      if (fd < 0) continue;
      SendAll(fd, login.data(), login.size());
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      // Receives only after poll reports something, so a silent server costs 1.5 s and never
      // blocks the loop. A closed connection yields 0 and is not counted; any received byte
      // counts.
      if (::poll(&p, 1, 1500) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) ++in;
      ::close(fd);
    }
    // Must precede the join; the thread checks the flag once a round, whose poll waits at most 50
    // ms.
    stop = true;
    slow.join();
    // Raw counts: 15 in of 20 tried means a share of 75%.
    state.counters["console_logins_in"] = in;
    state.counters["console_logins_tried"] = kTries;
  }
}
BENCHMARK(ConsoleLogins)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vistrel
