// The frame path of every camera: JPEG decode into the picture type and the
// motion detector on the decoded picture, for 640 x 480 and 1920 x 1080 frames.
//
// Targets: our decode within 1.05 × the plain libjpeg-turbo decode of the same
// file; the detector within 5 % of the decode; no allocation per detected frame
// (the counter "allocs/frame").
//
// The frames are camera-like JPEGs made here from a synthetic scene: a sky
// gradient, buildings with windows, textured ground, sensor noise, quality 85,
// 4:2:0 as cameras send them; the second frame has a figure moved across it.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/BenchSupport.h"
#include "core/media/Jpeg.h"
#include "core/media/MotionDetector.h"
#include "core/media/Picture.h"
#include "core/platform/Stream.h"

namespace {

using namespace vistrel;
using namespace vistrel::bench;

struct Frames {
  std::string first, second;  // JPEG bytes
};

const Frames& FramesFor(int w, int h) {
  static Frames small, large;
  static Frames middle;
  Frames& f = w == 640 ? small : w == 1280 ? middle : large;
  if (f.first.empty()) {
    TMemoryStream a, b;
    EncodeJpeg(Scene(w, h, 0), a, 85);
    EncodeJpeg(Scene(w, h, w / 10), b, 85);
    f.first.assign(a.Bytes().begin(), a.Bytes().end());
    f.second.assign(b.Bytes().begin(), b.Bytes().end());
  }
  return f;
}

// ---- libjpeg-turbo alone: the textbook use of its API with a kept decompressor ----

void BM_LibjpegTurboDecode(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const std::string& jpeg = FramesFor(w, h).first;
  jpeg_decompress_struct cinfo;
  PlainError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = PlainExit;
  jpeg_create_decompress(&cinfo);
  std::vector<uint8_t> buffer(static_cast<size_t>(w) * h * 3);
  if (setjmp(err.jump)) {
    state.SkipWithError("libjpeg failed");
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  for (auto _ : state) {
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = buffer.data() + static_cast<size_t>(cinfo.output_scanline) * cinfo.output_width * 3;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    benchmark::DoNotOptimize(buffer.data());
  }
  jpeg_destroy_decompress(&cinfo);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(jpeg.size()));
}

// ---- Our decode into the picture type ------------------------------------------------

void BM_OurDecode(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const std::string& jpeg = FramesFor(w, h).first;
  TJpegDecoder decoder;
  TPicture picture;
  for (auto _ : state) {
    decoder.Decode(jpeg.data(), jpeg.size(), picture);
    benchmark::DoNotOptimize(picture.Bits());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(jpeg.size()));
}

// ---- The detector on the decoded picture ------------------------------------------

void BM_Detector(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Frames& frames = FramesFor(w, h);
  TPicture a, b;
  DecodeJpeg(frames.first.data(), frames.first.size(), a);
  DecodeJpeg(frames.second.data(), frames.second.size(), b);
  TMotionDetector detector(TMotionDetector::kGridMode, nullptr);
  detector.SetDefaults();
  detector.WriteFrame(a);  // the reference
  detector.WriteFrame(b);  // both grids exist from here on
  bool flip = false;
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    detector.WriteFrame(flip ? a : b);
    flip = !flip;
    benchmark::DoNotOptimize(detector.IsMotion());
  }
  const uint64_t allocations = gAllocations.load() - before;
  state.counters["allocs/frame"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.counters["motion%"] = detector.GetChangedPercent();
}

// The grid alone (the part that reads pixels), to see where the detector's time goes.
void BM_DetectorGrid(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Frames& frames = FramesFor(w, h);
  TPicture a;
  DecodeJpeg(frames.first.data(), frames.first.size(), a);
  TWidePixelGrid grid;
  TReferentialWidePixels corners;
  for (auto _ : state) {
    TMotionDetector::BuildGrid(a, grid, corners);
    benchmark::DoNotOptimize(grid.Cells.data());
  }
}

}  // namespace

// ---- A JPEG frame into the detector: decode, then the grid of the whole picture
// (what WriteJpegFrame did, reading the picture after it left the cache), against
// WriteJpegFrame now (the grid built from each band of rows as it is decoded). ----

void BM_DecodeThenDetect(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Frames& frames = FramesFor(w, h);
  TJpegDecoder decoder;
  TPicture picture;
  TMotionDetector detector(TMotionDetector::kGridMode, nullptr);
  bool flip = false;
  const int64_t decodesBefore = JpegDecodesSoFar();
  for (auto _ : state) {
    const std::string& j = flip ? frames.first : frames.second;
    decoder.Decode(j.data(), j.size(), picture);
    detector.WriteFrame(picture);
    flip = !flip;
  }
  state.counters["decodes/frame"] =
      static_cast<double>(JpegDecodesSoFar() - decodesBefore) / static_cast<double>(state.iterations());
}

void BM_DetectorJpegFrame(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Frames& frames = FramesFor(w, h);
  TMotionDetector detector(TMotionDetector::kGridMode, nullptr);
  bool flip = false;
  const int64_t decodesBefore = JpegDecodesSoFar();
  for (auto _ : state) {
    const std::string& j = flip ? frames.first : frames.second;
    detector.WriteJpegFrame(j.data(), j.size());
    flip = !flip;
  }
  state.counters["decodes/frame"] =
      static_cast<double>(JpegDecodesSoFar() - decodesBefore) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_DecodeThenDetect)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetectorJpegFrame)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibjpegTurboDecode)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OurDecode)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Detector)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetectorGrid)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
