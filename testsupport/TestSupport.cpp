/*
 * Gives tests process-level resources and ways to watch them. The temporary folder, environment
 * override, held port, taken descriptors and child process are each acquired in a constructor and
 * given back in the destructor, so scope decides their lifetime. A constructor that throws gets no
 * destructor call, which is why some of them clean up before throwing. The free functions read
 * /proc for listeners, threads and descriptors, or poll a condition against a deadline on the
 * monotonic clock. Bytes appends to one string and returns itself, so calls chain in the order the
 * bytes are laid out.
 */
#include "testsupport/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/platform/Clock.h"
#include "core/platform/Errors.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Process.h"

namespace vistrel::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the six X characters in
  // tmpl itself, so path_ may be taken only after it succeeds.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vistrel-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. had_
  // tells an unset variable from one set to "", so the destructor can unset the former and restore
  // the latter.
  const char* old = std::getenv(name.c_str());
  had_ = old != nullptr;
  if (had_) old_ = old;
  setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

uint16_t FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  // bind with port 0 makes the kernel choose a port; getsockname writes that choice back into a,
  // in network byte order.
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

NoListenerPort::NoListenerPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // fd_ is closed here because the destructor does not run for an object whose constructor
    // threw.
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot hold a loopback port");
  }
  port_ = ntohs(a.sin_port);
}

NoListenerPort::~NoListenerPort() { close(fd_); }

DescriptorsExhausted::DescriptorsExhausted(int limit) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) throw std::runtime_error("getrlimit failed");
  // The limit is only ever lowered: a soft limit already at or below it stays, and limitChanged_
  // stays false so that Release leaves it alone.
  if (r.rlim_cur > static_cast<rlim_t>(limit)) {
    oldSoftLimit_ = r.rlim_cur;
    r.rlim_cur = static_cast<rlim_t>(limit);
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) throw std::runtime_error("setrlimit failed");
    limitChanged_ = true;
  }
  const int model = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (model < 0) {
    // Without this call the lowered limit would outlive the failed constructor, as no destructor
    // follows the throw.
    Release();
    throw std::runtime_error("cannot open /dev/null");
  }
  taken_.push_back(model);
  for (;;) {
    // Duplicating from 0 takes the lowest free number each time, so gaps between open descriptors
    // are filled too. With a limit of 1024 and just 0, 1 and 2 open before, taken_ ends up with 3
    // to 1023, which is 1021 entries.
    const int fd = fcntl(model, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) break;
      Release();
      throw std::runtime_error("cannot take descriptors");
    }
    taken_.push_back(fd);
  }
}

DescriptorsExhausted::~DescriptorsExhausted() { Release(); }

void DescriptorsExhausted::ReleaseOne() {
  if (taken_.empty()) return;
  close(taken_.back());
  taken_.pop_back();
}

// A second call does nothing, since the list is empty and the flag cleared, so an early Release
// and the destructor can both run. The limits are read again so that only the soft one changes.
void DescriptorsExhausted::Release() {
  for (int fd : taken_) close(fd);
  taken_.clear();
  if (limitChanged_) {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = static_cast<rlim_t>(oldSoftLimit_);
    setrlimit(RLIMIT_NOFILE, &r);
    limitChanged_ = false;
  }
}

// A file that cannot be opened gives "", the same as an empty file.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

namespace {
// Copies the value's bytes in the host's own order, so the fixtures are little-endian on a
// little-endian machine: there i32(1) appends 01 00 00 00.
template <class T>
void Append(std::string& d, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  d.append(b, sizeof v);
}
}  // namespace

Bytes& Bytes::i32(int32_t v) {
  Append(data_, v);
  return *this;
}
Bytes& Bytes::i16(int16_t v) {
  Append(data_, v);
  return *this;
}
Bytes& Bytes::i64(int64_t v) {
  Append(data_, v);
  return *this;
}
Bytes& Bytes::u8(uint8_t v) {
  data_ += static_cast<char>(v);
  return *this;
}
Bytes& Bytes::f64(double v) {
  Append(data_, v);
  return *this;
}
Bytes& Bytes::raw(const std::string& s) {
  data_ += s;
  return *this;
}
Bytes& Bytes::raw(std::initializer_list<uint8_t> b) {
  for (uint8_t c : b) data_ += static_cast<char>(c);
  return *this;
}
Bytes& Bytes::zeros(size_t n) {
  data_.append(n, '\0');
  return *this;
}
// The count is in bytes, without a terminator: str("ab") appends 02 00 00 00 61 62, and an empty
// string four zero bytes.
Bytes& Bytes::str(const std::string& s) {
  i32(static_cast<int32_t>(s.size()));
  data_ += s;
  return *this;
}

// Only Exception is caught; an exception of an unrelated type passes through to the caller.
std::string ErrorMessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(no error)";
}

bool HaveProgram(const std::string& name) {
  const std::string cmd = "command -v " + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool PeersRequired() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string value = ci;
  // The comparison is exact, so an empty CI counts as unset while "False" counts as CI.
  return !value.empty() && value != "0" && value != "false";
}

TestProcess::TestProcess(const std::string& program, const std::vector<std::string>& args)
    : pid_(StartProcess(program, args).processId) {}

TestProcess::~TestProcess() { KillProcess(pid_, 1000); }

bool LoopbackListening(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(in, line))
    if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
  return false;
}

std::set<std::string> ProcessThreads() {
  std::set<std::string> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(e.path().filename());
  return ids;
}

std::set<std::string> ProcessDescriptors() {
  std::set<std::string> held;
  struct stat listing {};
  // Walking the directory opens a descriptor on it, which would show up in the result. Its device
  // and inode are noted first so that the loop can leave it out.
  if (stat("/proc/self/fd", &listing) != 0) return held;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    // stat follows the link to the open object; an entry that can no longer be resolved is
    // skipped.
    if (stat(e.path().c_str(), &st) != 0) continue;
    if (st.st_dev == listing.st_dev && st.st_ino == listing.st_ino) continue;  // this listing's own
    held.insert(e.path().filename().string() + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  }
  return held;
}

std::vector<std::string> NewSince(const std::set<std::string>& before, const std::set<std::string>& now) {
  std::vector<std::string> added;
  // set_difference needs both ranges sorted alike, which std::set guarantees.
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
  return added;
}

bool WaitUntil(const std::function<bool()>& cond, int ms) {
  const int64_t deadline = MonotonicMs() + ms;
  // The condition comes before the deadline check, so it is tried once even with ms 0, and once
  // more after the last sleep.
  while (!cond()) {
    if (MonotonicMs() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Splits the wait into slices of at most 5 ms. A timeout of 12 is waited as about 5, 5 and 2; 0
// gives a single look, and a negative timeout has no deadline.
int PumpUntil(const std::function<bool()>& until, int timeoutMs) {
  constexpr int kLookMs = 5;
  MessageLoop& loop = MessageLoop::Current();
  const int64_t deadline = timeoutMs < 0 ? -1 : MonotonicMs() + timeoutMs;
  for (;;) {
    const int64_t left = deadline < 0 ? kLookMs : std::max<int64_t>(0, deadline - MonotonicMs());
    const int result = loop.WaitWithMessages(until, static_cast<int>(std::min<int64_t>(left, kLookMs)));
    // WAIT_TIMEOUT here ends just one slice; any other result goes to the caller at once.
    if (result != WAIT_TIMEOUT) return result;
    if (deadline >= 0 && MonotonicMs() >= deadline) return WAIT_TIMEOUT;
  }
}

}  // namespace vistrel::testing
