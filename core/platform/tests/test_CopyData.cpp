/*
 * Exercises the copy-data channel over Unix sequenced-packet sockets from both ends: SendCopyData
 * against a TCopyDataReceiver, raw sockets against the receiver, and SendCopyData against a
 * hand-made listener. The receiver hands a datagram to a MessageTarget as WM_COPYDATA, and the
 * handler's result travels back as the reply. That handler runs on the main thread, so the tests
 * pump the main loop while a peer on another thread or in a child process waits. The socket paths
 * follow XDG_RUNTIME_DIR, which the fixture points at a temporary folder before a test body runs.
 */
#include "core/platform/CopyData.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/platform/Clock.h"
#include "core/platform/Folders.h"
#include "core/platform/Process.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

// Upper bound in ms for pumping: a condition that never comes true fails the test instead of
// hanging it.
constexpr int kLongMs = 10000;

class CopyDataTest : public ::testing::Test {
 protected:
  void SetUp() override { MessageLoop::SetMainThread(); }
  // Must stand before env, whose initializer reads runtime.Path(). Members are destroyed in
  // reverse, so env goes before the folder it names.
  testing::TempDir runtime;
  testing::ScopedEnv env{"XDG_RUNTIME_DIR", runtime.Path()};
  // A handle of our own choosing, so that tests can run a receiver and a raw peer.
  static constexpr uint32_t kHandle = 4000001;

  // True only for WAIT_OBJECT_0, so a time-out and a wait ended for another reason both count as
  // failure.
  bool PumpUntil(const std::function<bool()>& cond) {
    return vistrel::testing::PumpUntil(cond, kLongMs) == WAIT_OBJECT_0;
  }
  // Connects without SendCopyData, so that a test decides the exact bytes. The caller closes the
  // descriptor; -1 means nobody accepted. SOCK_SEQPACKET keeps message boundaries, which the
  // length checks of the wire tests depend on.
  static int ConnectRaw(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // Also true when the peer has closed, since poll reports that as an event too. The recv that
  // follows tells the cases apart: 0 bytes means closed, more means a reply.
  static bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
};

// What the handler saw, kept for checks after the call. count tells a new delivery from values
// left by an earlier one.
struct Seen {
  uint32_t dwData = 0;
  std::string data;
  uintptr_t wParam = 0;
  pid_t senderPid = 0;
  uid_t senderUid = 0;
  bool onMainThread = false;
  int count = 0;
};

// The handler writes into seen by reference, so seen must be declared before the target and
// outlive it. result is copied and becomes the reply to the sender.
MessageHandler Recorder(Seen& seen, intptr_t result) {
  return [&seen, result](TMessage& m) -> intptr_t {
    if (m.msg != WM_COPYDATA) return 0;
    const auto* cds = reinterpret_cast<const TCopyDataStruct*>(m.lParam);
    seen.dwData = cds->dwData;
    // Copied by cbData, not as a C string, so a zero byte inside the data is kept.
    seen.data.assign(static_cast<const char*>(cds->lpData), cds->cbData);
    seen.wParam = m.wParam;
    seen.senderPid = cds->senderPid;
    seen.senderUid = cds->senderUid;
    seen.onMainThread = MessageLoop::IsMainThread();
    ++seen.count;
    return result;
  };
}

TEST_F(CopyDataTest, DeliversToTheTargetOnItsThreadAndReturnsTheResult) {
  Seen seen;
  MessageTarget target(Recorder(seen, -7));
  TCopyDataReceiver receiver(kHandle, target.Handle());
  EXPECT_EQ(receiver.Path(), RunDir() + "/wnd-4000001.sock");
  struct stat st {};
  ASSERT_EQ(stat(receiver.Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // From a thread without a loop: a plain wait.
  const std::string payload("caption\0with nul", 16);
  // The payload is 7 + 1 + 8 = 16 bytes with a zero in the middle. The send blocks until the
  // handler has answered, so it gets its own thread while this one pumps.
  auto sent = std::async(std::launch::async, [&] {
    int32_t result = 0;
    bool ok = SendCopyData(kHandle, 9, payload.data(), payload.size(), result);
    return std::make_pair(ok, result);
  });
  // The zero wait only looks at the future. Calling get() here at once would block the thread
  // whose loop has to run the handler.
  ASSERT_TRUE(PumpUntil([&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto [ok, result] = sent.get();
  EXPECT_TRUE(ok);
  // A negative value shows that the sign survives the trip through the 32-bit reply.
  EXPECT_EQ(result, -7);
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.dwData, 9u);
  EXPECT_EQ(seen.data, payload);
  EXPECT_TRUE(seen.onMainThread);
  EXPECT_EQ(seen.senderPid, getpid());
  EXPECT_EQ(seen.wParam, static_cast<uintptr_t>(getpid())) << "wParam is the sender's handle: its process id";
  EXPECT_EQ(seen.senderUid, geteuid());

  // From the receiving thread itself: its wait serves the receiver's send, no deadlock.
  int32_t own = 0;
  EXPECT_TRUE(SendCopyData(kHandle, 1, nullptr, 0, own));
  EXPECT_EQ(own, -7);
  EXPECT_EQ(seen.count, 2);
  // Replaces the 16 bytes of the first send, so the empty string proves that the message without
  // data was delivered with length 0.
  EXPECT_EQ(seen.data, "");
}

TEST_F(CopyDataTest, WireFormatOfTheReceiver) {
  Seen seen;
  // Four different bytes, so a wrong byte order in the reply would show.
  MessageTarget target(Recorder(seen, 0x01020304));
  TCopyDataReceiver receiver(kHandle, target.Handle());
  int fd = ConnectRaw(receiver.Path());
  ASSERT_GE(fd, 0);
  // The first four bytes are dwData, lowest byte first: 4A 03 00 80 is 0x8000034A. There is no
  // length field; the datagram's own size gives the data, 7 - 4 = 3 bytes.
  const uint8_t datagram[] = {0x4A, 0x03, 0x00, 0x80, 'a', 'b', 'c'};
  ASSERT_EQ(send(fd, datagram, sizeof datagram, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof datagram));
  // The handler that makes the reply runs on this thread, so a blocking recv before pumping would
  // hold up its own answer.
  ASSERT_TRUE(PumpUntil([&] { return Readable(fd, 0); }));
  uint8_t reply[16];
  // The buffer has room for 16 bytes, so a reply longer than 4 would be noticed.
  ASSERT_EQ(recv(fd, reply, sizeof reply, 0), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(seen.dwData, 0x8000034Au);
  EXPECT_EQ(seen.data, "abc");

  // The same connection may carry the next message.
  const uint8_t second[] = {0x02, 0, 0, 0};
  // A bare header: its 4 bytes make dwData 2, with no data behind it.
  ASSERT_EQ(send(fd, second, sizeof second, MSG_NOSIGNAL), 4);
  ASSERT_TRUE(PumpUntil([&] { return Readable(fd, 0); }));
  ASSERT_EQ(recv(fd, reply, sizeof reply, 0), 4);
  EXPECT_EQ(seen.count, 2);
  EXPECT_EQ(seen.dwData, 2u);

  // Shorter than its dwData, or longer than the limit: the connection is closed unanswered.
  const uint8_t tooShort[] = {1, 2, 3};
  ASSERT_EQ(send(fd, tooShort, sizeof tooShort, MSG_NOSIGNAL), 3);
  ASSERT_TRUE(PumpUntil([&] { return Readable(fd, 0); }));
  EXPECT_EQ(recv(fd, reply, sizeof reply, 0), 0);
  close(fd);

  fd = ConnectRaw(receiver.Path());
  ASSERT_GE(fd, 0);
  int big = 4 * 65536;
  // A datagram has to fit the send buffer as a whole. The buffer is raised so that the refusal
  // comes from the receiver and not from send on this side.
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  // The header's 4 bytes plus one data byte more than allowed.
  std::string huge(4 + kMaxCopyDataBytes + 1, 'x');
  ASSERT_EQ(send(fd, huge.data(), huge.size(), MSG_NOSIGNAL), static_cast<ssize_t>(huge.size()));
  ASSERT_TRUE(PumpUntil([&] { return Readable(fd, 0); }));
  EXPECT_EQ(recv(fd, reply, sizeof reply, 0), 0);
  close(fd);
  // Still the two valid messages of the first connection: neither refused datagram reached the
  // handler.
  EXPECT_EQ(seen.count, 2);
}

TEST_F(CopyDataTest, WireFormatOfTheSender) {
  // A hand-made receiver: takes the datagram and answers with bytes laid out here.
  const std::string path = CopyDataSocketPath(kHandle);
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening starts before the peer thread does, so a connect that comes ahead of accept waits in
  // the queue.
  ASSERT_EQ(listen(listener, 4), 0);
  std::string received;
  std::thread peer([&] {
    int c = accept(listener, nullptr, nullptr);
    char buf[256];
    ssize_t n = recv(c, buf, sizeof buf, 0);
    // A failed recv gives -1, which as a size would be enormous; it becomes an empty string and
    // fails the comparison below.
    received.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    // Lowest byte first, FE FF FF FF is -2 as a signed 32-bit number.
    const uint8_t reply[] = {0xFE, 0xFF, 0xFF, 0xFF};
    send(c, reply, sizeof reply, MSG_NOSIGNAL);
    close(c);
  });
  int32_t result = 0;
  EXPECT_TRUE(SendCopyData(kHandle, 0x11223344, "xyz", 3, result));
  // received is written by the peer thread; the join must come before it is read here.
  peer.join();
  // 0x11223344 goes out lowest byte first, followed by the data: 4 + 3 = 7 bytes.
  EXPECT_EQ(received, std::string("\x44\x33\x22\x11xyz", 7));
  EXPECT_EQ(result, -2);

  // A receiver that never answers: the sender gives up at its time-out.
  std::thread silent([&] {
    int c = accept(listener, nullptr, nullptr);
    char buf[256];
    recv(c, buf, sizeof buf, 0);
    // Keeps the connection open well past the 300 ms limit, so the send ends by its time-out and
    // not because the peer closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    close(c);
  });
  const int64_t start = MonotonicMs();
  EXPECT_FALSE(SendCopyData(kHandle, 1, "a", 1, result, 300));
  EXPECT_GE(MonotonicMs() - start, 290);
  silent.join();
  close(listener);
  // A bound socket's file outlives its descriptor and has to be removed by name.
  unlink(path.c_str());
}

TEST_F(CopyDataTest, NobodyListeningOrTooMuchData) {
  // Starts at 5 to show that a failed send sets the result to 0 instead of leaving it alone.
  int32_t result = 5;
  EXPECT_FALSE(SendCopyData(kHandle, 1, "a", 1, result));
  EXPECT_EQ(result, 0);
  Seen seen;
  MessageTarget target(Recorder(seen, 1));
  {
    TCopyDataReceiver receiver(kHandle, target.Handle());
    // The limit counts the data without the 4 header bytes: one byte above it is refused, exactly
    // at it the message arrives whole.
    std::string big(kMaxCopyDataBytes + 1, 'x');
    EXPECT_FALSE(SendCopyData(kHandle, 1, big.data(), big.size(), result));
    std::string most(kMaxCopyDataBytes, 'y');
    EXPECT_TRUE(SendCopyData(kHandle, 1, most.data(), most.size(), result));
    EXPECT_EQ(seen.data.size(), kMaxCopyDataBytes);
  }
  // The socket goes with the receiver.
  EXPECT_NE(access(CopyDataSocketPath(kHandle).c_str(), F_OK), 0);
  EXPECT_FALSE(SendCopyData(kHandle, 1, "a", 1, result));
}

TEST_F(CopyDataTest, StaleSocketIsReplacedAndAGoneTargetAnswersZero) {
  // A socket file left by an ended process with the same id.
  const std::string path = CopyDataSocketPath(kHandle);
  {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Closing leaves the file in place. A bind to the same name would then fail with EADDRINUSE,
    // so the receiver has to clear it first.
    close(fd);
  }
  HWND gone;
  {
    MessageTarget t([](TMessage&) -> intptr_t { return 1; });
    gone = t.Handle();
  }
  TCopyDataReceiver receiver(kHandle, gone);
  int32_t result = 9;
  // The exchange itself works, so the call returns true although no handler ran; the preset 9
  // becomes 0.
  EXPECT_TRUE(SendCopyData(kHandle, 1, "a", 1, result));
  EXPECT_EQ(result, 0) << "like SendMessage to a window that no longer exists";
}

// Sockets of killed receivers stay in the run folder; the next start removes those
// whose process is gone and that nobody serves, and nothing else.
TEST_F(CopyDataTest, StaleSocketsOfGoneProcessesAreRemoved) {
  // Leaves a bound socket file that nobody listens on, so a connect to it is refused.
  auto leaveSocket = [](const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    close(fd);  // as a SIGKILL leaves it
  };
  // A process that has ended and been reaped: its id names nobody.
  const pid_t child = fork();
  // _exit ends the child without running the test program's exit handlers or flushing its copied
  // buffers a second time.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Until it is reaped, an ended child is a zombie whose id still exists.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string gone = CopyDataSocketPath(static_cast<uint32_t>(child));
  const std::string alive = CopyDataSocketPath(static_cast<uint32_t>(getpid()));
  leaveSocket(gone);
  leaveSocket(alive);  // a live process that has not listened yet keeps its socket
  // x1 is not a number, so no process id can be read from this name; the file must stay although
  // nobody serves it.
  const std::string other = RunDir() + "/wnd-x1.sock";
  leaveSocket(other);
  MessageTarget target([](TMessage&) -> intptr_t { return 1; });
  TCopyDataReceiver served(kHandle, target.Handle());  // served, whatever its number
  // Of the four sockets only gone has neither a live process nor a listener.
  EXPECT_EQ(RemoveStaleCopyDataSockets(), 1);
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::exists(alive));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(served.Path()));
  int32_t result = 0;
  // The clean-up must not have disturbed the receiver: it still answers.
  EXPECT_TRUE(SendCopyData(kHandle, 1, "a", 1, result));
  unlink(alive.c_str());
  unlink(other.c_str());
}

TEST_F(CopyDataTest, AnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Seen seen;
  MessageTarget target(Recorder(seen, 1));
  TCopyDataReceiver receiver(kHandle, target.Handle());
  // Let the other user reach the socket at all; the receiver alone must refuse it.
  ASSERT_EQ(chmod(runtime.Path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(RunDir().c_str(), 0711), 0);
  ASSERT_EQ(chmod(receiver.Path().c_str(), 0777), 0);
  const std::string path = receiver.Path();
  pid_t child = fork();
  if (child == 0) {
    // The group is changed first, because after setuid the process may no longer change it. The
    // exit code names the step that failed: 10 for changing the user, 11 for connecting, 12 for
    // getting an answer.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(11);
    const uint8_t d[] = {1, 0, 0, 0, 'x'};
    send(fd, d, sizeof d, MSG_NOSIGNAL);
    uint8_t reply[4];
    // Closed without an answer: 0 bytes (or a reset).
    _exit(recv(fd, reply, sizeof reply, 0) > 0 ? 12 : 0);
  }
  int status = -1;
  // WNOHANG lets the main loop go on while the child runs, so a message that slipped through would
  // reach the handler and show in count.
  ASSERT_TRUE(PumpUntil([&] { return waitpid(child, &status, WNOHANG) == child; }));
  chmod(RunDir().c_str(), 0700);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(seen.count, 0);
}

}  // namespace
}  // namespace vistrel
