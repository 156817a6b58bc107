#pragma once
// WM_COPYDATA between processes. A receiving process listens on a SOCK_SEQPACKET Unix
// socket <rundir>/wnd-<handle>.sock, where the handle is the number passed on command
// lines (the receiver's process id). One datagram is dwData as 32-bit little-endian
// followed by the data bytes; the reply is the handler's result as 32-bit
// little-endian. Only a peer of the same user is served (SO_PEERCRED).
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/platform/MessageLoop.h"
#include "core/platform/Thread.h"

namespace vistrel {

// The most data bytes one message carries; a longer datagram is refused unread.
constexpr size_t kMaxCopyDataBytes = 65536;
// How long a sender waits for the receiver's answer unless told otherwise.
constexpr int kCopyDataTimeoutMs = 10000;

// What the handler of WM_COPYDATA gets through lParam (a pointer, valid while the
// handler runs, as the copy-data structure is on Windows). wParam is the sender's
// process id, the handle by which it can be answered.
struct TCopyDataStruct {
  uint32_t dwData = 0;
  uint32_t cbData = 0;
  const void* lpData = nullptr;
  pid_t senderPid = 0;  // from SO_PEERCRED, as the kernel saw it at connect
  uid_t senderUid = 0;
};

// The socket of a receiver handle.
std::string CopyDataSocketPath(uint32_t handle);

// Listens for the messages addressed to `handle` and delivers each as WM_COPYDATA
// sent to `target` (on the target's thread); the handler's result is the answer. The
// socket is served by a thread of its own, so a sender is answered while the target's
// thread pumps messages. Destroy it on the target's thread.
class TCopyDataReceiver {
 public:
  // Raises EOSError when the socket cannot be set up.
  TCopyDataReceiver(uint32_t handle, HWND target);
  ~TCopyDataReceiver();
  TCopyDataReceiver(const TCopyDataReceiver&) = delete;
  TCopyDataReceiver& operator=(const TCopyDataReceiver&) = delete;
  uint32_t Handle() const { return handle_; }
  const std::string& Path() const { return path_; }

  struct State;

 private:
  uint32_t handle_;
  std::string path_;
  std::shared_ptr<State> state_;
  std::shared_ptr<TThread> thread_;
};

// A sender that keeps one connection to its receiver for all its messages, so that a
// process that has run short of descriptors still reaches it (the guardian link's
// keep-alive): only a connection found broken (the receiver started again) is made
// anew. Any thread may send; one message travels at a time.
class TCopyDataLink {
 public:
  explicit TCopyDataLink(uint32_t handle);
  ~TCopyDataLink();
  TCopyDataLink(const TCopyDataLink&) = delete;
  TCopyDataLink& operator=(const TCopyDataLink&) = delete;
  uint32_t Handle() const { return handle_; }
  // Connects now unless connected (while descriptors are still there); false when
  // nobody listens.
  bool Connect(int timeoutMs = kCopyDataTimeoutMs);
  // As SendCopyData, over the kept connection. A send made while this thread is already
  // inside one of this link (a handler it served meanwhile sends again) goes over a
  // connection of its own.
  bool Send(uint32_t dwData, const void* data, size_t size, int32_t& result, int timeoutMs = kCopyDataTimeoutMs);
  // Why the last send failed ("" after a success), for the log.
  std::string LastError();

 private:
  bool ConnectLocked(int64_t deadline);
  void DropLocked();

  const uint32_t handle_;
  std::mutex mutex_;
  std::atomic<std::thread::id> sender_{};
  int fd_ = -1;
  // Answers still owed on the connection to sends that gave up waiting: the next
  // answers read are theirs.
  uint32_t owed_ = 0;
  std::string lastError_;
};

// Sends one message to the receiver `handle` and waits up to timeoutMs (INFINITE: no
// limit) for its answer. False when nobody received it: no such receiver, a receiver
// of another user, no answer in time, or the data is too long. A thread with a message
// loop serves sends addressed to it while it waits, as SendMessage does, so two
// processes that send to each other at once cannot deadlock.
bool SendCopyData(uint32_t handle, uint32_t dwData, const void* data, size_t size, int32_t& result,
                  int timeoutMs = kCopyDataTimeoutMs);

}  // namespace vistrel
