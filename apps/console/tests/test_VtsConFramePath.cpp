// vtscon as a program with one IP camera on a loopback MJPEG camera that stamps each
// picture with its sequence number and send time: at 10 and at 25 pictures a second
// with the default 300 ms interval, the newest recorded picture (the detector reads
// every one of them before it is recorded) is never older than one interval plus
// 200 ms, the pictures the polls passed over are reported, and what waits unread on
// the server's socket stays about one picture.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "core/base/DateUtils.h"
#include "core/capture/VideoSourceKinds.h"
#include "core/capture/VideoSourceManager.h"
#include "core/platform/Process.h"
#include "core/records/tests/StampedRecords.h"
#include "testsupport/MjpegStreamServer.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WaitUntil;

constexpr int kIntervalMs = kVdsDefaultInterval;
constexpr int kRunMs = 60000;

class VtsConFramePathTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    fs::create_directory(dir_);
    const char* bin = std::getenv("VISTREL_TEST_BINARY_DIR");
    fs::copy_file(std::string(bin ? bin : ".") + "/bin/vtscon", dir_ + "/vtscon");
  }
  void TearDown() override {
    if (pid_ > 0 && ProcessExists(pid_)) KillProcess(pid_, 100);
  }
  // One IP camera source on the port: default interval, detector on, recording
  // continuously, started at the server's start.
  void LayOutHome(uint16_t port) {
    {
      TVideoSourceManager manager;
      int32_t uix = 0;
      manager.SetOnNewCameraUix([&](TVideoSource*, TCommonCamera*) { return ++uix; });
      auto source = std::make_shared<TIPCameraVideoSource>(&manager, 1);
      source->SetName("stamped");
      TCommonIPCamera* camera = source->GetIpCamera();
      camera->SetConnection("127.0.0.1", "", "", port);
      camera->CreateMotionDetector(TMotionDetector::kGridMode);
      camera->GetMotionDetector()->Enable();
      camera->SetRecordOnMotion(false);
      camera->StartRecord();
      EXPECT_EQ(source->GetInterval(), kIntervalMs);
      manager.AddSource(source);
      manager.SaveToFile(home.File("vistrel.vds"));
    }
    testing::WriteFileBytes(home.File("vistrel.ini"),
                            "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_VDMR]\n00000000=1\n");
  }

  TempDir home;
  ScopedEnv homeEnv{"VISTREL_HOME", home.Path()};
  ScopedEnv runEnv{"XDG_RUNTIME_DIR", home.Path()};
  ScopedEnv configEnv{"XDG_CONFIG_HOME", home.Path()};
  const std::string dir_ = home.File("prog");
  pid_t pid_ = 0;
};

TEST_P(VtsConFramePathTest, TheNewestRecordedPictureIsNeverOlderThanOneIntervalAndAFifth) {
  const int fps = GetParam();
  testing::MjpegStreamOptions options;
  options.fps = fps;
  options.pictures = testing::SceneWithWalkingSquare(20);
  options.stampTime = [] { return Now(); };
  testing::MjpegStreamServer camera(options);
  LayOutHome(camera.Port(0));
  const std::string out = home.File("out");
  // No console guardian lies beside it: the server runs here.
  pid_ = StartProcess("/bin/sh", {"-c", "exec \"$0\" >\"$1\" 2>&1", dir_ + "/vtscon", out}).processId;
  // The source starts 5 s after the server; then a second for the stream to settle.
  ASSERT_TRUE(WaitUntil([&] { return camera.Sent(0) >= fps; })) << testing::ReadFileBytes(out);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const TDateTime from = Now();
  int64_t unreadMax = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunMs);
  while (std::chrono::steady_clock::now() < end) {
    unreadMax = std::max(unreadMax, camera.UnreadAtPeer(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const TDateTime to = Now();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  int code = -1;
  ASSERT_TRUE(WaitProcess(pid_, 60000, &code));
  EXPECT_EQ(code, 0) << testing::ReadFileBytes(out);

  const auto records = testing::ReadStampedRecords(home.File("data/frms"));
  ASSERT_EQ(records.count(0), 1u) << testing::ReadFileBytes(out);
  const std::vector<testing::TStampedRecord>& frames = records.at(0);
  int recorded = 0;
  for (const testing::TStampedRecord& f : frames) {
    if (f.frameTime < from || f.frameTime > to) continue;
    ++recorded;
    // A frame's time is when its picture arrived: never before it was sent.
    EXPECT_GE(f.frameTime * 86400000.0 + 1, f.sentTime * 86400000.0) << f.sequence;
  }
  const double ageMax = testing::NewestRecordedAgeMaxMs(frames, from, to);
  const std::string text = testing::ReadFileBytes(out);
  std::smatch m;
  const std::regex skipped("(\\d+) older pictures skipped for the newest");
  const std::string skippedCount = std::regex_search(text, m, skipped) ? m[1].str() : "0";
  RecordProperty("recorded", recorded);
  RecordProperty("age_max_ms", static_cast<int>(ageMax));
  RecordProperty("unread_max_bytes", static_cast<int>(unreadMax));
  RecordProperty("first_skipped_line_count", skippedCount);
  std::printf(
      "%d fps: %d recorded in %d ms, newest recorded at most %.0f ms old, unread at most %lld bytes, "
      "skipped (first line) %s\n",
      fps, recorded, kRunMs, ageMax, static_cast<long long>(unreadMax), skippedCount.c_str());
  EXPECT_LE(ageMax, kIntervalMs + 200.0);
  // At least every poll took a picture (the camera is faster than the polls).
  EXPECT_GE(recorded, kRunMs / kIntervalMs * 8 / 10);
  // What waits unread is about one picture (one arriving while the next poll is due).
  EXPECT_LE(unreadMax, static_cast<int64_t>(2 * camera.LargestPart()));
  // The camera is faster than the polls: the pictures passed over are said.
  EXPECT_NE(text.find("older pictures skipped for the newest"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Rates, VtsConFramePathTest, ::testing::Values(10, 25));

}  // namespace
}  // namespace vistrel
