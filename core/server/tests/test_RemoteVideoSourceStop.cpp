// A far server that stops answering (its process stopped with SIGSTOP) is dropped
// after the real answer limit of 10 s, and its cameras return once it continues.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "RemoteSourceHarness.h"
#include "core/server/RemoteVideoSource.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using namespace vistrel::testing;
using Ms = std::chrono::milliseconds;

// Continues a stopped process when the test leaves, before its TestProcess ends it.
struct ContinueOnExit {
  pid_t pid;
  ~ContinueOnExit() { ::kill(pid, SIGCONT); }
};

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start).count();
}

TEST(RemoteSourceStop, AStoppedServerIsDroppedAfterAboutTenSecondsAndItsCamerasReturn) {
  const char* bin = std::getenv("VISTREL_TEST_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  TempDir dir;
  const std::string portFile = dir.Path() + "/port";
  TestProcess far(std::string(bin) + "/testbin/server_rwcpeer", {portFile});
  ContinueOnExit continueFar{far.Pid()};
  TRemoteSourceHarness harness;
  int port = 0;
  ASSERT_TRUE(TRemoteSourceHarness::Pump([&] {
    std::ifstream in(portFile);
    return static_cast<bool>(in >> port);
  }));

  // The real clock and the real answer limit.
  auto source = std::make_shared<TRwcVideoSource>(&harness.Manager());
  harness.Manager().AddSource(source);
  source->SetConnection("127.0.0.1", "admin", port, "secret");
  source->Start();
  source->Watchdog();  // the first watchdog pass, now rather than after 5 s
  ASSERT_TRUE(TRemoteSourceHarness::Pump([&] { return source->GetCameraCount() == 2; })) << harness.Log();

  ASSERT_EQ(::kill(far.Pid(), SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(TRemoteSourceHarness::Pump([&] { return !source->IsConnected(); }, 30000)) << harness.Log();
  const int64_t droppedAfter = MsSince(stopped);
  EXPECT_GE(droppedAfter, 9000);
  EXPECT_LE(droppedAfter, 16000);
  EXPECT_EQ(source->GetCameraCount(), 0);
  EXPECT_TRUE(TRemoteSourceHarness::Pump([&] { return harness.Logged("no answer for"); })) << harness.Log();

  ASSERT_EQ(::kill(far.Pid(), SIGCONT), 0);
  // The watchdog connects again while the source runs, and the cameras come back.
  ASSERT_TRUE(TRemoteSourceHarness::Pump([&] { return source->GetCameraCount() == 2; }, 40000)) << harness.Log();

  source->Free();
  harness.Manager().RemoveSource(source.get());
}

}  // namespace
}  // namespace vistrel
