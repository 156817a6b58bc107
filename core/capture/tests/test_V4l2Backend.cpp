// The kernel capture backend: capabilities built from what a driver reports (laid
// out by hand here), the choice of a convertible format, and, where this machine
// has a capture device, a real stream through the device manager.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "core/base/MessageWait.h"
#include "core/capture/VideoDeviceManager.h"
#include "core/capture/internal/V4l2Backend.h"
#include "core/platform/MessageLoop.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

TCaptureFormat Format(uint32_t fourcc, int w, int h, int bits, double rate = 0, double highest = 0, double lowest = 0) {
  TCaptureFormat f;
  f.SubType = fourcc;
  f.Width = w;
  f.Height = h;
  f.BitCount = bits;
  f.FrameRate = rate;
  f.HighestRate = highest;
  f.LowestRate = lowest;
  return f;
}

TEST(V4l2Backend, CapabilitiesFromDiscreteAndStepwiseSizes) {
  const std::vector<TV4l2PixelFormat> formats = {
      {kFourCC_YUYV, false, "YUYV 4:2:2"},
      {kFourCC_MJPG, true, "Motion-JPEG"},
      {MakeFourCC('Z', 'Z', 'Z', 'Z'), false, "Odd"},
  };
  std::map<uint32_t, TV4l2FrameSizes> sizes;
  sizes[kFourCC_YUYV].Sizes = {{640, 480}, {1280, 720}};
  // A range 320x240 .. 800x600 in steps of 16x16: of the common sizes 320x240,
  // 352x288, 640x480 and 720x576 lie on it (176x144 is below, 1024x768 above, and
  // 800x600 falls between two steps: 600 - 240 is no multiple of 16).
  TV4l2FrameSizes range;
  range.Discrete = false;
  range.Min = {320, 240};
  range.Max = {800, 600};
  range.Step = {16, 16};
  sizes[kFourCC_MJPG] = range;
  // A range no common size lies on gives its largest size.
  TV4l2FrameSizes odd;
  odd.Discrete = false;
  odd.Min = {10, 10};
  odd.Max = {100, 50};
  odd.Step = {10, 10};
  sizes[MakeFourCC('Z', 'Z', 'Z', 'Z')] = odd;

  auto intervals = [](uint32_t fourcc, uint32_t w, uint32_t /*h*/) {
    TV4l2FrameIntervals iv;
    if (fourcc == kFourCC_YUYV && w == 640) {
      iv.Shortest = {1, 30};
      iv.Longest = {1, 5};
    } else if (fourcc == kFourCC_YUYV) {
      iv.Shortest = {1, 10};
      iv.Longest = {1, 10};
    }
    return iv;  // others: the driver does not say
  };
  const std::vector<TCaptureFormat> caps = BuildV4l2Capabilities(
      formats, [&](uint32_t f) { return sizes[f]; }, intervals);
  const std::vector<TCaptureFormat> expected = {
      Format(kFourCC_YUYV, 640, 480, 16, 30, 30, 5),
      Format(kFourCC_YUYV, 1280, 720, 16, 10, 10, 10),
      Format(kFourCC_MJPG, 320, 240, 24),
      Format(kFourCC_MJPG, 352, 288, 24),
      Format(kFourCC_MJPG, 640, 480, 24),
      Format(kFourCC_MJPG, 720, 576, 24),
      Format(MakeFourCC('Z', 'Z', 'Z', 'Z'), 100, 50, 0),
  };
  EXPECT_EQ(caps, expected);
}

TEST(V4l2Backend, ChoosesAConvertibleFormat) {
  const TCaptureFormat nv12 = Format(MakeFourCC('N', 'V', '1', '2'), 640, 480, 12);
  struct Case {
    const char* name;
    std::vector<TCaptureFormat> caps;
    TCaptureFormat expected;
    bool found;
  } cases[] = {
      {"same size, YUYV first",
       {nv12, Format(kFourCC_MJPG, 640, 480, 24), Format(kFourCC_YUYV, 640, 480, 16),
        Format(kFourCC_YUYV, 320, 240, 16)},
       Format(kFourCC_YUYV, 640, 480, 16),
       true},
      {"same size, Motion-JPEG when nothing else",
       {nv12, Format(kFourCC_YUYV, 320, 240, 16), Format(kFourCC_MJPG, 640, 480, 24)},
       Format(kFourCC_MJPG, 640, 480, 24),
       true},
      {"largest of at most 800 x 800",
       {nv12, Format(kFourCC_YUYV, 320, 240, 16), Format(kFourCC_BGR3, 800, 600, 24),
        Format(kFourCC_YUYV, 1280, 720, 16)},
       Format(kFourCC_BGR3, 800, 600, 24),
       true},
      {"first convertible when all are large",
       {nv12, Format(kFourCC_YUYV, 1920, 1080, 16), Format(kFourCC_MJPG, 1280, 720, 24)},
       Format(kFourCC_YUYV, 1920, 1080, 16),
       true},
      {"none", {nv12}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCaptureFormat chosen;
    EXPECT_EQ(ChooseConvertibleFormat(c.caps, nv12, chosen), c.found);
    if (c.found) {
      EXPECT_EQ(chosen, c.expected);
    }
  }
}

TEST(V4l2Backend, BitCounts) {
  EXPECT_EQ(V4l2BitCount(kFourCC_YUYV, false), 16);
  EXPECT_EQ(V4l2BitCount(kFourCC_RGB3, false), 24);
  EXPECT_EQ(V4l2BitCount(kFourCC_BGR3, false), 24);
  EXPECT_EQ(V4l2BitCount(kFourCC_MJPG, true), 24);
  EXPECT_EQ(V4l2BitCount(MakeFourCC('H', '2', '6', '4'), true), 24);
  EXPECT_EQ(V4l2BitCount(MakeFourCC('N', 'V', '1', '2'), false), 0);
}

TEST(V4l2Backend, NoNodesInAFolderWithoutDevices) {
  EXPECT_TRUE(TV4l2Backend("/nonexistent-folder").EnumerateDevices().empty());
}

// Runs only where the machine has a capture device.
TEST(V4l2Backend, RealDeviceDeliversAPicture) {
  auto backend = std::make_shared<TV4l2Backend>();
  if (backend->EnumerateDevices().empty()) GTEST_SKIP() << "no /dev/video* capture device on this machine";
  MessageLoop::SetMainThread();
  TVideoDeviceManager manager({backend});
  ASSERT_FALSE(manager.GetDeviceNames().empty());
  manager.ActivateDevice(manager.GetDeviceNames()[0]);
  std::atomic<int> frames{0};
  std::vector<std::string> errors;
  manager.SetOnError([&](const std::string& text, TCameraLogAdvancedInfo) { errors.push_back(text); });
  manager.SetOnFrame([&](TVideoDeviceManager&, TVideoDevice* device) {
    TPicture picture;
    device->CopyFrameTo(picture);
    if (!picture.Empty()) ++frames;
  });
  manager.Start(0);
  EXPECT_TRUE(vistrel::testing::PumpUntil([&] { return frames >= 3 || !manager.IsRunning(); }, 20000) == WAIT_OBJECT_0);
  manager.Stop();
  EXPECT_GE(frames.load(), 3) << (errors.empty() ? "" : errors.front());
}

}  // namespace
}  // namespace vistrel
