#pragma once
// Helpers shared by every test program: temporary folders, free loopback ports,
// environment overrides and hand-built byte fixtures.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "core/platform/PowerMonitor.h"

namespace vistrel::testing {

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now (another test may take
// it at any time: for "nobody listens here" use NoListenerPort).
uint16_t FreeTcpPort();

// A port on 127.0.0.1 where nobody listens for as long as this object lives: a
// bound socket that never listens holds it, so a connect is refused (10061) and no
// parallel test can take the port.
class NoListenerPort {
 public:
  NoListenerPort();
  ~NoListenerPort();
  NoListenerPort(const NoListenerPort&) = delete;
  NoListenerPort& operator=(const NoListenerPort&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Takes every free descriptor of the process for as long as it lives (the soft
// limit is lowered to at most limit first, and restored after), so the next
// socket, accept or eventfd fails with EMFILE. Release() gives them back early.
class DescriptorsExhausted {
 public:
  explicit DescriptorsExhausted(int limit = 1024);
  ~DescriptorsExhausted();
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
  void Release();
  // Gives back one descriptor, for the one socket the test itself needs.
  void ReleaseOne();

 private:
  std::vector<int> taken_;
  unsigned long long oldSoftLimit_ = 0;
  bool limitChanged_ = false;
};

// A program a test starts (a real peer), killed when the test leaves.
class TestProcess {
 public:
  TestProcess(const std::string& program, const std::vector<std::string>& args);
  ~TestProcess();
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Whether something listens on 127.0.0.1:port, read from /proc/net/tcp: a peer that
// serves a single connection (ffmpeg's HTTP server) is not used up by the probe.
bool LoopbackListening(uint16_t port);

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

// Builds byte fixtures by hand: little-endian integers and raw text.
class Bytes {
 public:
  Bytes& i32(int32_t v);
  Bytes& u32(uint32_t v) { return i32(static_cast<int32_t>(v)); }
  Bytes& i16(int16_t v);
  Bytes& i64(int64_t v);
  Bytes& u8(uint8_t v);
  Bytes& f64(double v);
  Bytes& raw(const std::string& s);
  Bytes& raw(std::initializer_list<uint8_t> b);
  Bytes& zeros(size_t n);
  // 32-bit count, then the bytes as given (already Windows-1250).
  Bytes& str(const std::string& s);
  const std::string& data() const { return data_; }
  std::vector<uint8_t> vec() const { return {data_.begin(), data_.end()}; }
  size_t size() const { return data_.size(); }

 private:
  std::string data_;
};

// The message of the vistrel::Exception that f raises, or "(no error)".
std::string ErrorMessageOf(const std::function<void()>& f);

// Waits on this thread's message loop, dispatching messages, until `until` holds: as
// MessageLoop::WaitWithMessages (same results), but it also looks at the condition
// every 5 ms, for conditions that a test's threads, a peer process or a port change
// without waking the loop (the product's own waits never look in slices).
int PumpUntil(const std::function<bool()>& until, int timeoutMs);

// Looks at cond every 10 ms, without running messages, for up to ms (a peer process,
// a file, a thread's state); true when it held.
bool WaitUntil(const std::function<bool()>& cond, int ms = 60000);

// What the process holds right now, to compare a test's own leftovers with: the ids
// of its threads, and its open descriptors each as "fd device:inode" (a number that
// another descriptor took over in between counts as new). Other threads of the
// process (a sanitizer's helper, a thread still ending after its join) come and go
// by themselves, so a test looks only at what is new since its start (NewSince),
// never at a count.
std::set<std::string> ProcessThreads();
std::set<std::string> ProcessDescriptors();
// What `now` holds that `before` did not.
std::vector<std::string> NewSince(const std::set<std::string>& before, const std::set<std::string>& now);

// Which programs of a system are present (apt peers), for skipping with a clear reason.
bool HaveProgram(const std::string& name);

// Whether a real peer that is missing or fails to start fails its test: under CI (the
// variable CI set, as CI services set it; not "0" or "false") the test command has
// installed every peer, so a skip there would hide a broken peer behind a pass. On a
// developer's machine without the package the test skips with the reason.
bool PeersRequired();

}  // namespace vistrel::testing

// Leaves the test for a real peer that is not there, with the reason streamed after it:
//   if (!server.Error().empty()) VISTREL_PEER_MISSING() << server.Error();
// a skip on a developer's machine, a failure under CI (PeersRequired).
#define VISTREL_PEER_MISSING()                                                                            \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__,                                                            \
                           ::vistrel::testing::PeersRequired() ? "Real peer missing under CI: " : "",     \
                           ::vistrel::testing::PeersRequired() ? ::testing::TestPartResult::kFatalFailure \
                                                               : ::testing::TestPartResult::kSkip)

namespace vistrel::testing {

// A power supply that always reports mains and no battery.
class SteadyPowerSupply : public TPowerSupply {
 public:
  TPowerStatus ReadStatus() override { return {}; }
};

}  // namespace vistrel::testing
