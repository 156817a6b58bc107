#pragma once
// Runs a guardian core on a thread of its own against the scripted stub server
// (tests/fixtures/StubServer.cpp) in a private home and run folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apps/guardian/WdgMain.h"
#include "core/platform/Clock.h"
#include "core/platform/Process.h"
#include "testsupport/TestSupport.h"

namespace vistrel::testing {

inline std::string TestBinaryDir() {
  const char* dir = std::getenv("VISTREL_TEST_BINARY_DIR");
  return dir ? dir : ".";
}
inline std::string StubDir() { return TestBinaryDir() + "/testbin"; }
constexpr const char* kStubName = "guardian_stubserver";

// Lines of a file, without their line ends.
inline std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class GuardianTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", home.Path()};
  ScopedEnv homeEnv{"VISTREL_HOME", home.Path()};
  ScopedEnv stubLogEnv{"STUB_LOG", home.File("stub.log")};
  ScopedEnv intervalEnv{"STUB_INTERVAL_MS", "50"};
  ManualClock clock;

  ~GuardianTest() override {
    Join();
    // A stub that a failed test left behind.
    for (pid_t pid : StubPids()) {
      if (ProcessExists(pid)) {
        kill(pid, SIGKILL);
        WaitProcess(pid, 5000);
      }
    }
  }

  // Short waits; ages on the manual clock.
  TWdgOptions Options() {
    TWdgOptions o;
    o.programDir = StubDir();
    o.logFileName = home.File("guard.log");
    o.clock = &clock;
    o.passMs = 10;
    // Long enough for an instrumented stub on a loaded machine to take its mutex.
    o.startSleepMs = 1500;
    o.condemnSleepMs = 20;
    o.stopWaitMs = 3000;
    o.fatalGraceMs = 1500;
    o.sendTimeoutMs = 3000;
    return o;
  }

  void RunGuardian(Tdm_wdg_main& guardian, const std::string& program = kStubName) {
    guardian_ = &guardian;
    done_ = false;
    thread_ = std::thread([this, program] {
      result_ = guardian_->Run(program, [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        callbackLines_.push_back(line);
      });
      done_ = true;
    });
  }
  bool Done() const { return done_; }
  // Stops the guardian and waits for Run to return.
  bool StopAndJoin(int ms = 30000) {
    if (guardian_) guardian_->Stop();
    const bool ended = WaitUntil([this] { return done_.load(); }, ms);
    Join();
    return ended;
  }
  void Join() {
    if (!thread_.joinable()) return;
    if (guardian_) guardian_->Stop();
    thread_.join();
  }
  bool Result() const { return result_; }
  std::vector<std::string> CallbackLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callbackLines_;
  }

  // The guardian's log lines without their time stamps ("dd.mm.yy hh:nn:ss:zzz - ").
  std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    for (const std::string& line : FileLines(home.File("guard.log")))
      texts.push_back(line.size() >= 24 ? line.substr(24) : line);
    return texts;
  }
  bool Logged(const std::string& text) {
    for (const std::string& t : LogTexts()) {
      if (t == text) return true;
    }
    return false;
  }
  int CountLogged(const std::string& prefix) {
    int n = 0;
    for (const std::string& t : LogTexts()) n += t.rfind(prefix, 0) == 0;
    return n;
  }
  bool WaitLogged(const std::string& text, int ms = 30000) {
    return WaitUntil([&] { return Logged(text); }, ms);
  }

  std::vector<std::string> StubEvents() { return FileLines(home.File("stub.log")); }
  bool StubEvent(const std::string& line) {
    for (const std::string& e : StubEvents()) {
      if (e == line) return true;
    }
    return false;
  }
  bool WaitStubEvent(const std::string& line, int ms = 30000) {
    return WaitUntil([&] { return StubEvent(line); }, ms);
  }
  int CountStubEvents(const std::string& prefix) {
    int n = 0;
    for (const std::string& e : StubEvents()) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  // Process ids of the stub instances, in the order they started.
  std::vector<pid_t> StubPids() {
    std::vector<pid_t> pids;
    for (const std::string& e : StubEvents()) {
      if (e.rfind("start ", 0) == 0) pids.push_back(std::atoi(e.c_str() + 6));
    }
    return pids;
  }
  // Waits until the n-th (1-based) instance has started; its pid, or 0.
  pid_t WaitStubStart(size_t n) {
    if (!WaitUntil([&] { return StubPids().size() >= n; })) return 0;
    return StubPids()[n - 1];
  }
  // Waits until the guardian accepted `count` keep-alive records of that instance.
  bool WaitAccepted(pid_t pid, int count = 1) {
    return WaitUntil([&] { return CountStubEvents("sent 1 " + std::to_string(pid) + " 28 1") >= count; });
  }
  // Waits for `passes` more passes of the guardian's loop.
  bool WaitPasses(uint64_t passes) {
    const uint64_t target = guardian_->PassCount() + passes;
    return WaitUntil([&] { return guardian_->PassCount() >= target; });
  }

  Tdm_wdg_main* guardian_ = nullptr;
  std::thread thread_;
  std::atomic<bool> done_{false};
  bool result_ = false;
  std::mutex mutex_;
  std::vector<std::string> callbackLines_;
};

}  // namespace vistrel::testing
