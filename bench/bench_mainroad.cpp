// The whole capture path for N IP-camera sources (N = 1, 8, 32), each fed from its own
// loopback MJPEG stream of 640 x 480 pictures at 10 frames per second: socket, part
// reader, decoder, detector, the manager's record step and the alarm, into a recorder
// stand-in that counts what it is handed (no disk).
//
//   BM_MainRoadUnwatched: nobody watching, recording on motion (the console server's
//     everyday case); the sources slow their polls and take the newest part.
//     Target: the whole load in at most 10 % of one core ("cores" <= 0.10).
//   BM_MainRoadEveryFrame: a view asks for every frame (reload-now kept set) and the
//     cameras record continuously. Targets: "cpu/frame ratio" (CPU per processed frame
//     over a full decode of the same JPEG) <= 1.0, "cores" <= 2, "lost" = 0.
//   BM_MainRoadRecorded/N/onMotion: what a frame costs in vtscon: nobody watching,
//     every frame analysed, recorded by the real log-and-record module (its recorder
//     writes to /dev/shm where there is one, so the disk's flush is left out), on
//     motion (1) or continuously (0). Targets: "cpu/frame ratio" <= 1.2 (per frame
//     analysed, whole process); with continuous recording "lost" = 0 (every part sent is
//     in the record file).
//   All: "RSS/camera in bitmaps" (resident memory per camera in 640 x 480 x 3
//     bitmaps) <= 3.
//
// Each run warms up past the detectors' start suspension (5 s), then measures a
// 5-second window of wall time; CPU time is the process's (getrusage).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchFolders.h"
#include "core/base/DateUtils.h"
#include "core/base/VRavUvefig.h"
#include "core/capture/IpCameraModels.h"
#include "core/capture/VcamLog.h"
#include "core/capture/VideoSourceKinds.h"
#include "core/media/Jpeg.h"
#include "core/platform/MessageLoop.h"
#include "core/records/tests/StampedRecords.h"
#include "testsupport/MjpegStreamServer.h"

namespace {

using namespace vistrel;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrames = 20;
constexpr int kFrameMs = 100;
constexpr int kWarmupMs = 6000;
constexpr int kWindowMs = 5000;

const std::vector<std::string>& Frames() {
  static const std::vector<std::string> frames = testing::SceneWithWalkingSquare(kFrames);
  return frames;
}

// N loopback cameras, each sending one part every 100 ms.
testing::MjpegStreamOptions StreamOptions(int n) {
  testing::MjpegStreamOptions options;
  options.cameras = n;
  options.fps = 1000 / kFrameMs;
  options.pictures = Frames();
  options.stampTime = [] { return Now(); };
  return options;
}

class CountingSink : public TVideoSourceLogSink {
 public:
  bool RecordFrame(TStream&, const std::string&, TDateTime, int32_t, bool, const TMotionDetector*) override {
    ++recorded;
    return true;
  }
  void AddLogText(const std::string&, bool) override {}
  std::atomic<int64_t> recorded{0};
};

// The real log-and-record module with its recorder, counting the frames it takes.
class RecordingSink : public CountingSink {
 public:
  RecordingSink() : home_(bench::Home()), storage_(bench::TempFolder("frms")) {
    config_.WriteString("RK_VISTREL_STD", storage_);
    config_.WriteString("RK_VISTREL_STDB", storage_);
    config_.WriteString("RK_VTS_LDR", home_);
    TVcamLogEnv env;
    env.freeSpacePercent = [](TRecordModule&) { return 50; };
    env.server.freeSpacePercent = [](const std::string&) { return 50; };
    module_ = std::make_unique<Tdm_vcam_log>(env);
    module_->Setup(config_, [](TCommonCamera*, const std::string&, TCameraLogAdvancedInfo) {});
  }
  ~RecordingSink() override {
    module_.reset();
    std::filesystem::remove_all(storage_);
  }
  bool RecordFrame(TStream& picture, const std::string& camera, TDateTime time, int32_t uix, bool convert,
                   const TMotionDetector* detector) override {
    const bool taken = module_->RecordFrame(picture, camera, time, uix, convert, detector);
    if (taken) ++recorded;
    return taken;
  }
  void AddLogText(const std::string& text, bool withTime) override { module_->AddLogText(text, withTime); }
  bool WaitWritten(int64_t count) { return module_->WaitFramesWritten(count, 20000); }

 private:
  std::string home_, storage_;
  TVRavUvefig config_;
  std::unique_ptr<Tdm_vcam_log> module_;
};

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double RssBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Microseconds of CPU for one full decode of the stream's JPEGs.
double DecodeMicroseconds() {
  static const double us = [] {
    TJpegDecoder decoder;
    TPicture picture;
    const int rounds = 200;
    const double before = CpuSeconds();
    for (int i = 0; i < rounds; ++i) {
      const std::string& jpeg = Frames()[static_cast<size_t>(i % kFrames)];
      decoder.Decode(jpeg.data(), jpeg.size(), picture);
    }
    return (CpuSeconds() - before) * 1e6 / rounds;
  }();
  return us;
}

void Pump(int ms) {
  MessageLoop::Current().WaitWithMessages([] { return false; }, static_cast<uint32_t>(ms));
}

enum class Road { Unwatched, EveryFrame, Recorded };

void MainRoad(benchmark::State& state, Road road) {
  MessageLoop::SetMainThread();
  const bool everyFrame = road == Road::EveryFrame;
  const bool recorded = road == Road::Recorded;
  const bool onMotion = road == Road::Unwatched || (recorded && state.range(1) != 0);
  const int n = static_cast<int>(state.range(0));
  const double decodeUs = DecodeMicroseconds();
  const double rssBefore = RssBytes();
  for (auto _ : state) {
    testing::MjpegStreamServer servers(StreamOptions(n));
    std::unique_ptr<CountingSink> sinkOwner =
        recorded ? std::make_unique<RecordingSink>() : std::make_unique<CountingSink>();
    CountingSink& sink = *sinkOwner;
    TVideoSourceManager manager;
    int32_t uix = 0;
    manager.SetOnNewCameraUix([&](TVideoSource*, TCommonCamera*) { return ++uix; });
    manager.SetLogSink(&sink);
    std::vector<std::shared_ptr<TIPCameraVideoSource>> sources;
    for (int i = 0; i < n; ++i) {
      auto source = std::make_shared<TIPCameraVideoSource>(&manager, 1);
      TCommonIPCamera* camera = source->GetIpCamera();
      camera->SetConnection("127.0.0.1", "", "", servers.Port(i));
      camera->CreateMotionDetector(TMotionDetector::kGridMode);
      camera->GetMotionDetector()->Enable();
      camera->SetRecordOnMotion(onMotion);
      camera->StartRecord();
      source->SetInterval(everyFrame ? kFrameMs / 2 : kFrameMs);
      manager.AddSource(source);
      sources.push_back(source);
    }
    for (auto& source : sources) source->Start();
    std::atomic<bool> watching{everyFrame};
    std::thread viewer([&] {
      while (watching) {
        for (auto& source : sources) source->SetReloadNow();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    Pump(kWarmupMs);
    const int64_t sentBefore = servers.Sent();
    const int64_t recordedBefore = sink.recorded.load();
    const double cpuBefore = CpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    Pump(kWindowMs);
    const double cpu = CpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const int64_t sent = servers.Sent() - sentBefore;
    const int64_t framesRecorded = sink.recorded.load() - recordedBefore;
    const double rss = RssBytes();
    // Every part sent since the start is recorded once the sources have read what is
    // on its way (continuous recording).
    servers.StopSending();
    Pump(2000);
    const int64_t lost = servers.Sent() - sink.recorded.load();
    const bool written = !recorded || static_cast<RecordingSink&>(sink).WaitWritten(sink.recorded.load());
    watching = false;
    viewer.join();
    for (auto& source : sources) {
      source->Free();
      manager.RemoveSource(source.get());
    }
    // Every frame is analysed, so a frame sent in the window is one processed.
    const double framesDone =
        static_cast<double>(everyFrame ? std::max<int64_t>(framesRecorded, 1) : std::max<int64_t>(sent, 1));
    state.counters["cores"] = cpu / wall;
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["recorded"] = static_cast<double>(framesRecorded);
    if (recorded) state.counters["queued not written"] = written ? 0 : 1;
    if (everyFrame || recorded) {
      if (!onMotion) state.counters["lost"] = static_cast<double>(lost);
      state.counters["cpu/frame us"] = cpu * 1e6 / framesDone;
      state.counters["decode us"] = decodeUs;
      state.counters["cpu/frame ratio"] = cpu * 1e6 / framesDone / decodeUs;
    }
    state.counters["RSS/camera MB"] = (rss - rssBefore) / n / 1e6;
    state.counters["RSS/camera in bitmaps"] = (rss - rssBefore) / n / (kWidth * kHeight * 3.0);
  }
}

void BM_MainRoadUnwatched(benchmark::State& state) { MainRoad(state, Road::Unwatched); }
void BM_MainRoadEveryFrame(benchmark::State& state) { MainRoad(state, Road::EveryFrame); }
void BM_MainRoadRecorded(benchmark::State& state) { MainRoad(state, Road::Recorded); }

}  // namespace

BENCHMARK(BM_MainRoadUnwatched)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MainRoadEveryFrame)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MainRoadRecorded)->Args({32, 1})->Args({32, 0})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
