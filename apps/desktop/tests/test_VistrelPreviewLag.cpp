// vistrel as a user runs it under load: eight loopback MJPEG cameras at 10 pictures a
// second, each source at the default poll interval. The picture in the large preview
// is never more than one interval and half a second behind what its camera sent.
//
// Each camera sends 100 flat pictures in turn whose colour tells their number (red the
// tens, green the units, blue a fixed mark), so a screenshot of the preview names the
// picture it shows without reading the stamp inside the JPEG; the camera server knows
// the newest it sent, and the difference is the preview's lag in pictures.
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/desktop/tests/VistrelProgram.h"
#include "core/base/DateUtils.h"
#include "core/base/IniFile.h"
#include "core/base/VRavUvefig.h"
#include "core/base/tests/TestHome.h"
#include "core/capture/VideoSourceKinds.h"
#include "core/capture/VideoSourceManager.h"
#include "core/media/Jpeg.h"
#include "core/media/Picture.h"
#include "testsupport/MjpegStreamServer.h"

namespace vistrel::testing {
namespace {

constexpr int kCameras = 8;
constexpr int kFps = 10;
constexpr int kPictures = 100;
constexpr int kLevelBase = 40;
constexpr int kLevelStep = 16;
constexpr int kMark = 128;

std::vector<std::string> NumberedPictures() {
  std::vector<std::string> pictures;
  for (int i = 0; i < kPictures; ++i) {
    TPicture p(640, 480);
    const auto r = static_cast<uint8_t>(kLevelBase + kLevelStep * (i / 10));
    const auto g = static_cast<uint8_t>(kLevelBase + kLevelStep * (i % 10));
    for (int y = 0; y < 480; ++y) {
      uint8_t* row = p.ScanLine(y);
      // The picture's bytes are blue, green, red.
      for (int x = 0; x < 640; ++x) {
        row[3 * x] = kMark;
        row[3 * x + 1] = g;
        row[3 * x + 2] = r;
      }
    }
    TMemoryStream s;
    EncodeJpeg(p, s, 90);
    pictures.emplace_back(s.Bytes().begin(), s.Bytes().end());
  }
  return pictures;
}

// The number of the picture a pixel of the preview shows; -1 when it shows none of them.
int PictureNumber(QRgb pixel) {
  if (std::abs(qBlue(pixel) - kMark) > 12) return -1;
  const int tens = (qRed(pixel) - kLevelBase + kLevelStep / 2) / kLevelStep;
  const int units = (qGreen(pixel) - kLevelBase + kLevelStep / 2) / kLevelStep;
  if (qRed(pixel) < kLevelBase - 8 || qGreen(pixel) < kLevelBase - 8 || tens > 9 || units > 9) return -1;
  return tens * 10 + units;
}

class VistrelPreviewLagTest : public VistrelProgramTest {
 protected:
  // One IP camera source for each camera, at the default interval, each marked as
  // running at the last end so that the program starts them.
  void LayOutHome(const MjpegStreamServer& cameras) {
    std::filesystem::create_directories(demo_);
    TVideoSourceManager manager;
    int32_t uix = 0;
    manager.SetOnNewCameraUix([&](TVideoSource*, TCommonCamera*) { return ++uix; });
    std::vector<std::pair<std::string, std::string>> running;
    for (int i = 0; i < kCameras; ++i) {
      auto source = std::make_shared<TIPCameraVideoSource>(&manager, 1);
      source->SetName("source" + std::to_string(i));
      TCommonIPCamera* camera = source->GetIpCamera();
      camera->SetName("cam" + std::to_string(i));
      camera->SetConnection("127.0.0.1", "", "", cameras.Port(i));
      manager.AddSource(source);
      running.emplace_back(source->GetNumberText(), "1");
    }
    manager.SaveToFile(demo_ + "/vistrel.vds");
    TIniFile(demo_ + "/vistrel.ini").WriteStrings(TVRavUvefig::SectionName(TVRavUvefig::SK_VISTREL_VDMR), running);
  }
};

TEST_F(VistrelPreviewLagTest, EachCamerasPreviewStaysWithinAnIntervalAndHalfASecondOfTheCamera) {
  MjpegStreamOptions options;
  options.cameras = kCameras;
  options.fps = kFps;
  options.pictures = NumberedPictures();
  options.stampTime = [] { return Now(); };
  options.staggerUs = 1000000 / kFps / kCameras;
  MjpegStreamServer cameras(options);
  ASSERT_NO_FATAL_FAILURE(LayOutHome(cameras));
  ASSERT_NO_FATAL_FAILURE(Start("1"));
  // The program starts the sources a few seconds apart.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int i = 0; i < kCameras; ++i) {
          if (cameras.Accepted(i) == 0) return false;
        }
        return true;
      },
      90000))
      << "not every source connected";
  // A few seconds more, so that a backlog, if the program built one, would show.
  std::this_thread::sleep_for(std::chrono::seconds(5));

  const int limitMs = kVdsDefaultInterval + 500;
  int worstMs = 0;
  for (int i = 0; i < kCameras; ++i) {
    const std::string name = "cam" + std::to_string(i);
    ASSERT_EQ(Probe("select tv_sources " + name), "ok") << name;
    const std::string path = home.File("preview.png");
    // The preview shows the camera's pictures.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const QImage shot = Grab("pb_preview", path);
          return !shot.isNull() && PictureNumber(shot.pixel(shot.width() / 2, shot.height() / 2)) >= 0;
        },
        30000))
        << name << " shows none of its pictures";
    // A source nobody watched polled slowly, so the picture drawn at the selection may
    // be seconds old; from the next poll on the preview follows the camera.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int sample = 0; sample < 6; ++sample) {
      // The newest picture the camera had sent when the screenshot was asked for.
      const int64_t sent = cameras.LastSentSequence(i);
      const QImage shot = Grab("pb_preview", path);
      ASSERT_FALSE(shot.isNull());
      const int shown = PictureNumber(shot.pixel(shot.width() / 2, shot.height() / 2));
      ASSERT_GE(shown, 0) << name << ": the preview shows none of the camera's pictures";
      int behind = static_cast<int>(((sent - shown) % kPictures + kPictures) % kPictures);
      // A picture the camera sent while the screenshot was taken may already show: it
      // is ahead of the one read before, not a whole round of numbers behind.
      if (behind > kPictures / 2) behind -= kPictures;
      // The shown picture was sent `behind` pictures before the last one, which went
      // out up to one picture's time before the request.
      const int lagMs = std::max(0, behind + 1) * 1000 / kFps;
      worstMs = std::max(worstMs, lagMs);
      EXPECT_LE(lagMs, limitMs) << name << " shows picture " << shown << ", the camera sent " << sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(170));
    }
  }
  RecordProperty("worst_preview_lag_ms", worstMs);
  std::printf("preview lag over %d cameras at most %d ms (limit %d ms)\n", kCameras, worstMs, limitMs);
  EXPECT_EQ(End(), 0);
}

}  // namespace
}  // namespace vistrel::testing
