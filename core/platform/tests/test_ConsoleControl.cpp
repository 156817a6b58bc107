#include "core/platform/ConsoleControl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/platform/Clock.h"
#include "core/platform/Sync.h"

namespace vistrel {
namespace {

// Each test runs in a process of its own (ctest), so the signals reach only it.
TEST(ConsoleControl, SignalsBecomeEventsOnTheSignalThread) {
  std::mutex m;
  std::vector<int> events;
  std::vector<bool> onCaller;
  const auto caller = std::this_thread::get_id();
  TEvent got(false, false);
  {
    TConsoleControl control([&](int event) {
      std::lock_guard<std::mutex> lock(m);
      events.push_back(event);
      onCaller.push_back(std::this_thread::get_id() == caller);
      got.Set();
      return true;
    });
    // A thread started now inherits the blocked signals: no thread dies of them.
    std::thread other([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
      ASSERT_EQ(kill(getpid(), s), 0);
      ASSERT_TRUE(got.Wait(10000)) << s;
    }
    other.join();
  }
  EXPECT_EQ(events, (std::vector<int>{CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_SHUTDOWN_EVENT}));
  for (bool b : onCaller) EXPECT_FALSE(b) << "the handler never runs on the interrupted thread";
  EXPECT_EQ(TConsoleControl::EventOfSignal(SIGUSR1), -1);
}

TEST(ConsoleControl, AnEventNotHandledEndsTheProcessAsTheSignalWould) {
  pid_t child = fork();
  if (child == 0) {
    TConsoleControl control([](int event) { return event != CTRL_SHUTDOWN_EVENT; });
    kill(getpid(), SIGINT);  // handled: the process goes on
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(getpid(), SIGTERM);  // not handled: the default action ends it
    std::this_thread::sleep_for(std::chrono::seconds(10));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace vistrel
