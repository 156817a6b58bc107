// One record folder fed by 16 cameras of 640x480 at 10 frames per second each: the
// recorder must keep up without dropping a frame.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/media/Jpeg.h"
#include "core/platform/File.h"
#include "core/records/RecordModule.h"

using namespace vistrel;

namespace {

constexpr int kCameras = 16;
constexpr int kFps = 10;

// A 640x480 JPEG of a scene with some texture (about the size a camera sends).
std::vector<uint8_t> CameraPicture(int camera) {
  TPicture p(640, 480);
  std::mt19937 g(static_cast<uint32_t>(camera));
  for (int y = 0; y < 480; ++y) {
    uint8_t* row = p.ScanLine(y);
    for (int x = 0; x < 640; ++x) {
      const uint8_t v = static_cast<uint8_t>((x / 8 + y / 6 + camera * 13) % 200 + g() % 64);
      row[3 * x] = v;
      row[3 * x + 1] = static_cast<uint8_t>(v / 2 + 40);
      row[3 * x + 2] = static_cast<uint8_t>(255 - v);
    }
  }
  TMemoryStream jpeg;
  EncodeJpeg(p, jpeg);
  return jpeg.Bytes();
}

// The pictures, detection mask and names of a recorder benchmark's cameras: 16
// different pictures shared round the cameras.
struct TCameraSet {
  explicit TCameraSet(int cameras) : mask(std::vector<uint8_t>(63, 1)) {
    for (int c = 0; c < 16; ++c) pictures.emplace_back(CameraPicture(c));
    for (int c = 0; c < cameras; ++c) names.push_back("Camera-" + std::to_string(c));
  }
  TMemoryStream& Picture(int camera) { return pictures[static_cast<size_t>(camera % 16)]; }
  const std::string& Name(int camera) const { return names[static_cast<size_t>(camera)]; }
  std::vector<TMemoryStream> pictures;
  TMemoryStream mask;
  std::vector<std::string> names;
};

std::string MakeFolder() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = std::string(t && *t ? t : "/tmp") + "/vistrel-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) std::abort();
  return dir;
}

// A 1920x1080 JPEG with texture (a busy scene: a few hundred kilobytes).
std::vector<uint8_t> FullHdPicture() {
  TPicture p(1920, 1080);
  std::mt19937 g(5);
  for (int y = 0; y < 1080; ++y) {
    uint8_t* row = p.ScanLine(y);
    for (int x = 0; x < 1920; ++x) {
      const uint8_t v = static_cast<uint8_t>((x / 6 + y / 4) % 180 + g() % 72);
      row[3 * x] = v;
      row[3 * x + 1] = static_cast<uint8_t>(v / 3 + 60);
      row[3 * x + 2] = static_cast<uint8_t>(255 - v);
    }
  }
  TMemoryStream jpeg;
  EncodeJpeg(p, jpeg);
  return jpeg.Bytes();
}

// The recorder's own CPU per 1080p frame: queueing (the copy) and writing it (one
// gathered write and the flush the format asks for), on the calling thread.
void BM_RecorderCpuPerFrame1080p(benchmark::State& state) {
  const std::string dir = MakeFolder();
  TMemoryStream picture(FullHdPicture());
  std::vector<uint8_t> maskBytes(63, 1);
  TMemoryStream mask(maskBytes);
  {
    TRecordModule recorder(dir, "", {});
    recorder.StopRequest();  // no writer thread: this thread writes
    int64_t time = 63842342400000LL;
    for (auto _ : state) {
      recorder.AddFrame(picture, &mask, false, "Camera-1", ++time);
      if (recorder.WriteQueuedFrames() != 1) state.SkipWithError("frame not written");
    }
  }
  std::filesystem::remove_all(dir);
  state.counters["frame_bytes"] = static_cast<double>(picture.GetSize());
}
BENCHMARK(BM_RecorderCpuPerFrame1080p)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The floor under the figure above: the same bytes written and flushed plainly.
void BM_PlainWriteFdatasync1080p(benchmark::State& state) {
  const std::string dir = MakeFolder();
  const std::vector<uint8_t> bytes = FullHdPicture();
  {
    TFile f = TFile::Open(dir + "/plain.bin", kFileWrite | kFileCreate | kFileTruncate, 0644, "plain.bin");
    for (auto _ : state) {
      f.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
      f.SyncData();
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlainWriteFdatasync1080p)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// Many cameras of 640x480 at 10 frames per second into one folder: all frames of a
// tenth of a second arriving together, or spread over it. Nothing may be dropped
// while the disk keeps up.
void BM_RecorderCameras(benchmark::State& state) {
  const int cameras = static_cast<int>(state.range(0));
  const bool spread = state.range(1) != 0;
  const std::string dir = MakeFolder();
  TCameraSet set(cameras);
  size_t deepest = 0;
  int64_t dropped = 0;
  {
    TRecordModule recorder(dir, "", {});
    auto tick = std::chrono::steady_clock::now();
    int64_t time = 63842342400000LL;
    for (auto _ : state) {
      for (int c = 0; c < cameras; ++c) {
        if (spread) std::this_thread::sleep_until(tick + std::chrono::microseconds(100000LL * c / cameras));
        recorder.AddFrame(set.Picture(c), &set.mask, false, set.Name(c), ++time);
        deepest = std::max(deepest, recorder.QueueCount());
      }
      tick += std::chrono::milliseconds(1000 / kFps);
      std::this_thread::sleep_until(tick);
    }
    dropped = recorder.DroppedFrames();
  }
  std::filesystem::remove_all(dir);
  state.counters["dropped_frames"] = static_cast<double>(dropped);
  state.counters["deepest_queue"] = static_cast<double>(deepest);
  state.counters["frames"] = static_cast<double>(state.iterations() * cameras);
}
// 20 seconds of video each.
BENCHMARK(BM_RecorderCameras)
    ->Args({64, 0})
    ->Args({128, 1})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Recorder16Cameras(benchmark::State& state) {
  const char* t = std::getenv("TMPDIR");
  std::string dir = std::string(t && *t ? t : "/tmp") + "/vistrel-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) std::abort();
  std::vector<TMemoryStream> pictures;
  int64_t bytes = 0;
  for (int c = 0; c < kCameras; ++c) {
    pictures.emplace_back(CameraPicture(c));
    bytes += pictures.back().GetSize();
  }
  std::vector<uint8_t> maskBytes(63, 1);
  TMemoryStream mask(maskBytes);
  size_t deepest = 0;
  int64_t dropped = 0;
  {
    TRecordModule recorder(dir, "", {});
    auto tick = std::chrono::steady_clock::now();
    int64_t time = 63842342400000LL;
    // One iteration is one tenth of a second of video: a frame of every camera.
    for (auto _ : state) {
      for (int c = 0; c < kCameras; ++c) {
        recorder.AddFrame(pictures[static_cast<size_t>(c)], &mask, false, "Camera-" + std::to_string(c), ++time);
        deepest = std::max(deepest, recorder.QueueCount());
      }
      tick += std::chrono::milliseconds(1000 / kFps);
      std::this_thread::sleep_until(tick);
    }
    dropped = recorder.DroppedFrames();
  }
  std::filesystem::remove_all(dir);
  state.counters["dropped_frames"] = static_cast<double>(dropped);
  state.counters["deepest_queue"] = static_cast<double>(deepest);
  state.counters["avg_frame_bytes"] = static_cast<double>(bytes / kCameras);
  state.counters["frames"] = static_cast<double>(state.iterations() * kCameras);
}
// 30 seconds of video from 16 cameras.
BENCHMARK(BM_Recorder16Cameras)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Frames a second through one recorder on the disk: a frame of every camera queued
// at once, then waited for until written.
void BM_RecorderRounds(benchmark::State& state) {
  const int cameras = static_cast<int>(state.range(0));
  const std::string dir = MakeFolder();
  TCameraSet set(cameras);
  int64_t dropped = 0;
  int64_t frames = 0;
  {
    TRecordModule recorder(dir, "", {});
    int64_t time = 63842342400000LL;
    for (auto _ : state) {
      for (int c = 0; c < cameras; ++c) {
        recorder.AddFrame(set.Picture(c), &set.mask, false, set.Name(c), ++time);
      }
      frames += cameras;
      if (!recorder.WaitFramesWritten(frames - recorder.DroppedFrames(), 60000)) state.SkipWithError("not written");
    }
    dropped = recorder.DroppedFrames();
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(frames);
  state.counters["dropped_frames"] = static_cast<double>(dropped);
}
BENCHMARK(BM_RecorderRounds)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
