// Load on the remote-console service: 200 loopback consoles asking for frames at
// the cadence of a remote source (every 300 ms) and 5 record-file readers, with an
// alarm broadcast every second. No reply may be lost, every broadcast must reach
// every console, and the resident memory must not grow with the run.
// The run lasts 3 s; VISTREL_RWC_LOAD_SECONDS sets a longer one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "RwcConsole.h"
#include "core/platform/Clock.h"
#include "testsupport/TestSupport.h"

// Under AddressSanitizer freed blocks wait in a quarantine of up to 256 MiB (and 1 MiB
// per thread, 205 peer threads here), which
// would read as growth; a small one lets the resident size show what the service keeps.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8:thread_local_quarantine_size_kb=64"; }

namespace vistrel {
namespace {

using namespace vistrel::testing;

constexpr int kConsoles = 200;
constexpr int kReaders = 5;
constexpr int kCadenceMs = 300;

int64_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::string FrameRequest(int32_t uix) {
  return Str("") + Str(std::to_string(uix)) + I32(uix) + I64(63814564800000) + I32(0) + Zeros(12) + I32(0) + I32(0) +
         I32(0) + I32(90) + I32(0) + I32(0) + I32(0) + Zeros(12);
}

std::string StreamData(int32_t length, int32_t offset, const std::string& name) {
  return Str("") + I32(0) + I32(length) + I32(0) + I32(offset) + I32(0) + Str("") + Str(name) + Zeros(16);
}

struct Peer {
  TScriptedConsole console;
  bool reader = false;
  int64_t nextSend = 0;
  int sent = 0;
  int replies = 0;
  int broadcasts = 0;
  int32_t offset = 0;
  std::string in;
};

// Parses whole frames out of the peer's bytes.
void Drain(Peer& p, int64_t fileSize) {
  for (;;) {
    if (p.in.size() < 62) return;
    uint32_t length;
    std::memcpy(&length, p.in.data() + 30, 4);
    if (p.in.size() < 62 + length) return;
    const std::string payload = p.in.substr(62, length);
    p.in.erase(0, 62 + length);
    // envelope: header(4) type(4) inner ... code: find the code by the inner type's
    // known shape is not needed: the alarm is the only reply whose inner is type 5.
    int32_t type;
    std::memcpy(&type, payload.data() + 4, 4);
    if (type == 5) {
      ++p.broadcasts;
    } else {
      ++p.replies;
      if (p.reader && type == 18) p.offset = static_cast<int32_t>((p.offset + 65536) % fileSize);
    }
  }
}

TEST(RwcServerLoad, ConsolesAndReadersLoseNothing) {
  int seconds = 3;
  if (const char* e = std::getenv("VISTREL_RWC_LOAD_SECONDS")) seconds = std::max(1, std::atoi(e));
  TempDir dir;
  TFakeRwcCore core;
  core.storageDir = dir.Path();
  const int64_t fileSize = 4 * 1024 * 1024;
  WriteFileBytes(dir.File("load.jfs"), std::string(static_cast<size_t>(fileSize), 'r'));
  TRwcServerLimits limits;
  limits.BindAddress = "127.0.0.1";
  limits.MaxConnections = kConsoles + kReaders;
  // Every console connects before any logs in: all wait in the login share.
  limits.MaxLoginPending = kConsoles + kReaders;
  limits.MaxLoginPendingPerAddress = kConsoles + kReaders;
  limits.LoginTimeoutMs = 60000;
  TRwcServer server(core, limits);
  ASSERT_TRUE(server.Setup(0, true, "admin", "secret"));
  server.Activate();
  ASSERT_TRUE(server.Active());

  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kConsoles + kReaders; ++i) {
    auto p = std::make_unique<Peer>();
    ASSERT_TRUE(p->console.Connect(server.Port()));
    p->reader = i >= kConsoles;
    peers.push_back(std::move(p));
    // The server listens with a backlog of 5: consoles come in a few at a time, as
    // real ones do, instead of overflowing the kernel's accept queue.
    if (peers.size() % 4 == 0 || i + 1 == kConsoles + kReaders) {
      for (int64_t end = MonotonicMs() + 5000; server.ConnectionCount() < peers.size() && MonotonicMs() < end;) {
        ::usleep(1000);
      }
      ASSERT_EQ(server.ConnectionCount(), peers.size());
    }
  }
  auto send = [&](Peer& p) {
    bool ok;
    if (!p.reader) {
      ok = p.console.Request(3, 290, 9, FrameRequest(7));
    } else if (p.sent == 0) {
      ok = p.console.Request(1, 385, 18, StreamData(0, 0, "load.jfs"), 1);
    } else {
      ok = p.console.Request(1, 49, 18, StreamData(65536, p.offset, ""), 2);
    }
    ASSERT_TRUE(ok);
    ++p.sent;
  };
  auto pump = [&](int waitMs) {
    std::vector<pollfd> fds;
    for (auto& p : peers) fds.push_back({p->console.Fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), waitMs) <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[131072];
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        ADD_FAILURE() << "the server closed console " << i;
        ::shutdown(fds[i].fd, SHUT_RDWR);
        continue;
      }
      peers[i]->in.append(buf, static_cast<size_t>(n));
      Drain(*peers[i], fileSize);
    }
  };
  auto allAnswered = [&] {
    for (auto& p : peers) {
      if (p->replies != p->sent) return false;
    }
    return true;
  };

  // Warm-up: every console logs in with its first request.
  for (auto& p : peers) send(*p);
  for (int64_t end = MonotonicMs() + 20000; !allAnswered() && MonotonicMs() < end;) pump(50);
  if (!allAnswered()) {
    int shown = 0;
    for (auto& l : core.Lines()) {
      if (l.find("started") == std::string::npos && shown++ < 20) ADD_FAILURE() << l;
    }
  }
  ASSERT_TRUE(allAnswered());
  const int64_t residentStart = ResidentBytes();

  int broadcasts = 0;
  const int64_t start = MonotonicMs();
  int64_t nextBroadcast = start + 1000;
  for (size_t i = 0; i < peers.size(); ++i) peers[i]->nextSend = start + static_cast<int64_t>(i) % kCadenceMs;
  int64_t residentMid = 0;
  while (MonotonicMs() - start < seconds * 1000) {
    const int64_t now = MonotonicMs();
    for (auto& p : peers) {
      // A remote source asks again on its cadence; a reader reads on as each piece arrives.
      if (p->reader ? p->replies == p->sent : now >= p->nextSend) {
        send(*p);
        p->nextSend = now + kCadenceMs;
      }
    }
    if (now >= nextBroadcast) {
      EXPECT_EQ(server.BroadcastRwcPacket(307, std::make_unique<TVdsPacket>(), 3), kConsoles + kReaders);
      ++broadcasts;
      nextBroadcast += 1000;
    }
    if (residentMid == 0 && now - start >= seconds * 500) residentMid = ResidentBytes();
    pump(10);
  }
  // One more request each carries the last broadcast out; then everything is answered.
  for (int64_t end = MonotonicMs() + 20000; !allAnswered() && MonotonicMs() < end;) pump(50);
  for (auto& p : peers) send(*p);
  auto done = [&] {
    if (!allAnswered()) return false;
    for (auto& p : peers) {
      if (p->broadcasts != broadcasts) return false;
    }
    return true;
  };
  for (int64_t end = MonotonicMs() + 20000; !done() && MonotonicMs() < end;) pump(50);
  int64_t sent = 0;
  for (auto& p : peers) {
    EXPECT_EQ(p->replies, p->sent);
    EXPECT_EQ(p->broadcasts, broadcasts);
    sent += p->sent;
  }
  const int64_t residentEnd = ResidentBytes();
  RecordProperty("requests", static_cast<int>(sent));
  RecordProperty("broadcasts", broadcasts);
  RecordProperty("resident_start_kb", static_cast<int>(residentStart / 1024));
  RecordProperty("resident_end_kb", static_cast<int>(residentEnd / 1024));
  std::printf("requests %lld, broadcasts %d, resident %lld kB -> %lld kB -> %lld kB\n", static_cast<long long>(sent),
              broadcasts, static_cast<long long>(residentStart / 1024), static_cast<long long>(residentMid / 1024),
              static_cast<long long>(residentEnd / 1024));
  EXPECT_GE(broadcasts, seconds - 1);
  // Flat: the second half of the run adds next to nothing (under AddressSanitizer,
  // no more than its quarantines can hold: 8 MiB and 64 KiB per thread).
  // ThreadSanitizer keeps a growing history of every access, so resident memory says
  // nothing about ours there; its run checks the replies and broadcasts only.
#if !defined(__SANITIZE_THREAD__)
#if defined(__SANITIZE_ADDRESS__)
  const int64_t allowance = 32LL * 1024 * 1024;
#else
  const int64_t allowance = 8LL * 1024 * 1024;
#endif
  EXPECT_LT(residentEnd - std::max(residentMid, residentStart), allowance);
#endif
  server.Deactivate();
}

}  // namespace
}  // namespace vistrel
