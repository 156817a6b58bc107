// The cameras of local capture devices: the current picture, the JPEG made on
// demand, the settings stream laid out by hand, and a picture from the synthetic
// device travelling through the device manager into the camera.
#include <gtest/gtest.h>

#include <atomic>

#include "core/base/DateUtils.h"
#include "core/base/MessageWait.h"
#include "core/capture/LocalDirectXCamera.h"
#include "core/capture/SyntheticCapture.h"
#include "core/capture/VideoDeviceManager.h"
#include "core/media/Jpeg.h"
#include "core/platform/MessageLoop.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;

// The colour arguments come in blue, green, red order, the same order as the bytes of a pixel in
// ScanLine.
TPicture Solid(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  TPicture p(w, h);
  p.Fill(b, g, r);
  return p;
}

// GetFrame makes the JPEG if none is current, so a call to this helper can raise the compression
// count. The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
TPicture DecodeFrame(TCommonCamera& camera, TCameraFrameInfo& info) {
  TMemoryStream jpeg;
  EXPECT_TRUE(camera.GetFrame(jpeg, info));
  TPicture picture;
  DecodeJpeg(jpeg.Memory(), static_cast<size_t>(jpeg.GetSize()), picture);
  return picture;
}

// Counts compressions, and can deliver a newer picture while one is being compressed.
class ProbedCamera : public TLocalDirectXCamera {
 public:
  ProbedCamera() : TLocalDirectXCamera(nullptr, nullptr) {}
  std::atomic<int> compressions{0};
  // Runs once, inside the next compression, and is then cleared.
  std::function<void()> duringCompression;

 protected:
  void CompressPicture(const TPicture& picture, TStream& jpeg) override {
    ++compressions;
    if (duringCompression) {
      // The function is moved out and the member emptied before the call, so a compression started
      // from within it would not run it again. A moved-from std::function has no guaranteed state,
      // hence the explicit nullptr.
      auto f = std::move(duringCompression);
      duringCompression = nullptr;
      f();
    }
    // Compresses the picture passed in, even when the hook has just given the camera a newer one.
    TLocalDirectXCamera::CompressPicture(picture, jpeg);
  }
};

class LocalDirectXCameraTest : public ::testing::Test {
 protected:
  // Makes the thread running the test the main thread of the message loop, on which the last test
  // pumps messages.
  void SetUp() override { MessageLoop::SetMainThread(); }
};

TEST_F(LocalDirectXCameraTest, TheJpegIsMadeOnlyWhenAskedForAndOnlyOnce) {
  ProbedCamera camera;
  EXPECT_TRUE(camera.HasJpegFrame());  // nothing pending before the first picture
  // A TDateTime counts days, so the fraction .25 is six in the morning. It is exact in binary,
  // which allows the plain equality check on FrameTime below.
  camera.SetLastFrameTime(46000.25);
  camera.SetFrameBitmap(Solid(32, 16, 10, 200, 30));
  EXPECT_FALSE(camera.HasJpegFrame());
  EXPECT_EQ(camera.compressions, 0);
  // The recorder takes the picture while the JPEG is out of date.
  TPicture image;
  // GetImage and GetFrameRect work from the bitmap. The count of 1 checked further down proves
  // that neither of them caused a compression.
  ASSERT_TRUE(camera.GetImage(image));
  EXPECT_EQ(image.Width(), 32);
  TRect rect;
  ASSERT_TRUE(camera.GetFrameRect(rect));
  EXPECT_EQ(rect, (TRect{0, 0, 32, 16}));

  TCameraFrameInfo info;
  const TPicture first = DecodeFrame(camera, info);
  EXPECT_EQ(first.Width(), 32);
  EXPECT_EQ(first.Height(), 16);
  // Three bytes per pixel, so 3 * 16 + 1 is the green byte of column 16 in the middle row. The
  // tolerance of 3 allows for JPEG loss.
  EXPECT_NEAR(first.ScanLine(8)[3 * 16 + 1], 200, 3);
  EXPECT_EQ(info.FrameTime, 46000.25);
  EXPECT_EQ(info.Width, 32);
  EXPECT_EQ(info.Height, 16);
  EXPECT_EQ(info.Format, 0);
  EXPECT_FALSE(info.DetectorOn);
  EXPECT_TRUE(camera.HasJpegFrame());
  // The second request is served from the JPEG already made, so the count stays at 1.
  DecodeFrame(camera, info);
  EXPECT_EQ(camera.compressions, 1);
  // A new picture makes the JPEG out of date again.
  camera.SetFrameBitmap(Solid(8, 8, 0, 0, 0));
  EXPECT_FALSE(camera.HasJpegFrame());
  EXPECT_EQ(DecodeFrame(camera, info).Width(), 8);
  EXPECT_EQ(camera.compressions, 2);
}

TEST_F(LocalDirectXCameraTest, AJpegFinishedAfterANewerPictureIsNotTakenForIt) {
  ProbedCamera camera;
  camera.SetLastFrameTime(1.0);
  camera.SetFrameBitmap(Solid(32, 16, 0, 0, 0));
  // While the first picture is compressed (outside the lock), the capture thread
  // delivers a newer one.
  camera.duringCompression = [&] {
    // These calls come from inside CompressPicture on the test's own thread, which puts the newer
    // picture exactly between the start and the end of the compression without a race. The time is
    // set first so that it belongs to the new picture.
    camera.SetLastFrameTime(2.0);
    camera.SetFrameBitmap(Solid(48, 24, 255, 255, 255));
  };
  TCameraFrameInfo info;
  const TPicture first = DecodeFrame(camera, info);
  // The caller gets the JPEG it asked for, with that picture's own info...
  EXPECT_EQ(first.Width(), 32);
  EXPECT_EQ(info.Width, 32);
  EXPECT_EQ(info.FrameTime, 1.0);
  // ...and the newer picture still counts as without a JPEG.
  EXPECT_FALSE(camera.HasJpegFrame());
  // The first result must not have been stored as the JPEG of the newer picture; otherwise this
  // call would return width 32 and the count would stay at 1.
  const TPicture second = DecodeFrame(camera, info);
  EXPECT_EQ(second.Width(), 48);
  EXPECT_EQ(info.Width, 48);
  EXPECT_EQ(info.FrameTime, 2.0);
  EXPECT_TRUE(camera.HasJpegFrame());
  EXPECT_EQ(camera.compressions, 2);
}

TEST_F(LocalDirectXCameraTest, ResetFrameForgetsPictureAndJpeg) {
  ProbedCamera camera;
  camera.SetLastFrameTime(3.5);
  camera.SetFrameBitmap(Solid(8, 8, 1, 2, 3));
  TCameraFrameInfo info;
  DecodeFrame(camera, info);
  // Drops the bitmap and the JPEG but keeps the frame time, which is why 3.5 is still reported
  // below.
  camera.ResetFrame();
  TPicture image;
  EXPECT_FALSE(camera.GetImage(image));
  TRect rect;
  EXPECT_FALSE(camera.GetFrameRect(rect));
  // True here means that no picture is waiting for compression, not that a JPEG can be fetched:
  // GetFrame fails just below.
  EXPECT_TRUE(camera.HasJpegFrame());
  TMemoryStream jpeg;
  // Old content shows that GetFrame empties the stream even when it returns false, so a caller
  // cannot mistake leftovers for a picture.
  jpeg.WriteBuffer("old", 3);
  EXPECT_FALSE(camera.GetFrame(jpeg, info));
  EXPECT_EQ(jpeg.GetSize(), 0);
  // Format is 1 when there is no picture and 0 when a JPEG was delivered.
  EXPECT_EQ(info.Format, 1);
  EXPECT_EQ(info.Width, 0);
  EXPECT_EQ(info.FrameTime, 3.5);
  EXPECT_EQ(camera.compressions, 1);
}

TEST_F(LocalDirectXCameraTest, PicturesFeedAnEnabledDetector) {
  TLocalDirectXCamera camera(nullptr, nullptr);
  // The detector works as soon as it is created; no Enable call is needed before the first
  // picture.
  camera.CreateMotionDetector(3);
  auto detector = camera.GetMotionDetector();
  detector->SetThreshold(0);
  camera.SetFrameBitmap(Solid(64, 48, 0, 0, 0));
  EXPECT_TRUE(camera.GetFrameInfo().DetectorOn);
  // Whitens the upper left quarter: 24 of 48 rows and 32 of 64 columns, which is 96 bytes per row.
  // Against the black picture before it, this is a change the detector must see with its threshold
  // at 0.
  TPicture moved = Solid(64, 48, 0, 0, 0);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32 * 3; ++x) moved.ScanLine(y)[x] = 255;
  camera.SetFrameBitmap(moved);
  EXPECT_GT(detector->GetChangedPercent(), 0);
  EXPECT_TRUE(detector->IsMotion());
  detector->Disable();
  // The flag is checked after another picture has gone through with the detector disabled.
  camera.SetFrameBitmap(Solid(64, 48, 0, 0, 0));
  EXPECT_FALSE(camera.GetFrameInfo().DetectorOn);
}

TEST_F(LocalDirectXCameraTest, WhatTheCameraOffers) {
  std::vector<std::string> asked;
  // The first callback receives the format to switch to, the second fills in the list and the
  // current index. The camera only passes both through.
  TLocalDirectXCamera camera([&](const std::string& f) { asked.push_back(f); },
                             [](std::vector<std::string>& list, int32_t& current) {
                               list = {"Video 320x240x24b (RGB24)", "Video 640x480x16b (YUY2)"};
                               current = 1;
                             });
  EXPECT_TRUE(camera.SupportsPreview());
  EXPECT_TRUE(camera.HasFormats());
  EXPECT_FALSE(camera.GetUseHelper());
  EXPECT_FALSE(camera.HasPtz());
  for (int code : {0, 1, 5}) EXPECT_FALSE(camera.SupportsRequest(code)) << code;
  for (int code : {2, 3, 4}) EXPECT_TRUE(camera.SupportsRequest(code)) << code;
  EXPECT_EQ(camera.GetMainCamera(), &camera);
  EXPECT_EQ(camera.GetCameraClass(), typeid(TLocalDirectXCamera));
  // Pictures are pushed in through SetFrameBitmap, so there is nothing to fetch on request.
  EXPECT_FALSE(camera.ReloadImage());
  EXPECT_TRUE(CameraClassManager().IsCameraClassRegistered(typeid(TLocalDirectXCamera)));
  EXPECT_TRUE(CameraClassManager().IsCameraClassRegistered(typeid(TLocalDXMultiChannelCamera)));

  camera.SetDeviceName("Webcam C1");
  // Without a name of its own the camera goes by its device name; a name that was set takes
  // precedence.
  EXPECT_EQ(camera.GetName(), "Webcam C1");
  camera.SetName("Vjezd");
  EXPECT_EQ(camera.GetName(), "Vjezd");

  std::vector<std::string> list;
  // Starts outside the valid indexes, so the 1 found afterwards must come from the callback.
  int32_t current = -1;
  camera.GetFormats(list, current);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(current, 1);
  camera.SetFormat("Video 640x480x16b (YUY2)");
  EXPECT_EQ(asked, std::vector<std::string>{"Video 640x480x16b (YUY2)"});
}

// Base part of a camera without detector and overlay: name, uix, no detector, no
// overlay, record on motion, kept, not recording, zones 0, no delay, no helper, no
// preview, 247 zero bytes.
Bytes& BasePart(Bytes& b, const std::string& cp1250Name, int32_t uix) {
  // After the name follow 18 bytes of fields and 247 zeros, 265 in all. The buffer is returned so
  // that the part of the derived class can be chained on directly.
  b.str(cp1250Name).i32(uix).u8(0).u8(0);
  b.i16(-1).i16(0).i16(0).u8(0).i16(0).i16(0).u8(0).zeros(247);
  return b;
}

TEST_F(LocalDirectXCameraTest, SettingsStreamAppendsTheDevicePart) {
  TLocalDirectXCamera camera(nullptr, nullptr);
  camera.SetName("Dvůr");
  camera.SetUix(12);
  camera.SetDeviceName("Kamera č. 2");
  camera.SetLocalKeptFlag(true);
  Bytes expected;
  // Text is stored in code page 1250, one byte per letter: F9 for ů and E8 for č. The device part
  // is the name with its length in front, the kept flag as a 32-bit number and 16 zero bytes.
  BasePart(expected, "Dv\xF9r", 12).str("Kamera \xE8. 2").i32(1).zeros(16);
  TMemoryStream saved;
  camera.SaveToStream(saved);
  EXPECT_EQ(std::string(saved.Bytes().begin(), saved.Bytes().end()), expected.data());

  // Read back by a fresh camera.
  TLocalDirectXCamera loaded(nullptr, nullptr);
  TReadOnlyMemoryStream in(expected.data().data(), static_cast<int64_t>(expected.size()));
  loaded.LoadFromStream(in);
  // Loading must use up the stream to its last byte, zeros included, or data stored after this
  // camera would be read from the wrong place.
  EXPECT_EQ(in.GetPosition(), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(loaded.GetDeviceName(), "Kamera č. 2");
  EXPECT_EQ(loaded.GetName(), "Dvůr");
  EXPECT_TRUE(loaded.GetLocalKeptFlag());

  // A device name of length 0 keeps the current one; a kept value of 0 or less reads false.
  Bytes other;
  BasePart(other, "", 12).i32(0).i32(-3).zeros(16);
  TReadOnlyMemoryStream in2(other.data().data(), static_cast<int64_t>(other.size()));
  // Loads into the camera that already holds a device name and a true flag, so a kept name and a
  // cleared flag can be told apart from defaults.
  loaded.LoadFromStream(in2);
  EXPECT_EQ(loaded.GetDeviceName(), "Kamera č. 2");
  EXPECT_FALSE(loaded.GetLocalKeptFlag());

  // Cut short inside the device part.
  Bytes cut;
  // The length promises 10 bytes but only 3 follow, so the read must raise instead of accepting a
  // short name.
  BasePart(cut, "A", 1).i32(10).raw("abc");
  TReadOnlyMemoryStream in3(cut.data().data(), static_cast<int64_t>(cut.size()));
  EXPECT_EQ(testing::ErrorMessageOf([&] { loaded.LoadFromStream(in3); }), "Stream I/O error");
}

TEST_F(LocalDirectXCameraTest, MultiChannelCameraKeepsOnlyItsSettings) {
  TLocalDirectXCamera main(nullptr, nullptr);
  TLocalDXMultiChannelCamera channel(&main);
  channel.SetName("Kanál 3");
  channel.SetUix(5);
  channel.SetChannel(3);
  Bytes expected;
  // A channel stores its number where the other camera stores device name and flag, followed by
  // the same 16 zeros.
  BasePart(expected, "Kan\xE1l 3", 5).i32(3).zeros(16);
  TMemoryStream saved;
  channel.SaveToStream(saved);
  EXPECT_EQ(std::string(saved.Bytes().begin(), saved.Bytes().end()), expected.data());

  // Loading works without an owner camera.
  TLocalDXMultiChannelCamera loaded;
  TReadOnlyMemoryStream in(expected.data().data(), static_cast<int64_t>(expected.size()));
  loaded.LoadFromStream(in);
  EXPECT_EQ(loaded.GetChannel(), 3);
  EXPECT_EQ(loaded.GetName(), "Kanál 3");
  // A channel counts as its own main camera; the device camera it was built on is reached only
  // through GetOwnerCamera.
  EXPECT_EQ(channel.GetMainCamera(), &channel);
  EXPECT_EQ(channel.GetOwnerCamera(), &main);
  EXPECT_TRUE(channel.SupportsRequest(2));
  EXPECT_FALSE(channel.SupportsRequest(0));
  EXPECT_FALSE(channel.ReloadImage());
  TPicture image;
  EXPECT_FALSE(channel.GetImage(image));
}

TEST_F(LocalDirectXCameraTest, ACapturedPictureReachesTheCameraAsJpeg) {
  TSyntheticOptions options;
  // A high rate keeps the wait for two pictures short.
  options.FramesPerSecond = 100;
  // These options outlive the test, so the defaults are put back once the device has stopped.
  SetSyntheticOptions(1, options);
  TLocalDirectXCamera camera(nullptr, nullptr);
  TVideoDeviceManager manager({SyntheticCaptureBackend()});
  camera.SetDeviceName(manager.GetDeviceNames().at(0));
  std::atomic<int> frames{0};
  manager.SetOnFrame([&](TVideoDeviceManager&, TVideoDevice* device) {
    // What the local source does with each delivered picture.
    TPicture picture;
    // Takes a copy, so the camera's picture does not depend on the device's buffer after the
    // callback.
    device->CopyFrameTo(picture);
    camera.ResetFrame();
    camera.SetFrameBitmap(picture);
    camera.SetLastFrameTime(Now());
    ++frames;
  });
  manager.ActivateDevice(camera.GetDeviceName());
  manager.Start(0);
  // Messages are pumped while waiting. The second picture shows that delivery goes on after the
  // camera has already been filled once.
  ASSERT_TRUE(vistrel::testing::PumpUntil([&] { return frames >= 2; }, 10000) == WAIT_OBJECT_0);
  // Capture ends before the checks, so no new picture can arrive between them.
  manager.Stop();
  SetSyntheticOptions(1, TSyntheticOptions{});
  // However many pictures were delivered, the last one is still uncompressed; the JPEG is made by
  // the DecodeFrame call below.
  EXPECT_FALSE(camera.HasJpegFrame());
  TCameraFrameInfo info;
  const TPicture picture = DecodeFrame(camera, info);
  EXPECT_EQ(picture.Width(), 320);
  EXPECT_EQ(picture.Height(), 240);
  EXPECT_EQ(info.Width, 320);
}

}  // namespace
}  // namespace vistrel
