#include "core/records/WriteFailureRun.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

#include "core/records/RecordModule.h"
#include "core/platform/Errors.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::TempDir;

TEST(WriteFailureRun, DiskFullIsToldByCodeOrByTheSystemText) {
  EXPECT_TRUE(IsDiskFullError(EOSError(ENOSPC, "a.jfw")));
  EXPECT_TRUE(IsDiskFullError(EOSError(EDQUOT)));
  EXPECT_TRUE(IsDiskFullError(Exception("TFileEventStream (x.efw): x.efw: No space left on device")));
  EXPECT_FALSE(IsDiskFullError(EOSError(EACCES, "a.jfw")));
  EXPECT_FALSE(IsDiskFullError(Exception("JPEG error #42")));
}

TEST(WriteFailureRun, StartThenACountOnceAMinuteThenTheEnd) {
  TWriteFailureRun run(60000);
  EXPECT_EQ(run.Succeeded(), "");
  const EOSError full(ENOSPC, "VTS1.jfw");
  EXPECT_EQ(run.Failed(full, 1000), "VTS1.jfw: No space left on device (the disk is full)");
  for (int i = 0; i < 30; ++i) EXPECT_EQ(run.Failed(full, 1000 + i), "") << i;
  EXPECT_EQ(run.Failed(full, 60999), "");
  EXPECT_EQ(run.Failed(full, 61000),
            "32 more frames not written, the disk is full (last error: VTS1.jfw: No space left on device)");
  EXPECT_EQ(run.Failed(Exception("JPEG error #1"), 61001), "");
  EXPECT_EQ(run.Lost(), 34);
  EXPECT_EQ(run.Succeeded(), "writing again; 34 frames were not written");
  EXPECT_EQ(run.Succeeded(), "");
  // A new run starts with its own first line.
  EXPECT_EQ(run.Failed(Exception("JPEG error #1"), 70000), "JPEG error #1");
}

TEST(WriteFailureRun, RecorderLogsARunOfFailedFramesOnce) {
  TempDir d;
  std::mutex m;
  std::vector<std::string> lines;
  ManualClock clock;
  TRecordModule r(
      d.Path(), "",
      [&](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo) {
        std::lock_guard<std::mutex> g(m);
        if (text.find("DoWriteFrame") != std::string::npos) lines.push_back(text);
      },
      clock);
  r.StopRequest();
  const int64_t t0 = 63842342400000LL;
  auto add = [&](const std::string& picture, int64_t time, bool convert) {
    TMemoryStream p(std::vector<uint8_t>(picture.begin(), picture.end()));
    r.AddFrame(p, nullptr, convert, "Gate-7", time);
    r.WriteQueuedFrames();
  };
  // Bitmaps that cannot be read fail to convert: each is a lost frame.
  for (int i = 0; i < 25; ++i) add("not a bitmap", t0 + i, true);
  ASSERT_EQ(lines.size(), 1u);
  clock.Advance(60000);
  add("not a bitmap", t0 + 30, true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("): 25 more frames not written (last error: "), std::string::npos) << lines[1];
  add("jpeg", t0 + 31, false);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "[recorder] - DoWriteFrame (" + d.Path() + "): writing again; 26 frames were not written");
}

}  // namespace
}  // namespace vistrel
