#pragma once
// Test peers on loopback: a scripted TCP peer that accepts connections and runs a
// script against each, a SOCKS proxy (dante) started for the test, and the few
// raw socket settings the network tests need. They speak to the system directly, not
// through the code under test.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/TestSupport.h"

namespace vistrel::testing {

// One accepted connection as the script sees it. Every wait is limited, so a
// script never hangs a test.
class PeerSocket {
 public:
  explicit PeerSocket(int fd) : fd_(fd) {}
  ~PeerSocket();
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;
  // Exactly n bytes, or fewer when the other side closed or timeoutMs passed.
  std::string Read(size_t n, int timeoutMs = 5000);
  // Bytes up to and including the first zero byte (SOCKS 4 fields).
  std::string ReadUntilZero(int timeoutMs = 5000);
  // Everything until the other side closes (or timeoutMs passes).
  std::string ReadAll(int timeoutMs = 5000);
  void Send(const std::string& bytes);
  // Waits until the other side closes; true when it did within timeoutMs.
  bool WaitClosed(int timeoutMs = 5000);
  // Waits until bytes can be read (or the other side closed); false after timeoutMs.
  bool WaitReadable(int timeoutMs);
  // The other side closed the connection (seen by a read).
  bool Closed() const { return closed_; }
  void Close();
  // Closes with a reset instead of an orderly close.
  void Reset();
  int fd() const { return fd_; }

 private:
  // One recv into buf; a closed or failed connection is remembered.
  ssize_t Receive(char* buf, size_t size);
  int fd_;
  bool closed_ = false;
};

// Listens on 127.0.0.1 (a free port) and runs the script for each accepted
// connection, one after another, on its own thread. Stops and joins in the destructor.
class ScriptedPeer {
 public:
  using Script = std::function<void(PeerSocket&)>;
  explicit ScriptedPeer(Script script, int connections = 1);
  ~ScriptedPeer();
  uint16_t Port() const { return port_; }
  // Waits until every script has returned (true) or timeoutMs passed.
  bool WaitDone(int timeoutMs = 10000);
  // What a script wants the test to see.
  std::string Note() const;
  void SetNote(const std::string& s);

 private:
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
  mutable std::mutex noteMutex_;
  std::string note_;
};

// dante-server on loopback, with its configuration in a TempDir, stopped in the
// destructor. Installed() false when danted is missing.
class DanteProxy {
 public:
  DanteProxy();
  ~DanteProxy();
  bool Installed() const { return installed_; }
  bool Available() const { return pid_ > 0; }
  uint16_t Port() const { return port_; }
  const std::string& Error() const { return error_; }
  std::string Log() const;

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  int pid_ = -1;
  bool installed_ = false;
  std::string error_;
};

// Connects to 127.0.0.1:port until it accepts or timeoutMs passes.
bool WaitForPort(uint16_t port, int timeoutMs);

// A socket listening on 127.0.0.1 (port 0: a free one) that accepts only when told.
// Ok() false when the port cannot be had.
class ListeningSocket {
 public:
  explicit ListeningSocket(uint16_t port = 0);
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  bool Ok() const { return fd_ >= 0; }
  uint16_t Port() const { return port_; }
  // The next connection (its descriptor, for a PeerSocket), or -1 after timeoutMs.
  int Accept(int timeoutMs = 5000);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Raw settings of a socket descriptor.
bool IsCloseOnExec(int fd);
// A close then resets the connection instead of ending it in order.
void SetResetOnClose(int fd);
void SetSendTimeout(int fd, int ms);
void SetReceiveBufferSize(int fd, int bytes);
// True when fd becomes readable within timeoutMs.
bool WaitReadable(int fd, int timeoutMs);
bool IsExecutable(const std::string& path);

}  // namespace vistrel::testing
