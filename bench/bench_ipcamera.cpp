// The IP camera's frame path at 640 x 480 and 1920 x 1080 (argument 480 or 1080): a recorded multipart MJPEG stream
// pushed over loopback through the reader, the decoder and the detector (one ReloadImage per iteration), beside
// decoding the same JPEGs alone and the plain libjpeg-turbo decodes (full colour and grey) they are measured against.
//
// Targets: reading one part and detecting on it (BM_StreamDetect) at most 0.7 × a full
// libjpeg-turbo decode (BM_LibjpegTurboColour) when nobody needs the whole picture, at
// most 1.25 × when the picture is needed (BM_StreamDetectPicture); no allocation
// per frame once the buffers have grown (the counter "allocs/frame"). With the
// detector off, no part is decoded unless a picture is asked for (BM_StreamOnly).
// The detector decodes only the pixels its grid samples (BM_StreamDetect).
//
// The stream is 16 camera-like frames (sky, buildings, textured ground, sensor noise,
// a figure walking), quality 85, 4:2:0, as cameras send them.
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "core/capture/IpCameraModels.h"
#include "core/media/Jpeg.h"
#include "core/media/MotionDetector.h"
#include "core/media/Picture.h"

namespace {

using namespace vistrel;
using namespace vistrel::bench;

constexpr int kFrames = 16;

// The clip of one size (640 x 480 unless a benchmark's first argument says 1080,
// which gives 1920 x 1080).
struct Clip {
  int width = 0, height = 0;
  std::vector<std::string> jpegs;
  std::string parts;  // the recorded stream: the parts of every frame, as a camera sends them
  size_t averageSize = 0;
};

const Clip& ClipOf(int height) {
  static Clip vga, full;
  Clip& c = height == 1080 ? full : vga;
  if (c.jpegs.empty()) {
    c.width = height == 1080 ? 1920 : 640;
    c.height = height == 1080 ? 1080 : 480;
    size_t total = 0;
    for (int i = 0; i < kFrames; ++i) {
      TMemoryStream s;
      EncodeJpeg(Scene(c.width, c.height, i * c.width / 40, 12345u + static_cast<uint32_t>(i)), s, 85);
      c.jpegs.emplace_back(s.Bytes().begin(), s.Bytes().end());
      total += c.jpegs.back().size();
    }
    c.averageSize = total / kFrames;
    for (const std::string& jpeg : c.jpegs) {
      c.parts +=
          "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n";
      c.parts += jpeg;
      c.parts += "\r\n";
    }
  }
  return c;
}

int HeightArg(const benchmark::State& state) { return state.range(0) == 1080 ? 1080 : 480; }
const std::vector<std::string>& Jpegs(const benchmark::State& state) { return ClipOf(HeightArg(state)).jpegs; }

// ---- Decoding alone --------------------------------------------------------------------

void DecodeAlone(benchmark::State& state, TJpegDecodeSpeed speed) {
  TJpegDecoder decoder;
  TPicture picture;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& jpeg = Jpegs(state)[i++ % kFrames];
    decoder.Decode(jpeg.data(), jpeg.size(), picture, speed);
    benchmark::DoNotOptimize(picture.Bits());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ClipOf(HeightArg(state)).averageSize));
}
void BM_DecodeAlone(benchmark::State& state) { DecodeAlone(state, TJpegDecodeSpeed::Quality); }
void BM_DecodeAloneFastest(benchmark::State& state) { DecodeAlone(state, TJpegDecodeSpeed::Fastest); }

// Decoding and detecting without the stream: what the camera's path adds beyond it.
void BM_DecodeDetect(benchmark::State& state) {
  TJpegDecoder decoder;
  TPicture picture;
  TMotionDetector detector(TMotionDetector::kGridMode, nullptr);
  detector.SetDefaults();
  detector.Enable();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& jpeg = Jpegs(state)[i++ % kFrames];
    decoder.Decode(jpeg.data(), jpeg.size(), picture);
    detector.WriteFrame(picture);
    benchmark::DoNotOptimize(detector.IsMotion());
  }
}

// libjpeg-turbo straight, to colour or to grey (what a detector-only decode could cost).
void LibjpegDecode(benchmark::State& state, J_COLOR_SPACE space) {
  jpeg_decompress_struct cinfo;
  PlainError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = PlainExit;
  jpeg_create_decompress(&cinfo);
  std::vector<uint8_t> buffer(static_cast<size_t>(1920) * 1080 * 3);
  if (setjmp(err.jump)) {
    state.SkipWithError("libjpeg failed");
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const std::string& jpeg = Jpegs(state)[i++ % kFrames];
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = space;
    jpeg_start_decompress(&cinfo);
    const size_t rowBytes = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = buffer.data() + static_cast<size_t>(cinfo.output_scanline) * rowBytes;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    benchmark::DoNotOptimize(buffer.data());
  }
  jpeg_destroy_decompress(&cinfo);
}
void BM_LibjpegTurboColour(benchmark::State& state) { LibjpegDecode(state, JCS_EXT_BGR); }
void BM_LibjpegTurboGrey(benchmark::State& state) { LibjpegDecode(state, JCS_GRAYSCALE); }

// ---- The camera: read one part, decode, detect --------------------------------------------

void StreamThroughCamera(benchmark::State& state, bool detector, bool wantPicture) {
  const Clip& clip = ClipOf(HeightArg(state));
  LoopbackStreamPlayer player(clip.parts);
  TDLinkDCS900Camera camera;
  camera.SetConnection("127.0.0.1", "", "", player.Port());
  if (detector) {
    camera.CreateMotionDetector(TMotionDetector::kGridMode);
    camera.GetMotionDetector()->Enable();
  }
  camera.Connect();
  for (int i = 0; i < kFrames; ++i) camera.ReloadImage();  // buffers grow to the largest frame
  int motion = 0;
  TPicture picture;
  camera.GetImage(picture);
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    if (!camera.ReloadImage()) {
      state.SkipWithError("no frame");
      break;
    }
    if (wantPicture) camera.GetImage(picture);  // a live view takes every picture
    if (detector && camera.GetMotionDetector()->IsMotion()) ++motion;
  }
  const uint64_t allocations = gAllocations.load() - before;
  camera.Close();
  state.counters["allocs/frame"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  if (detector) state.counters["motion frames"] = motion;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * clip.averageSize));
}
// Detector on, nobody needing the picture: the detector decodes only what it samples.
void BM_StreamDetect(benchmark::State& state) { StreamThroughCamera(state, true, false); }
// Detector on, a live view takes every picture: one whole decode serves both.
void BM_StreamDetectPicture(benchmark::State& state) { StreamThroughCamera(state, true, true); }
// Detector off, a live view takes every picture.
void BM_StreamPicture(benchmark::State& state) { StreamThroughCamera(state, false, true); }
// Detector off, nobody wants the picture: the part is read and its header looked at.
void BM_StreamOnly(benchmark::State& state) { StreamThroughCamera(state, false, false); }

}  // namespace

BENCHMARK(BM_LibjpegTurboColour)->Arg(480)->Arg(1080)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibjpegTurboGrey)->Arg(480)->Arg(1080)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeAlone)->Arg(480)->Arg(1080)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeDetect)->Arg(480)->Arg(1080)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeAloneFastest)->Arg(480)->Arg(1080)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamOnly)->Arg(480)->Arg(1080)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StreamPicture)->Arg(480)->Arg(1080)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StreamDetect)->Arg(480)->Arg(1080)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StreamDetectPicture)->Arg(480)->Arg(1080)->Unit(benchmark::kMicrosecond)->UseRealTime();
