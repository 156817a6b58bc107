/*
 * Exercises starting processes and waiting while messages are served, with real child processes,
 * threads and events. The fixture registers the test's thread as the main one, because the waits
 * dispatch messages there and are plain waits on other threads. Tests post or send to a
 * MessageTarget, wait on a handle, and compare what the handler saw with the result of the wait. A
 * quit stays pending in the loop until Run takes it, so the test that posts one also consumes it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/FileTools.h"
#include "core/base/MessageWait.h"
#include "core/base/ProcessTools.h"
#include "core/platform/Errors.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Process.h"
#include "core/platform/Sync.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFileBytes;

class ToolsProcess : public ::testing::Test {
 protected:
  void SetUp() override { MessageLoop::SetMainThread(); }
};

TEST_F(ToolsProcess, TempDirIsThePrivateDataFolder) {
  TempDir home;
  ScopedEnv env("VISTREL_HOME", home.Path());
  EXPECT_EQ(GetTempDir(), home.Path() + "/data/");
  struct stat st {};
  // Nothing in this test makes the data folder itself, so the stat also shows that GetTempDir
  // creates it.
  ASSERT_EQ(stat(GetTempDir().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ToolsProcess, RunProcessPassesArgumentsVerbatim) {
  TempDir dir;
  WriteFileBytes(dir.File("src"), "data");
  // A shell would split this name at the blank and end the command at ";".
  const std::string target = dir.File("dst $HOME; touch pwned");
  TProcessInformation info;
  // Starts at a value that differs from both expected exit codes, so a call that never writes it
  // cannot pass.
  int code = -1;
  RunProcess("/bin/cp", {dir.File("src"), target}, true, true, info, &code);
  EXPECT_GT(info.processId, 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(testing::ReadFileBytes(target), "data");

  // A program that runs and fails is reported through the exit code; the exception is kept for one
  // that cannot be started.
  RunProcess("/bin/false", {}, true, false, info, &code);
  EXPECT_EQ(code, 1);
  EXPECT_THROW(RunProcess(dir.File("no-such-program"), {}, true, false, info), EOSError);
}

TEST_F(ToolsProcess, RunProcessWithoutWaitAndWaitWithMessages) {
  TProcessInformation info;
  RunProcess("/bin/sleep", {"0.2"}, false, true, info);
  ASSERT_GT(info.processId, 0);
  // A time-out of 0 only polls, and the child must still be asleep at this point. The time-out
  // leaves the process waitable, so the next call can see it end.
  EXPECT_EQ(WaitForHandleWithMessages(info.processId, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForHandleWithMessages(info.processId, 10000), WAIT_OBJECT_0);
}

TEST_F(ToolsProcess, WaitOnTheMainThreadDispatchesMessages) {
  int handled = 0;
  TEvent secondHandled;
  MessageTarget target([&](TMessage& m) {
    if (m.msg == WM_USER + 1 && ++handled == 2) secondHandled.Set();
    return intptr_t{0};
  });
  TEvent event;
  PostMessage(target.Handle(), WM_USER + 1);
  // Nobody sets the event yet, so the wait has to time out, but the message is handled meanwhile:
  // dispatching does not end a wait.
  EXPECT_EQ(WaitForHandleWithMessages(event, 30), WAIT_TIMEOUT);
  EXPECT_EQ(handled, 1);

  PostMessage(target.Handle(), WM_USER + 1);
  // The event comes from another thread, and only once the wait has dispatched the message.
  std::thread setter([&] {
    secondHandled.Wait(10000);  // a wait that dispatches nothing still ends, and fails below
    event.Set();
  });
  // Dispatching the second message sets secondHandled, which lets the setter thread set the event
  // that ends this wait.
  EXPECT_EQ(WaitForHandleWithMessages(event, INFINITE), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(handled, 2);
}

TEST_F(ToolsProcess, WaitServesSendsOfTheThreadWaitedFor) {
  // The worker sends to the main thread while the main thread waits for the worker.
  MessageTarget target([](TMessage& m) { return static_cast<intptr_t>(m.wParam * 2); });
  const HWND handle = target.Handle();
  std::atomic<intptr_t> answer{0};
  TEvent done;
  std::thread worker([&] {
    // Blocks until the main thread has run the handler. If the wait there did not serve sends,
    // each thread would wait for the other until the time-out.
    answer = SendMessage(handle, WM_USER + 2, 21);
    done.Set();
  });
  EXPECT_EQ(WaitForHandleWithMessages(done, 10000), WAIT_OBJECT_0);
  worker.join();
  EXPECT_EQ(answer.load(), 42);
}

TEST_F(ToolsProcess, QuitEndsTheWaitAndStaysPending) {
  TEvent never;
  MessageLoop::Current().PostQuit(7);
  EXPECT_EQ(WaitForHandleWithMessages(never, INFINITE), WAIT_ABANDONED);
  // False means that a quit is pending and the caller should return to its outer loop.
  EXPECT_FALSE(ProcessMessagesSafe());
  // Without this the quit would stay in the loop and end the waits of later tests on this thread.
  EXPECT_EQ(MessageLoop::Current().Run(), 7);  // consumes it
  EXPECT_TRUE(ProcessMessagesSafe());
}

TEST_F(ToolsProcess, OffTheMainThreadWaitsArePlain) {
  std::thread other([] {
    TEvent event;
    EXPECT_EQ(WaitForHandleWithMessages(event, 20), WAIT_TIMEOUT);
    event.Set();
    EXPECT_EQ(WaitForHandleWithMessages(event, INFINITE), WAIT_OBJECT_0);
    int calls = 0;
    // A callable can stand in for the handle: it gets the time-out in milliseconds, and true
    // counts as signalled.
    EXPECT_EQ(WaitForHandleWithMessages(
                  [&](int ms) {
                    ++calls;
                    EXPECT_EQ(ms, 5000);  // the time-out goes to the handle in one wait
                    return true;
                  },
                  5000),
              WAIT_OBJECT_0);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(ProcessMessagesSafe());
  });
  other.join();
}

TEST_F(ToolsProcess, ProcessMessagesSafeHandsHandlerErrorsToTheErrorHandler) {
  int handled = 0;
  MessageTarget target([&](TMessage&) -> intptr_t {
    if (++handled == 1) throw std::runtime_error("handler failed");
    return 0;
  });
  PostMessage(target.Handle(), WM_USER + 3);
  PostMessage(target.Handle(), WM_USER + 3);
  std::vector<std::string> errors;
  // The result tells only whether a quit is pending, so it stays true although a handler failed.
  EXPECT_TRUE(ProcessMessagesSafe([&](const std::exception& e) { errors.push_back(e.what()); }));
  EXPECT_EQ(handled, 2);  // the failure does not stop the rest from being dispatched
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "handler failed");
}

TEST_F(ToolsProcess, ProcessMessagesSafeWithoutHandlerLetsNothingThrough) {
  int handled = 0;
  MessageTarget target([&](TMessage&) -> intptr_t {
    ++handled;
    throw std::runtime_error("handler failed");  // logged by the loop
  });
  PostMessage(target.Handle(), WM_USER + 3);
  EXPECT_NO_THROW(EXPECT_TRUE(ProcessMessagesSafe()));
  EXPECT_EQ(handled, 1);
}

TEST_F(ToolsProcess, WorkingSet) {
  InitProcessMemoryInfo();
  // A loose floor of one mebibyte, which a running test program exceeds but a result of zero would
  // not.
  EXPECT_GT(GetProcessWorkingSet(), 1024u * 1024u);
}

}  // namespace
}  // namespace vistrel
