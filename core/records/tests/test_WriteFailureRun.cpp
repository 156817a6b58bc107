#include "core/records/WriteFailureRun.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/platform/Errors.h"
#include "core/records/RecordModule.h"
#include "testsupport/FullDisk.h"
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

// The lines a recorder logs that contain `part` (or, with containing false, do not).
struct RecorderLines {
  std::mutex m;
  std::vector<std::string> lines;
  TCameraLogCallback Keep(const std::string& part, bool containing) {
    return [this, part, containing](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo) {
      std::lock_guard<std::mutex> g(m);
      if ((text.find(part) != std::string::npos) == containing) lines.push_back(text);
    };
  }
};

TEST(WriteFailureRun, RecorderLogsARunOfFailedFramesOnce) {
  TempDir d;
  RecorderLines seen;
  std::vector<std::string>& lines = seen.lines;
  ManualClock clock;
  TRecordModule r(d.Path(), "", seen.Keep("DoWriteFrame", true), clock);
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

// A full disk fails the open file's writes, then the creation of every new file:
// told once when it starts (saying the disk is full), counted once a minute, and
// ended with the number of frames really lost (failed writes and a full queue alike),
// however often the recorder tries meanwhile.
TEST(WriteFailureRun, AFullDiskIsToldOnceCountedEachMinuteAndEndedWithTheTrueLoss) {
  TempDir d;
  RecorderLines seen;
  std::mutex& m = seen.m;
  std::vector<std::string>& lines = seen.lines;
  ManualClock clock;
  TRecordModule r(d.Path(), "", seen.Keep("RecordThread", false), clock);
  r.StopRequest();
  r.SetQueueLimits(5, kRecordQueueBytes);
  const int64_t t0 = 63842342400000LL;
  int fed = 0;
  auto add = [&] {
    TMemoryStream p(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
    r.AddFrame(p, nullptr, false, "Gate-7", t0 + fed++);
    r.WriteQueuedFrames();
  };
  add();
  ASSERT_EQ(r.FramesWritten(), 1);
  // Every write into the record folder fails as on a full disk.
  std::optional<testing::ScopedFullDisk> full(std::in_place, d.Path());
  for (int i = 0; i < 40; ++i) {
    add();
    EXPECT_EQ(r.GetFreeSpacePercent() >= 0, true);  // each query tries a new file too
  }
  clock.Advance(60000);
  add();
  full.reset();
  std::vector<std::string> during;
  {
    std::lock_guard<std::mutex> g(m);
    during = lines;
  }
  ASSERT_EQ(during.size(), 2u) << (during.empty() ? "" : during.back());
  EXPECT_NE(during[0].find("(the disk is full)"), std::string::npos) << during[0];
  EXPECT_NE(during[1].find(" more frames not written, the disk is full"), std::string::npos) << during[1];
  add();
  r.WriteQueuedFrames();
  const int64_t lost = fed - r.FramesWritten();
  EXPECT_GT(lost, 30);
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "[recorder] - DoWriteFrame (" + d.Path() + "): writing again; " + std::to_string(lost) +
                          " frames were not written because the disk was full");
}

}  // namespace
}  // namespace vistrel
