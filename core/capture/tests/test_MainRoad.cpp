// The main road in one process: a camera's pictures are taken by a video source, the
// detector finds motion, the frames go through the manager and the log-and-record
// module into a record file, motion and alarm entries into the event files; then the
// player plays the record file back. Once with ffmpeg serving an MJPEG stream on
// loopback to an IP-camera source, once with the synthetic local capture device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/capture/IpCameraModels.h"
#include "core/capture/SyntheticCapture.h"
#include "core/capture/VideoSourceKinds.h"
#include "core/capture/tests/MainRoadRig.h"
#include "core/media/Jpeg.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Process.h"
#include "core/records/FileEventStream.h"
#include "core/records/ViewerModule.h"
#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::FreeTcpPort;
using vistrel::testing::HaveProgram;
using vistrel::testing::LoopbackListening;
using vistrel::testing::ReadFileBytes;
using vistrel::testing::ScopedEnv;
using vistrel::testing::TempDir;
using vistrel::testing::TestProcess;
using vistrel::testing::TMainRoadRig;
using vistrel::testing::TRoadFrame;

namespace {

constexpr int kRecordedFrames = 8;
constexpr int kWaitMs = 60000;

// The JPEGs of an MJPEG file, each from its start marker to its end marker (an
// encoder's entropy data holds no end marker: 0xFF is always stuffed).
std::vector<std::string> SplitJpegs(const std::string& bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = bytes.find("\xFF\xD8", at)) != std::string::npos) {
    const size_t end = bytes.find("\xFF\xD9", at + 2);
    if (end == std::string::npos) break;
    out.push_back(bytes.substr(at, end + 2 - at));
    at = end + 2;
  }
  return out;
}

double MeanDifference(const TPicture& a, const TPicture& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.Empty()) return 1e9;
  int64_t sum = 0;
  for (size_t i = 0; i < a.ByteSize(); ++i) sum += std::abs(int(a.Bits()[i]) - int(b.Bits()[i]));
  return double(sum) / double(a.ByteSize());
}

// What the server core wires together: the log-and-record module, the alarm manager
// and the video-source manager.
class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageLoop::SetMainThread();
    rig = std::make_unique<TMainRoadRig>(storage.Path(), logs.Path());
    RegisterVideoSourceKinds(kinds);
    manager = std::make_unique<TVideoSourceManager>(&kinds);
    manager->SetLogSink(&rig->Sink());
    manager->SetOnNewCameraUix([this](TVideoSource*, TCommonCamera*) { return ++lastUix; });
    manager->SetOnLogMessage(
        [this](TVideoSource*, TCommonCamera* camera, TCameraLogAdvancedInfo kind, const std::string& text) {
          rig->LogMsg(text, camera != nullptr ? camera->GetName() : "", kind);
          std::lock_guard<std::mutex> guard(linesMutex);
          lines += std::to_string(kind) + ": " + text + "\n";
        });
  }
  void TearDown() override {
    if (manager) manager->StopAll();
    manager.reset();
    rig.reset();
  }

  static bool Pump(const std::function<bool()>& until, int timeoutMs = kWaitMs) {
    return vistrel::testing::PumpUntil(until, timeoutMs) == WAIT_OBJECT_0;
  }

  // Records until enough frames were recorded, then stops the source and closes the files.
  void Run(const TVideoSourcePtr& source) {
    manager->AddSource(source);
    source->Start();
    ASSERT_TRUE(Pump([&] { return rig->FrameCount() >= kRecordedFrames && rig->Sequences() > 0; }))
        << "recorded " << rig->FrameCount() << ", motions " << rig->Motions() << ", sequences " << rig->Sequences()
        << "\n"
        << Lines();
    source->Free();
    manager->RemoveSource(source.get());
    ASSERT_TRUE(rig->CloseFiles(kWaitMs));
  }

  std::vector<std::string> FilesOf(const std::string& extension) {
    std::vector<std::string> files;
    for (const auto& f : std::filesystem::directory_iterator(storage.Path()))
      if (f.path().extension() == extension) files.push_back(f.path().string());
    std::sort(files.begin(), files.end());
    return files;
  }

  // Every played frame in order with its time.
  struct Played {
    TPicture picture;
    TDateTime time;
  };
  std::vector<Played> Play() {
    std::vector<Played> played;
    const std::vector<std::string> files = FilesOf(".jfs");
    EXPECT_EQ(files.size(), 1u);
    for (const std::string& file : files) {
      TViewerModule viewer(file, rig->Password(), {});
      std::vector<std::string> names;
      viewer.GetCameraNames(names);
      EXPECT_EQ(names.size(), 1u);
      viewer.SelectCamera(0);
      EXPECT_TRUE(viewer.WaitIdle(kWaitMs));
      for (;;) {
        Played p;
        int w, h;
        if (!viewer.GetCurrentPicture(p.picture, w, h)) break;
        p.time = viewer.GetCurrentTime();
        played.push_back(std::move(p));
        if (viewer.IsAtEnd()) break;
        viewer.Next();
        EXPECT_TRUE(viewer.WaitIdle(kWaitMs));
      }
    }
    return played;
  }

  // The kinds of the entries in the event files.
  std::vector<int> EventKinds() {
    std::vector<int> found;
    for (const std::string& file : FilesOf(".efs")) {
      TFileEventStream events(file, rig->Password(), 0, esmRead);
      while (events.ReadNext())
        if (auto entry = events.GetLogInfo()) found.push_back(entry->GetKind());
    }
    return found;
  }

  void ExpectMotionAndAlarmEvents() {
    const std::vector<int> found = EventKinds();
    EXPECT_NE(std::count(found.begin(), found.end(), claiMotion), 0);
    EXPECT_NE(std::count(found.begin(), found.end(), claiAlarmFrameSequence), 0);
  }

  // Makes `frames` pictures of the lavfi graph at 10 fps (each one must differ, so that
  // a recorded picture names its place) and serves them with ffmpeg as an MJPEG
  // stream at their rate; the pictures in the order sent, and the port.
  std::vector<std::string> ServeStream(const std::string& graph, int frames, uint16_t& port) {
    const std::string sentFile = media.File("sent.mjpeg");
    {
      TestProcess make("ffmpeg",
                       {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", graph, "-frames:v",
                        std::to_string(frames), "-c:v", "mjpeg", "-q:v", "5", "-f", "mjpeg", sentFile});
      int code = -1;
      EXPECT_TRUE(WaitProcess(make.Pid(), 60000, &code));
      EXPECT_EQ(code, 0);
    }
    std::vector<std::string> sent = SplitJpegs(ReadFileBytes(sentFile));
    port = FreeTcpPort();
    // Served as they are (stream copy) at their rate.
    server = std::make_unique<TestProcess>(
        "ffmpeg", std::vector<std::string>{"-nostdin",
                                           "-hide_banner",
                                           "-loglevel",
                                           "fatal",
                                           "-re",
                                           "-f",
                                           "mjpeg",
                                           "-framerate",
                                           "10",
                                           "-i",
                                           sentFile,
                                           "-c",
                                           "copy",
                                           "-f",
                                           "mpjpeg",
                                           "-content_type",
                                           "multipart/x-mixed-replace;boundary=ffmpeg",
                                           "-listen",
                                           "1",
                                           "http://127.0.0.1:" + std::to_string(port) + "/cam.mjpg"});
    EXPECT_TRUE(Pump([&] { return LoopbackListening(port); }, 30000));
    return sent;
  }

  TempDir home, storage, logs, media;
  ScopedEnv homeEnv{"VISTREL_HOME", home.Path()};
  std::unique_ptr<TMainRoadRig> rig;
  TVideoSourceKinds kinds;
  std::unique_ptr<TVideoSourceManager> manager;
  int32_t lastUix = 0;
  std::mutex linesMutex;
  std::string lines;                    // the sources' log lines, for failure messages
  std::unique_ptr<TestProcess> server;  // ffmpeg serving the stream
  std::string Lines() {
    std::lock_guard<std::mutex> guard(linesMutex);
    return lines;
  }
};

TEST_F(MainRoad, IpCameraStreamIsRecordedOnMotionAndPlayedBack) {
  if (!HaveProgram("ffmpeg")) VISTREL_PEER_MISSING() << "ffmpeg is not installed (scripts/packages/camera.txt)";
  // The pictures the camera will send, made first so that the test knows every one:
  // a white square moving over a dark, still background (motion for the detector,
  // whose corners stay quiet).
  uint16_t port = 0;
  const std::vector<std::string> sent = ServeStream(
      "color=c=0x202020:s=320x240:r=10[bg];color=c=white:s=60x60:r=10[fg];"
      "[bg][fg]overlay=x='40+mod(n*12\\,200)':y=90:shortest=1[out]",
      300, port);
  ASSERT_EQ(sent.size(), 300u);
  if (HasFailure()) return;

  auto source = std::make_shared<TIPCameraVideoSource>(manager.get(), 3);
  auto* camera = static_cast<TConfigHttpIpCamera*>(source->GetIpCamera());
  camera->SetCommand("cam.mjpg");
  camera->SetConnection("127.0.0.1", "", "", port);
  camera->SetName("Brana");
  camera->CreateMotionDetector(TMotionDetector::kGridMode);
  camera->GetMotionDetector()->Enable();
  camera->SetRecordOnMotion(true);
  camera->StartRecord();
  source->SetInterval(100);
  Run(source);
  if (HasFatalFailure()) return;

  // Every recorded frame is one the camera sent, in the order sent.
  const std::vector<TRoadFrame> recorded = rig->Frames();
  std::vector<size_t> index;
  size_t from = 0;
  for (const TRoadFrame& r : recorded) {
    ASSERT_FALSE(r.convert);
    size_t i = from;
    while (i < sent.size() && sent[i] != r.picture) ++i;
    ASSERT_LT(i, sent.size()) << "a recorded frame that was never sent, or out of order";
    index.push_back(i);
    from = i + 1;
  }
  // Every played frame is the recorded one at its place, with its time.
  const std::vector<Played> played = Play();
  ASSERT_EQ(played.size(), recorded.size());
  for (size_t k = 0; k < played.size(); ++k) {
    SCOPED_TRACE(k);
    TPicture expected;
    DecodeJpeg(sent[index[k]].data(), sent[index[k]].size(), expected);
    EXPECT_LE(MeanDifference(played[k].picture, expected), 1.0);
    if (index[k] > 0) {
      TPicture before;
      DecodeJpeg(sent[index[k] - 1].data(), sent[index[k] - 1].size(), before);
      EXPECT_LT(MeanDifference(played[k].picture, expected), MeanDifference(played[k].picture, before));
    }
    EXPECT_NEAR(DateTimeToMSecs(played[k].time), DateTimeToMSecs(recorded[k].time), 1);
  }
  ExpectMotionAndAlarmEvents();
}

TEST_F(MainRoad, AnUnwatchedCameraRecordingContinuouslyIsRecordedAtItsFullRate) {
  // No view asks for the frames of a 10 fps camera that records: the recorder wants
  // every one, so the source polls at its interval instead of slowing down.
  if (!HaveProgram("ffmpeg")) VISTREL_PEER_MISSING() << "ffmpeg is not installed (scripts/packages/camera.txt)";
  // Each picture differs (a square moving on two periods), so that a recorded one
  // names its place.
  uint16_t port = 0;
  const std::vector<std::string> sent = ServeStream(
      "color=c=0x202020:s=160x120:r=10[bg];color=c=white:s=20x20:r=10[fg];"
      "[bg][fg]overlay=x='mod(n\\,140)':y='mod(n*7\\,100)':shortest=1[out]",
      600, port);
  ASSERT_EQ(sent.size(), 600u);
  if (HasFailure()) return;

  auto source = std::make_shared<TIPCameraVideoSource>(manager.get(), 3);
  auto* camera = static_cast<TConfigHttpIpCamera*>(source->GetIpCamera());
  camera->SetCommand("cam.mjpg");
  camera->SetConnection("127.0.0.1", "", "", port);
  camera->SetName("Vjezd");
  camera->SetRecordOnMotion(false);
  camera->StartRecord();
  source->SetInterval(100);
  manager->AddSource(source);
  source->Start();
  // 30 frames are 3 s of the stream at full rate; a source slowed down to a frame a
  // second or so needs the whole minute of the stream and fails the share below.
  constexpr size_t kFrames = 30;
  const bool enough = Pump([&] { return rig->FrameCount() >= kFrames; }, kWaitMs);
  source->Free();
  manager->RemoveSource(source.get());
  ASSERT_TRUE(rig->CloseFiles(kWaitMs));
  ASSERT_TRUE(enough) << "recorded " << rig->FrameCount() << "\n" << Lines();

  // Which of the sent pictures were recorded: over the stretch of the stream that the
  // recording spans, at least 70 % of the pictures sent are recorded (all of them at
  // full rate; the slowed-down source took about one in ten).
  std::vector<size_t> index;
  size_t from = 0;
  for (const TRoadFrame& r : rig->Frames()) {
    size_t i = from;
    while (i < sent.size() && sent[i] != r.picture) ++i;
    ASSERT_LT(i, sent.size()) << "a recorded frame that was never sent, or out of order";
    index.push_back(i);
    from = i + 1;
  }
  ASSERT_GE(index.size(), kFrames);
  const size_t span = index.back() - index.front() + 1;
  EXPECT_GE(index.size() * 10, span * 7) << index.size() << " recorded of " << span << " sent";
  RecordProperty("recorded", static_cast<int>(index.size()));
  RecordProperty("sent", static_cast<int>(span));
}

TEST_F(MainRoad, SyntheticLocalDeviceIsRecordedOnMotionAndPlayedBack) {
  const TSyntheticOptions saved = GetSyntheticOptions(1);
  TSyntheticOptions options;
  options.Width = 320;
  options.Height = 240;
  options.FramesPerSecond = 10;
  SetSyntheticOptions(1, options);
  auto source = std::make_shared<TLocalVideoSource>(manager.get());
  source->SetBackends({SyntheticCaptureBackend()});
  TLocalDirectXCamera* camera = source->GetLocalCamera(0);
  camera->SetDeviceName(kSyntheticDeviceName);
  camera->SetName("Hala");
  camera->CreateMotionDetector(TMotionDetector::kGridMode);
  camera->GetMotionDetector()->Enable();
  camera->SetRecordOnMotion(true);
  camera->StartRecord();
  source->SetInterval(100);
  Run(source);
  SetSyntheticOptions(1, saved);
  if (HasFatalFailure()) return;

  // The device numbers its frames in the blue bytes of pixels 1 to 4 of the top row;
  // the recorded bitmaps carry them exactly, in increasing order.
  const std::vector<TRoadFrame> recorded = rig->Frames();
  std::vector<TPicture> pictures;
  uint64_t last = 0;
  for (const TRoadFrame& r : recorded) {
    ASSERT_TRUE(r.convert);
    TPicture picture;
    ASSERT_NO_THROW(picture.LoadBmpFromBytes(r.picture.data(), r.picture.size()));
    uint64_t number = 0;
    for (int i = 0; i < 4; ++i) number |= uint64_t(picture.ScanLine(0)[3 * (1 + i)]) << (8 * i);
    EXPECT_GT(number, last);
    last = number;
    pictures.push_back(std::move(picture));
  }
  // The recorder compresses the bitmaps: each played frame is closest to the recorded
  // one at its place, and carries its time.
  const std::vector<Played> played = Play();
  ASSERT_EQ(played.size(), recorded.size());
  for (size_t k = 0; k < played.size(); ++k) {
    SCOPED_TRACE(k);
    const double own = MeanDifference(played[k].picture, pictures[k]);
    EXPECT_LE(own, 6.0);
    for (size_t j = 0; j < pictures.size(); ++j)
      if (j != k) {
        EXPECT_LT(own, MeanDifference(played[k].picture, pictures[j]));
      }
    EXPECT_NEAR(DateTimeToMSecs(played[k].time), DateTimeToMSecs(recorded[k].time), 1);
  }
  ExpectMotionAndAlarmEvents();
}

}  // namespace
