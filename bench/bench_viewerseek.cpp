// The record viewer opening a record at a moment 10,000 pictures into the file: the
// player's own seek by time against the window stepping picture by picture (one
// command, its end posted back to the window's message target, the picture shown,
// the next step), replayed here on the core loop without Qt.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/BenchFolders.h"
#include "bench/BenchSupport.h"
#include "core/media/Jpeg.h"
#include "core/platform/MessageLoop.h"
#include "core/records/CustomJpegStream.h"
#include "core/records/ViewerModule.h"

using namespace vistrel;

namespace {

constexpr int kFrames = 10000;
constexpr int64_t kT0 = 63842342400000LL;
constexpr int64_t kStepMs = 200;  // five pictures a second

// One camera's 10,000 pictures of 320 x 240 (a few KiB each), one file for the run.
const std::string& SeekFile() {
  static const std::string path = [] {
    const std::string p = bench::TempFolder("seek") + "/VTS20240131235959123.jfs";
    TMemoryStream jpeg;
    EncodeJpeg(bench::Scene(320, 240, 0), jpeg);
    TIndexedFileJpegMultiFrameStream s;
    s.Open(p, jsmCreate);
    for (int i = 0; i < kFrames; ++i) {
      jpeg.SetPosition(0);
      s.WriteCameraFrame(jpeg, "Gate-1", nullptr, kT0 + i * kStepMs);
    }
    s.Close();
    return p;
  }();
  return path;
}

// The moment of the last picture: the seek reads the whole chain.
TDateTime Target() { return MSecsToDateTime(kT0 + (kFrames - 1) * kStepMs); }

// A player at the file's first picture.
std::unique_ptr<TViewerModule> OpenAtFirst() {
  auto player = std::make_unique<TViewerModule>(SeekFile(), "", nullptr);
  player->SelectCamera(0);
  player->WaitIdle(60000);
  return player;
}

void BM_SeekByTimeInThePlayer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto player = OpenAtFirst();
    state.ResumeTiming();
    player->GotoTime(Target());
    player->WaitIdle(60000);
    if (player->GetFrameNumber() != kFrames) state.SkipWithError("not at the last picture");
    state.PauseTiming();
    player.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SeekByTimeInThePlayer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The window's former seek: each command's end comes back as a posted message; the
// handler shows the picture (decodes it) and steps on while the frames at hand allow.
void BM_SeekByTimeStepByStepThroughTheWindow(benchmark::State& state) {
  constexpr uint32_t kCommandDone = WM_USER + 0x34;
  for (auto _ : state) {
    state.PauseTiming();
    auto player = OpenAtFirst();
    const int64_t target = DateTimeToMSecs(Target());
    bool reached = false;
    MessageTarget window([&](TMessage& m) -> intptr_t {
      if (m.msg != kCommandDone || reached) return 0;
      TPicture picture;
      int w = 0, h = 0;
      player->GetCurrentPicture(picture, w, h);
      for (;;) {
        const TDateTime time = player->GetCurrentFrameTime();
        if (time > 0 && (DateTimeToMSecs(time) >= target || player->IsAtEnd())) {
          reached = true;
          return 0;
        }
        const int32_t before = player->GetFrameNumber();
        player->Next();
        if (player->GetFrameNumber() == before) return 0;
      }
    });
    const HWND handle = window.Handle();
    player->SetOnCommandDone(
        [handle](TViewerModule&, int command) { PostMessage(handle, kCommandDone, static_cast<uintptr_t>(command)); });
    state.ResumeTiming();
    PostMessage(handle, kCommandDone, vcFirst);
    MessageLoop::Current().WaitWithMessages([&] { return reached; }, 600000);
    if (player->GetFrameNumber() != kFrames) state.SkipWithError("not at the last picture");
    state.PauseTiming();
    player->SetOnCommandDone(nullptr);
    player.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SeekByTimeStepByStepThroughTheWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
