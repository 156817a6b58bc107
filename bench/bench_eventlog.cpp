// The event log's writer: how many events a second reach the event file, and what a
// burst of many cameras in motion loses. The file lies on the disk ($TMPDIR or /tmp),
// since the flush is what the writer pays for.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/platform/Stream.h"
#include "core/records/BaseLogInfo.h"
#include "core/records/VrmServer.h"

using namespace vistrel;

namespace {

std::string MakeFolder() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = std::string(t && *t ? t : "/tmp") + "/vistrel-events-XXXXXX";
  if (!::mkdtemp(dir.data())) std::abort();
  return dir;
}

struct Server {
  Server() : dir(MakeFolder()) {
    server = std::make_unique<Tdm_vrm_server>();
    server->Setup(dir, dir, 0, "", 0, 5432, 0, "", nullptr, nullptr);
  }
  ~Server() {
    server.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<Tdm_vrm_server> server;
};

// A sync point that an overload dropped is followed by another one.
void WaitWritten(Tdm_vrm_server& server, benchmark::State& state) {
  for (int i = 0; i < 3; ++i) {
    if (server.WaitEventsHandled(60000)) return;
  }
  state.SkipWithError("events not written");
}

// A motion entry as a moving camera makes it: its text and a 640x480 picture.
std::unique_ptr<TMotionLogInfo> MotionEntry(int camera, const std::vector<uint8_t>& picture) {
  TReadOnlyMemoryStream bytes(picture.data(), static_cast<int64_t>(picture.size()));
  auto entry = std::make_unique<TMotionLogInfo>("Motion detected", "Camera-" + std::to_string(camera), "", 0,
                                                camera + 1, &bytes);
  entry->SetTime(Now());
  return entry;
}

// Events of text (what sources log when they start) in rounds of `range(0)`, each
// round waited for: events a second through the writer.
void BM_EventWriterTextRounds(benchmark::State& state) {
  const int round = static_cast<int>(state.range(0));
  Server s;
  int64_t events = 0;
  for (auto _ : state) {
    for (int i = 0; i < round; ++i) s.server->AddDatabaseLogMsg("Video source started", "Camera-1", Now(), claiMessage);
    WaitWritten(*s.server, state);
    events += round;
  }
  state.SetItemsProcessed(events);
  state.counters["dropped_events"] = static_cast<double>(s.server->GetDroppedEvents());
}
BENCHMARK(BM_EventWriterTextRounds)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A burst of the events of one second of many cameras in motion (13 events of each,
// 40 KB pictures), queued at once, then waited for: what the queue loses.
void BM_EventWriterMotionBurst(benchmark::State& state) {
  const int cameras = static_cast<int>(state.range(0));
  const std::vector<uint8_t> picture(40 * 1024, 0x5a);
  Server s;
  int64_t events = 0;
  for (auto _ : state) {
    for (int n = 0; n < 13; ++n) {
      for (int c = 0; c < cameras; ++c) s.server->AddDatabaseLogInfo(*MotionEntry(c, picture));
    }
    WaitWritten(*s.server, state);
    events += 13 * cameras;
  }
  state.SetItemsProcessed(events);
  state.counters["dropped_events"] = static_cast<double>(s.server->GetDroppedEvents());
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_EventWriterMotionBurst)->Arg(8)->Arg(128)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The start of many sources: a few text lines each, all at once.
void BM_EventWriterStartBurst(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  Server s;
  for (auto _ : state) {
    for (int c = 0; c < sources; ++c) {
      const std::string camera = "Camera-" + std::to_string(c);
      s.server->AddDatabaseLogMsg("Video source started", camera, Now(), claiMessage);
      s.server->AddDatabaseLogMsg("Connected", camera, Now(), claiMessage);
      s.server->AddDatabaseLogMsg("Recording", camera, Now(), claiMessage);
    }
    WaitWritten(*s.server, state);
  }
  state.counters["dropped_events"] = static_cast<double>(s.server->GetDroppedEvents());
}
BENCHMARK(BM_EventWriterStartBurst)->Arg(64)->Arg(128)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
