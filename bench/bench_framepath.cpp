// What one frame costs on an IP camera's source thread, counted rather than timed: a
// 640 x 480 MJPEG stream over loopback, read by the source's poll (DoTimer: read the
// stream part, detect, record), the frame queued on the log-and-record module's
// recorder (recording continuously, so every frame takes the whole path).
//
// Counters, per frame:
//   "jpeg copies"    bytes that memcpy/memmove moved in blocks of 1 KiB or more, in any
//                    thread, over the JPEG's size: the user-space copies of the picture
//                    between the socket and the record file (the kernel's copy out of
//                    the socket and into the file are not in it);
//   "allocs"         allocations on the source thread;
//   "lock pairs"     pthread mutex locks (each with its unlock) on the source thread;
//   "not written"    1 when frames read were not all in the record file at the end.
// In a still scene (argument 0) a frame is read, analysed and recorded; in a moving one
// (1) the camera's alarm also keeps every picture for its motion entry and sequence.
// Targets: at most 2 copies, 5 allocations, 20 lock pairs.
//
// This program replaces memcpy, memmove and pthread_mutex_lock to count them, so its
// times are not the frame path's: the times are bench_ipcamera's and bench_mainroad's.
// The record folder is on /dev/shm where there is one (BenchFolders.h).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchFolders.h"
#include "bench/BenchSupport.h"
#include "core/base/VRavUvefig.h"
#include "core/capture/VcamLog.h"
#include "core/capture/VideoSourceKinds.h"
#include "core/media/Jpeg.h"

namespace {

constexpr size_t kCountedCopy = 1024;
std::atomic<uint64_t> gCopiedBytes{0};
std::atomic<bool> gCounting{false};
thread_local uint64_t tLocks = 0;

void CountCopy(size_t n) {
  if (n >= kCountedCopy && gCounting.load(std::memory_order_relaxed))
    gCopiedBytes.fetch_add(n, std::memory_order_relaxed);
}

void* CopyForward(void* d, const void* s, size_t n) {
  void* r = d;
  asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
  return r;
}

void* CopyBackward(void* d, const void* s, size_t n) {
  if (n == 0) return d;
  void* r = d;
  unsigned char* dl = static_cast<unsigned char*>(d) + n - 1;
  const unsigned char* sl = static_cast<const unsigned char*>(s) + n - 1;
  asm volatile("std\n\trep movsb\n\tcld" : "+D"(dl), "+S"(sl), "+c"(n) : : "memory");
  return r;
}

}  // namespace

extern "C" {

void* memcpy(void* d, const void* s, size_t n) {
  CountCopy(n);
  return CopyForward(d, s, n);
}

void* memmove(void* d, const void* s, size_t n) {
  CountCopy(n);
  const auto dd = reinterpret_cast<uintptr_t>(d), ss = reinterpret_cast<uintptr_t>(s);
  return dd <= ss || dd >= ss + n ? CopyForward(d, s, n) : CopyBackward(d, s, n);
}

int pthread_mutex_lock(pthread_mutex_t* m) {
  using Lock = int (*)(pthread_mutex_t*);
  static Lock real = reinterpret_cast<Lock>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  ++tLocks;
  return real(m);
}

}  // extern "C"

namespace {

using namespace vistrel;
using namespace vistrel::bench;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrames = 16;

struct Stream {
  std::string parts;
  size_t averageJpeg = 0;
};

// A still scene (the same picture again and again: no motion) or a figure walking
// across it (motion in every frame, so the alarm takes every picture too).
const Stream& TheStream(bool moving) {
  static Stream still, walking;
  Stream& s = moving ? walking : still;
  if (s.parts.empty()) {
    size_t total = 0;
    for (int i = 0; i < kFrames; ++i) {
      TMemoryStream jpeg;
      EncodeJpeg(
          Scene(kWidth, kHeight, moving ? i * kWidth / 40 : 0, 12345u + (moving ? static_cast<uint32_t>(i) : 0u)), jpeg,
          85);
      const std::string bytes(jpeg.Bytes().begin(), jpeg.Bytes().end());
      total += bytes.size();
      s.parts += "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(bytes.size()) +
                 "\r\n\r\n" + bytes + "\r\n";
    }
    s.averageJpeg = total / kFrames;
  }
  return s;
}

void BM_SourceThreadFrame(benchmark::State& state) {
  const Stream& stream = TheStream(state.range(0) != 0);
  const std::string& home = Home();
  const std::string storage = TempFolder("frms");
  int64_t read = 0;
  bool written = false;
  double copies = 0, allocs = 0, locks = 0;
  {
    TVRavUvefig config;
    config.WriteString("RK_VISTREL_STD", storage);
    config.WriteString("RK_VISTREL_STDB", storage);
    config.WriteString("RK_VTS_LDR", home);
    TVcamLogEnv env;
    env.freeSpacePercent = [](TRecordModule&) { return 50; };
    env.server.freeSpacePercent = [](const std::string&) { return 50; };
    Tdm_vcam_log module(env);
    module.Setup(config, [](TCommonCamera*, const std::string&, TCameraLogAdvancedInfo) {});
    TVideoSourceLogSinkOf<Tdm_vcam_log> sink(module);
    LoopbackStreamPlayer player(stream.parts);
    TVideoSourceManager manager;
    int32_t uix = 0;
    manager.SetOnNewCameraUix([&](TVideoSource*, TCommonCamera*) { return ++uix; });
    manager.SetLogSink(&sink);
    auto source = std::make_shared<TIPCameraVideoSource>(&manager, 1);
    TCommonIPCamera* camera = source->GetIpCamera();
    camera->SetConnection("127.0.0.1", "", "", player.Port());
    camera->CreateMotionDetector(TMotionDetector::kGridMode);
    camera->GetMotionDetector()->Enable();
    camera->SetRecordOnMotion(false);
    camera->StartRecord();
    manager.AddSource(source);
    camera->Connect();
    // Buffers grow to the largest frame, the record file is opened.
    for (int i = 0; i < 2 * kFrames; ++i) source->DoTimer();
    read = 2 * kFrames;
    const uint64_t allocsBefore = tAllocations, locksBefore = tLocks;
    gCopiedBytes = 0;
    gCounting = true;
    for (auto _ : state) {
      source->DoTimer();
      ++read;
    }
    gCounting = false;
    const double frames = static_cast<double>(state.iterations());
    copies = static_cast<double>(gCopiedBytes.load()) / static_cast<double>(stream.averageJpeg) / frames;
    allocs = static_cast<double>(tAllocations - allocsBefore) / frames;
    locks = static_cast<double>(tLocks - locksBefore) / frames;
    written = module.WaitFramesWritten(read, 20000);
    camera->Close();
    source->Free();
    manager.RemoveSource(source.get());
  }
  std::filesystem::remove_all(storage);
  state.counters["jpeg copies"] = copies;
  state.counters["allocs"] = allocs;
  state.counters["lock pairs"] = locks;
  state.counters["not written"] = written ? 0 : 1;
  state.counters["jpeg bytes"] = static_cast<double>(stream.averageJpeg);
}

}  // namespace

// Argument: 0 a still scene, 1 a moving one.
BENCHMARK(BM_SourceThreadFrame)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);
