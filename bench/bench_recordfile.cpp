// Record files: appending a frame against a plain write-plus-fdatasync loop of the same
// bytes, and finding frame N of a camera in a file of 100000 frames.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/media/Jpeg.h"
#include "core/media/MotionDetector.h"
#include "core/platform/Stream.h"
#include "core/records/CustomJpegStream.h"
#include "core/records/ViewerModule.h"

using namespace vistrel;

namespace {

// Times four kinds of work on record files: appending frames, finding a frame by number, repairing
// a file left open, and stepping a player through one. The append benchmark and its plain-write
// partner report the same byte count per iteration, so their rates can be compared directly. The
// files to be searched are built in memory, stored once per process and then opened for reading;
// each search benchmark selects a camera and goes to its first frame before it asks for the last
// frame number. The repair benchmark instead lays out the file's bytes by hand, because it needs
// one that was never closed.
constexpr int kPictureSize = 30000;  // a 640x480 JPEG of a quiet scene
// Also the size of the name array in BM_AppendFrame: a larger value would leave the added names
// empty, a smaller one would not compile.
constexpr int kCameras = 4;

// An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's inside the string itself,
// so each call yields a new folder. There is no benchmark state to report to here, hence the abort
// on failure.
std::string BenchFolder() {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vistrel-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Random bytes rather than a real JPEG, so use it only where nothing decodes the picture. The same
// size and seed give the same bytes in every run.
std::vector<uint8_t> Picture(int size, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> p(static_cast<size_t>(size));
  for (auto& b : p) b = static_cast<uint8_t>(g());
  return p;
}

// The bytes one appended frame occupies: header, extension with a one-digit key, picture.
constexpr int kFrameBytes = kJpegFrameHeaderSize + 4 + 24 + 1 + kPictureSize;

void BM_PlainWriteFdatasync(benchmark::State& state) {
  const std::string dir = BenchFolder();
  const std::string path = dir + "/plain.bin";
  // Opened once for the whole run, so the file keeps growing as a record file does.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const auto bytes = Picture(kFrameBytes, 1);
  for (auto _ : state) {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("write");
    ::fdatasync(fd);
  }
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_PlainWriteFdatasync)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_AppendFrame(benchmark::State& state) {
  const std::string dir = BenchFolder();
  const std::string path = dir + "/VTS20240131235959123.jfw";
  TMemoryStream jpeg(Picture(kPictureSize, 1));
  std::vector<uint8_t> maskBytes(1200, 3);
  TMemoryStream mask(maskBytes);
  const std::string names[kCameras] = {"Hall-1", "Gate-2", "Yard-3", "Door-4"};
  {
    // The inner scope ends the stream's life before the file is unlinked. Close comes after the
    // loop, so its work is not in the time per frame.
    TIndexedFileJpegMultiFrameStream s;
    s.Open(path, jsmCreate);
    int64_t i = 0;
    for (auto _ : state) {
      // The cameras take turns, and each frame's time is one higher than the last.
      s.WriteCameraFrame(jpeg, names[i % kCameras], &mask, 63842342400000LL + i);
      ++i;
    }
    s.Close();
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_AppendFrame)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// A file of 100000 frames of two cameras, built once in memory and stored.
const std::string& BigFile() {
  // The static initialiser runs on the first call only; later calls return the stored path.
  static const std::string path = [] {
    const std::string p = BenchFolder() + "/VTS20240131235959123.jfs";
    TIndexedFileJpegMultiFrameStream s;
    s.Open("", jsmCreate);
    TMemoryStream jpeg(Picture(200, 2));
    for (int i = 0; i < 100000; ++i)
      s.WriteCameraFrame(jpeg, i % 2 ? "Gate-2" : "Hall-1", nullptr, 63842342400000LL + i);
    s.Close();
    // Taken after Close, so that whatever closing adds to the stream is in the stored file too.
    const auto& bytes = s.MemoryImage();
    TFileStream f(p, fmCreate);
    f.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    return p;
  }();
  return path;
}

void BM_FindFrame(benchmark::State& state) {
  TIndexedFileJpegMultiFrameStream s;
  s.Open(BigFile(), jsmRead);
  s.SelectCamera(1);
  s.First();
  const int last = s.LastFrameNumber();
  std::mt19937 g(7);
  int64_t worst = 0;
  int64_t total = 0;
  for (auto _ : state) {
    // Gives 0 to last, both included. The camera must have at least one frame, or last + 1 could
    // be 0 and the remainder undefined.
    const int n = static_cast<int>(g() % static_cast<uint32_t>(last + 1));
    const int64_t before = s.FrameHeadersRead();
    if (!s.LocateFrame(n) || s.FrameNumber() != n) state.SkipWithError("frame not found");
    // The counter runs on over the stream's whole life, so one search's cost is the difference
    // around it.
    const int64_t read = s.FrameHeadersRead() - before;
    worst = std::max(worst, read);
    total += read;
  }
  // Over every frame number, the most headers one search reads.
  for (int n = 0; n <= last; ++n) {
    const int64_t before = s.FrameHeadersRead();
    s.LocateFrame(n);
    // Random picks may miss the costliest frame, so every number is tried once outside the timed
    // loop. These searches raise only the maximum and stay out of the average.
    worst = std::max(worst, s.FrameHeadersRead() - before);
  }
  state.counters["max_headers_per_find"] = static_cast<double>(worst);
  state.counters["avg_headers_per_find"] =
      static_cast<double>(total) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_FindFrame)->Unit(benchmark::kMicrosecond);

// Files of 1,000 to 1,000,000 frames of two cameras (small pictures, built in memory):
// going to the first frame and finding any frame must not grow with the file.
const std::string& ScaledFile(int frames) {
  // One path per frame count, shared by the benchmarks that ask for the same size. Adding to a
  // std::map leaves references to its other elements valid, so a returned path stays good when
  // further sizes are built.
  static std::map<int, std::string> paths;
  auto it = paths.find(frames);
  if (it != paths.end()) return it->second;
  // Each size gets its own folder, which lets all of them use the same file name.
  const std::string p = BenchFolder() + "/VTS20240131235959123.jfs";
  TIndexedFileJpegMultiFrameStream s;
  s.Open("", jsmCreate);
  TMemoryStream jpeg(Picture(32, 3));
  for (int i = 0; i < frames; ++i) s.WriteCameraFrame(jpeg, i % 2 ? "Gate-2" : "Hall-1", nullptr, 63842342400000LL + i);
  s.Close();
  const auto& bytes = s.MemoryImage();
  TFileStream f(p, fmCreate);
  f.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return paths[frames] = p;
}

void BM_FirstInFileOf(benchmark::State& state) {
  TIndexedFileJpegMultiFrameStream s;
  // Building the file, opening it and selecting the camera happen before the loop; only First and
  // reading the frame number are timed.
  s.Open(ScaledFile(static_cast<int>(state.range(0))), jsmRead);
  s.SelectCamera(1);
  for (auto _ : state) {
    s.First();
    benchmark::DoNotOptimize(s.FrameNumber());
  }
}
BENCHMARK(BM_FirstInFileOf)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_FindAnyFrameInFileOf(benchmark::State& state) {
  TIndexedFileJpegMultiFrameStream s;
  s.Open(ScaledFile(static_cast<int>(state.range(0))), jsmRead);
  s.SelectCamera(1);
  s.First();
  const int last = s.LastFrameNumber();
  // The fixed seed repeats the same random sequence for each file size; only the range it is
  // reduced to differs.
  std::mt19937 g(11);
  for (auto _ : state) {
    const int n = static_cast<int>(g() % static_cast<uint32_t>(last + 1));
    if (!s.LocateFrame(n)) state.SkipWithError("frame not found");
  }
}
BENCHMARK(BM_FindAnyFrameInFileOf)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// Repairing a record file that a crash left open: 1 GiB in frames of 1 KiB (about a
// million frames), with the real pauses of a repair in the background.
void PutLE32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
// Copies the value as it lies in memory, so the output is little-endian only on a little-endian
// machine. The signed type lets a chain offset be -1.
void PutLE64(std::string& out, int64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

void BM_RepairFileOf1GiB(benchmark::State& state) {
  constexpr int64_t kFileBytes = int64_t{1} << 30;
  // Chosen so that header, extension and picture add up to exactly 1024 bytes a frame.
  constexpr int kJpeg = 1024 - (kJpegFrameHeaderSize + 4 + 24 + 1);
  const std::string dir = BenchFolder();
  const std::string path = dir + "/VTS20240101000000000.jfw";
  const auto picture = Picture(kJpeg, 7);
  uint32_t sum = 0;
  // Each byte adds its remainder by 11, so a byte of 25 adds 3. With under 1024 bytes the sum
  // stays below 10240, and the remainder by 65535 leaves it unchanged. All frames carry the same
  // picture, so one checksum serves them all.
  for (uint8_t b : picture) sum += b % 11;
  const uint16_t checksum = static_cast<uint16_t>(sum % 65535);
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Frames of one camera chained as the recorder leaves them; no camera list.
      std::string header(kJpegStreamHeaderSize, '\0');
      const uint32_t magic = kJpegStreamMagic;
      const uint16_t version = 2;
      // Only the magic and the version are filled in; the rest of the header stays zero.
      std::memcpy(header.data(), &magic, 4);
      std::memcpy(header.data() + 4, &version, 2);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size()))
        state.SkipWithError("write");
      const int64_t frameBytes = kJpegFrameHeaderSize + 4 + 24 + 1 + kJpeg;
      // Rounds down to whole frames: with a stream header of 1 to 1024 bytes this gives 1048575.
      const int64_t frames = (kFileBytes - kJpegStreamHeaderSize) / frameBytes;
      std::string chunk;
      int64_t at = kJpegStreamHeaderSize;
      for (int64_t i = 0; i < frames; ++i) {
        // The fields up to the extension length take 4 + 8 + 2 + 4 + 16 = 34 bytes. That sum has
        // to match kJpegFrameHeaderSize, or the offsets in the chain would drift away from where
        // the frames really lie.
        PutLE32(chunk, kJpegFrameMagic);
        PutLE64(chunk, 63800000000000 + i * 100);
        chunk.append(reinterpret_cast<const char*>(&checksum), 2);
        PutLE32(chunk, kJpeg);
        chunk.append(16, '\0');
        // The extension's length: two 8-byte offsets, two 4-byte numbers and a key of one
        // character, 8 + 8 + 4 + 4 + 1 = 25.
        PutLE32(chunk, 25);
        // Offsets of the previous and next frame, counted from the start of the file, with -1 at
        // either end of the chain. With a stream header of H bytes, frame 1 lies at H + 1024 and
        // points back to H and on to H + 2048.
        PutLE64(chunk, i == 0 ? -1 : at - frameBytes);
        PutLE64(chunk, i + 1 == frames ? -1 : at + frameBytes);
        PutLE32(chunk, static_cast<uint32_t>(i));
        PutLE32(chunk, 1);
        chunk += '0';
        chunk.append(reinterpret_cast<const char*>(picture.data()), picture.size());
        at += frameBytes;
        // Writes in pieces of 16 MiB, which is 16384 frames; the second condition writes out the
        // shorter remainder after the last frame.
        if (chunk.size() >= (1u << 24) || i + 1 == frames) {
          if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
            state.SkipWithError("write");
          chunk.clear();
        }
      }
      ::fsync(fd);
      ::close(fd);
    }
    // The clock starts after the fsync and close above, so flushing the newly built file is not
    // charged to the repair.
    state.ResumeTiming();
    TIndexedFileJpegMultiFrameStream r;
    // Opening in this mode does the repair, so this call is the work being measured.
    r.Open(path, jsmRepair);
    if (r.Cameras().size() != 1) state.SkipWithError("repair lost frames");
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
// Wall time is reported because the repair's pauses use no CPU. One iteration is enough, as each
// one first writes a whole file.
BENCHMARK(BM_RepairFileOf1GiB)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The player stepping through a camera with a motion mask, showing every frame: each
// frame is decoded once (for the detector and for showing alike).
void BM_PlayerStepShowingAndAnalysing(benchmark::State& state) {
  static const std::string path = [] {
    const std::string p = BenchFolder() + "/VTS20240131235959123.jfs";
    TPicture picture(640, 480);
    std::mt19937 g(9);
    // x counts bytes, not pixels: 640 pixels of 3 bytes are 1920. The sum reaches at most 199 + 39
    // = 238, so it fits a byte without wrapping.
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 1920; ++x) picture.ScanLine(y)[x] = static_cast<uint8_t>((x / 7 + y / 5) % 200 + g() % 40);
    TMemoryStream jpeg;
    EncodeJpeg(picture, jpeg);
    // Its saved state serves as the mask stored with every frame.
    TMotionDetector saved(TMotionDetector::kGridMode, nullptr);
    TMemoryStream mask;
    saved.SaveToStream(mask);
    TIndexedFileJpegMultiFrameStream s;
    s.Open(p, jsmCreate);
    for (int i = 0; i < 400; ++i) s.WriteCameraFrame(jpeg, "Hall-1", &mask, 63842342400000LL + i);
    s.Close();
    return p;
  }();
  TViewerModule player(path, "", {});
  player.GotoFirst();
  // Moves finish in the background, so each one is followed by a wait of up to 60 seconds before
  // the player is used again.
  player.WaitIdle(60000);
  TPicture shown;
  int w = 0, h = 0;
  int64_t frames = 0;
  // Read after the first GotoFirst has finished, so that opening the file and its first decode do
  // not count.
  const int64_t decodesBefore = JpegDecodesSoFar();
  for (auto _ : state) {
    // The file has 400 frames and 1000 steps are run, so the player has to go back to the start on
    // the way. The rewind is not timed and does not raise the frame count, but its decodes are
    // counted, which can lift the ratio slightly above one per step.
    if (player.IsAtEnd()) {
      state.PauseTiming();
      player.GotoFirst();
      player.WaitIdle(60000);
      state.ResumeTiming();
    }
    player.Next();
    // Without this wait the picture fetched next might not yet be the new frame's, and the
    // decoding would fall outside the measured step.
    player.WaitIdle(60000);
    player.GetCurrentPicture(shown, w, h);
    ++frames;
  }
  // GotoFirst analyses its frame too: one decode for each frame made current.
  state.counters["decodes/frame"] =
      static_cast<double>(JpegDecodesSoFar() - decodesBefore) / static_cast<double>(std::max<int64_t>(frames, 1));
}
BENCHMARK(BM_PlayerStepShowingAndAnalysing)->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace
