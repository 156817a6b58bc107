// IP cameras against real peers on loopback: ffmpeg serving an MJPEG stream over
// HTTP, read by a configured camera in stream mode, and JPEG pictures made by ffmpeg
// and served by Python's HTTP server, read in single-picture mode.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FakeIpCamera.h"
#include "core/capture/IpCameraModels.h"
#include "core/net/QvTCPClient.h"
#include "core/platform/Clock.h"
#include "core/platform/Process.h"
#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::FfmpegMjpegServerArgs;
using vistrel::testing::FreeTcpPort;
using vistrel::testing::HaveProgram;
using vistrel::testing::ReadFileBytes;
using vistrel::testing::TempDir;
using vistrel::testing::TestProcess;

namespace {

// Connects the camera once its peer listens (the peer may still be starting).
void ConnectWhenListening(TCommonIPCamera& camera) {
  const int64_t deadline = MonotonicMs() + 15000;
  for (;;) {
    try {
      camera.Connect();
      return;
    } catch (const Exception&) {
      if (MonotonicMs() > deadline) throw;
    }
    camera.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the peer is still starting
  }
}

std::string Frame(TCommonCamera& camera, TCameraFrameInfo& info) {
  TMemoryStream s;
  if (!camera.GetFrame(s, info)) return {};
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

}  // namespace

TEST(IpCameraPeers, ConfiguredCameraReadsTheMjpegStreamOfFfmpeg) {
  if (!HaveProgram("ffmpeg")) VISTREL_PEER_MISSING() << "ffmpeg is not installed (scripts/packages/camera.txt)";
  const uint16_t port = FreeTcpPort();
  TestProcess ffmpeg("ffmpeg", FfmpegMjpegServerArgs(port));
  auto camera = CreateIpCamera(3);
  auto* configured = static_cast<TConfigHttpIpCamera*>(camera.get());
  configured->SetCommand("cam.mjpg");
  camera->SetConnection("127.0.0.1", "", "", port);
  camera->SetStallLimit(10000);
  camera->CreateMotionDetector(TMotionDetector::kGridMode);
  camera->GetMotionDetector()->Enable();
  ConnectWhenListening(*camera);
  EXPECT_FALSE(configured->IsBinaryStream());
  std::string previous;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(camera->ReloadImage());
    TCameraFrameInfo info;
    const std::string jpeg = Frame(*camera, info);
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
    EXPECT_EQ(info.Width, 320);
    EXPECT_EQ(info.Height, 240);
    EXPECT_TRUE(info.DetectorOn);
    EXPECT_NE(jpeg, previous);  // the test source moves
    previous = jpeg;
  }
  TPicture picture;
  ASSERT_TRUE(camera->GetImage(picture));
  EXPECT_EQ(picture.Width(), 320);
  camera->Close();
}

TEST(IpCameraPeers, SinglePictureModeReadsJpegsOverHttp) {
  if (!HaveProgram("ffmpeg")) VISTREL_PEER_MISSING() << "ffmpeg is not installed (scripts/packages/camera.txt)";
  if (!HaveProgram("/usr/bin/python3")) VISTREL_PEER_MISSING() << "python3 is not installed";
  TempDir dir;
  {
    TestProcess make("ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=352x288:rate=1", "-frames:v", "1", dir.File("snap.jpg")});
    int code = -1;
    ASSERT_TRUE(WaitProcess(make.Pid(), 30000, &code));
    ASSERT_EQ(code, 0);
  }
  const std::string expected = ReadFileBytes(dir.File("snap.jpg"));
  ASSERT_GT(expected.size(), 100u);
  const uint16_t port = FreeTcpPort();
  TestProcess server("/usr/bin/python3",
                     {"-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.Path(), std::to_string(port)});
  auto camera = CreateIpCamera(6);
  static_cast<TConfigHttpIpCamera*>(camera.get())->SetCommand("/snap.jpg");
  camera->SetConnection("127.0.0.1", "", "", port);
  // What the video source does for each picture: connect, reload, close.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ConnectWhenListening(*camera);
    ASSERT_TRUE(camera->ReloadImage());
    camera->Close();
    TCameraFrameInfo info;
    EXPECT_EQ(Frame(*camera, info), expected);
    EXPECT_EQ(info.Width, 352);
    EXPECT_EQ(info.Height, 288);
  }
  // A missing picture is answered 404 with an HTML page: a clear error.
  static_cast<TConfigHttpIpCamera*>(camera.get())->SetCommand("/missing.jpg");
  EXPECT_EQ(vistrel::testing::ErrorMessageOf([&] { camera->Connect(); }),
            "IPC HTTP: Invalid data received from IP camera");
  camera->Close();
}
