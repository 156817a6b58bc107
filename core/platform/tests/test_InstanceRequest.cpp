/*
 * Exercises the channel through which a second start asks the running instance to show itself or
 * to tell its caption, over a sequenced-packet Unix socket in the run folder.
 * TInstanceRequestServer is tested with SendInstanceRequest and with raw connections, and the
 * sender also against a listener whose answers the test makes up. The server's handler runs on the
 * main thread, so that thread pumps its loop while the asker waits on another thread or in a child
 * process. The fixture points XDG_RUNTIME_DIR at a temporary folder, from which both ends derive
 * the same path.
 */
#include "core/platform/InstanceRequest.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "core/platform/Errors.h"
#include "core/platform/Folders.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

// Limit in ms for waits that should end early; reaching it fails the test.
constexpr int kLongMs = 10000;

class InstanceRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { MessageLoop::SetMainThread(); }
  // Must stand before env, which reads its path while being constructed.
  testing::TempDir runtime;
  testing::ScopedEnv env{"XDG_RUNTIME_DIR", runtime.Path()};

  // The main thread pumps (as the running instance does) while a second start asks.
  template <class F>
  auto AskFromAnotherThread(F ask) {
    // ask blocks until it is answered, so it runs on its own thread; looking at the future with a
    // zero wait leaves this one free to pump.
    auto asked = std::async(std::launch::async, ask);
    EXPECT_EQ(vistrel::testing::PumpUntil(
                  [&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kLongMs),
              WAIT_OBJECT_0);
    // After a failed pump this still waits for ask to return.
    return asked.get();
  }
  // Returns -1 when nobody accepts; otherwise the caller closes the descriptor. It makes no test
  // assertions, so the forked child can call it too.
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
};

// onMainThread starts true and is and-ed with each call, so a single call on another thread turns
// it false for good.
struct Handled {
  std::vector<TInstanceRequest> requests;
  bool onMainThread = true;
};

// Holds handled by reference, so that must outlive the server; caption is copied. The caption is
// returned for Show as well, where the answer on the wire is "ok" regardless.
TInstanceRequestServer::Handler Recorder(Handled& handled, std::string caption) {
  return [&handled, caption](TInstanceRequest r) {
    handled.requests.push_back(r);
    handled.onMainThread = handled.onMainThread && MessageLoop::IsMainThread();
    return caption;
  };
}

TEST_F(InstanceRequestTest, ShowAndCaptionReachTheInstanceOnItsThread) {
  Handled handled;
  TInstanceRequestServer server("VTSINSTSBUFF", Recorder(handled, "Vistrel – kamery"));
  EXPECT_EQ(server.Path(), RunDir() + "/VTSINSTSBUFF.sock");
  struct stat st {};
  ASSERT_EQ(stat(server.Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(AskFromAnotherThread([] { return SendInstanceRequest("VTSINSTSBUFF", TInstanceRequest::Show); }));
  // A leftover value, to show that the answer replaces it.
  std::string caption = "old";
  EXPECT_TRUE(
      AskFromAnotherThread([&] { return SendInstanceRequest("VTSINSTSBUFF", TInstanceRequest::Caption, &caption); }));
  EXPECT_EQ(caption, "Vistrel – kamery");
  ASSERT_EQ(handled.requests.size(), 2u);
  EXPECT_EQ(handled.requests[0], TInstanceRequest::Show);
  EXPECT_EQ(handled.requests[1], TInstanceRequest::Caption);
  EXPECT_TRUE(handled.onMainThread);

  // Asked from the instance's own thread: its wait serves the request, no deadlock.
  EXPECT_TRUE(SendInstanceRequest("VTSINSTSBUFF", TInstanceRequest::Show, nullptr, kLongMs));
  EXPECT_EQ(handled.requests.size(), 3u);
}

TEST_F(InstanceRequestTest, WireFormat) {
  Handled handled;
  TInstanceRequestServer server("APP", Recorder(handled, "Okno"));
  struct Case {
    std::string request;
    std::string reply;  // empty: closed unanswered
  };
  // A caption goes out with an ending zero: Okno makes 5 bytes. Requests must match byte for byte,
  // so other letter case, a newline or an ending zero (8 bytes instead of 7) make them unknown.
  const Case cases[] = {
      {"show", "ok"}, {"caption", std::string("Okno\0", 5)}, {"SHOW", ""}, {"show\n", ""},
      {"quit", ""},   {std::string("caption\0", 8), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // A new connection for each case, because an unknown request ends the one it came on.
    const int fd = ConnectRaw(server.Path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
    pollfd p{fd, POLLIN, 0};
    // An answer and a close both wake poll, so cases with an empty reply end here just as quickly.
    ASSERT_EQ(vistrel::testing::PumpUntil([&] { return poll(&p, 1, 0) == 1; }, kLongMs), WAIT_OBJECT_0);
    char reply[64];
    const ssize_t n = recv(fd, reply, sizeof reply, 0);
    close(fd);
    // A close (0) and an error (-1) both become the empty string, the table's mark for unanswered.
    EXPECT_EQ(n > 0 ? std::string(reply, static_cast<size_t>(n)) : std::string(), c.reply);
  }
  EXPECT_EQ(handled.requests.size(), 2u) << "only the two known requests reach the handler";
}

TEST_F(InstanceRequestTest, SenderChecksTheAnswer) {
  // A listener that answers nonsense (or nothing) is not an instance that showed itself.
  const std::string path = InstanceSocketPath("FAKE");
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening before the first peer thread starts, so a connect that comes ahead of accept is
  // queued.
  ASSERT_EQ(listen(listener, 4), 0);
  struct Case {
    TInstanceRequest request;
    std::string answer;
    bool ok;
    std::string caption;
  };
  // The ending zero marks a caption as complete: a lone zero is a valid empty caption, while text
  // without one is refused.
  const Case cases[] = {
      {TInstanceRequest::Show, "ok", true, ""},
      {TInstanceRequest::Show, "no", false, ""},
      {TInstanceRequest::Caption, std::string("Vistrel\0", 8), true, "Vistrel"},
      {TInstanceRequest::Caption, std::string("\0", 1), true, ""},
      {TInstanceRequest::Caption, "Vistrel", false, ""},  // no terminating zero
  };
  for (const Case& c : cases) {
    // Runs beside the sender, which blocks this thread until it is answered. The lambda uses c by
    // reference; peer.get() ends that use before the next round.
    auto peer = std::async(std::launch::async, [&] {
      const int fd = accept(listener, nullptr, nullptr);
      char request[16];
      const ssize_t n = recv(fd, request, sizeof request, 0);
      send(fd, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
      close(fd);
      // A failed recv gives -1, raised to 0 here so that it makes an empty string and not an
      // enormous size.
      return std::string(request, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    });
    std::string caption = "x";
    EXPECT_EQ(SendInstanceRequest("FAKE", c.request, &caption, kLongMs), c.ok);
    EXPECT_EQ(peer.get(), c.request == TInstanceRequest::Show ? "show" : "caption");
    // The preset x is gone for Show and for refused answers too: the sender clears the caption in
    // these cases and does not leave the old text.
    EXPECT_EQ(caption, c.caption);
  }
  close(listener);
}

TEST_F(InstanceRequestTest, NoInstanceOrAnInvalidName) {
  EXPECT_FALSE(SendInstanceRequest("VTSINSTSBUFF", TInstanceRequest::Show, nullptr, kLongMs));
  // The name becomes a file name in the run folder, so an empty name, a folder's name or one with
  // a slash is refused: the sender returns false, the server's constructor throws.
  for (const char* name : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(SendInstanceRequest(name, TInstanceRequest::Show, nullptr, kLongMs));
    EXPECT_THROW(TInstanceRequestServer(name, [](TInstanceRequest) { return std::string(); }), Exception);
  }
}

TEST_F(InstanceRequestTest, LeftSocketIsReplacedAndAGoneServerStopsAnswering) {
  Handled handled;
  {
    // What a killed instance leaves: a socket nobody listens on.
    const std::string path = InstanceSocketPath("APP");
    int left = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(left, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Closing does not remove the file. A connect to it is refused, which the sender reports as no
    // instance, and the server has to clear the name before it can bind.
    close(left);
    EXPECT_FALSE(SendInstanceRequest("APP", TInstanceRequest::Show, nullptr, kLongMs));
    TInstanceRequestServer server("APP", Recorder(handled, ""));
    EXPECT_TRUE(AskFromAnotherThread([] { return SendInstanceRequest("APP", TInstanceRequest::Show); }));
  }
  struct stat st {};
  EXPECT_NE(stat(InstanceSocketPath("APP").c_str(), &st), 0) << "the socket goes with the server";
  EXPECT_FALSE(SendInstanceRequest("APP", TInstanceRequest::Show, nullptr, kLongMs));
  // Only the request made while the server lived was handled.
  EXPECT_EQ(handled.requests.size(), 1u);
}

TEST_F(InstanceRequestTest, AnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Handled handled;
  TInstanceRequestServer server("APP", Recorder(handled, "secret caption"));
  // Let the other user reach the socket at all; the server alone must refuse it.
  ASSERT_EQ(chmod(runtime.Path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(RunDir().c_str(), 0711), 0);
  ASSERT_EQ(chmod(server.Path().c_str(), 0777), 0);
  const std::string path = server.Path();
  pid_t child = fork();
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. Exit code 10
    // means the user could not be changed, 11 that the connect failed, 12 that an answer came.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    const int fd = ConnectRaw(path);
    if (fd < 0) _exit(11);
    // A valid request, 7 bytes without an ending zero, so only the asking user can be the reason
    // for the refusal.
    send(fd, "caption", 7, MSG_NOSIGNAL);
    char reply[64];
    // Closed without an answer: 0 bytes (or a reset).
    _exit(recv(fd, reply, sizeof reply, 0) > 0 ? 12 : 0);
  }
  int status = -1;
  // WNOHANG keeps the loop running while the child waits, so a request let through by mistake
  // could reach the handler and be recorded.
  ASSERT_EQ(vistrel::testing::PumpUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, kLongMs),
            WAIT_OBJECT_0);
  chmod(RunDir().c_str(), 0700);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(handled.requests.empty());
}

}  // namespace
}  // namespace vistrel
