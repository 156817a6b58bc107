// The IP camera's frame path at 640 x 480: a recorded multipart MJPEG stream pushed
// over loopback through the reader, the decoder and the detector (one ReloadImage per
// iteration), beside decoding the same JPEGs alone and the plain libjpeg-turbo
// decodes (full colour and grey) they are measured against.
//
// Targets: reading a part and detecting on it at most 0.8 × a full decode when nobody
// needs the whole picture, at most 1.25 × when the picture is needed; no allocation
// per frame once the buffers have grown (the counter "allocs/frame"). With the
// detector off a part is not decoded unless a picture is asked for (BM_StreamOnly).
// The detector still works on the full picture (BM_StreamDetect).
//
// The stream is 16 camera-like frames (sky, buildings, textured ground, sensor noise,
// a figure walking), quality 85, 4:2:0, as cameras send them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "core/capture/IpCameraModels.h"
#include "core/media/Jpeg.h"
#include "core/media/MotionDetector.h"
#include "core/media/Picture.h"

namespace {

using namespace vistrel;
using namespace vistrel::bench;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrames = 16;

const std::vector<std::string>& Jpegs() {
  static const std::vector<std::string> jpegs = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kFrames; ++i) {
      TMemoryStream s;
      EncodeJpeg(Scene(kWidth, kHeight, i * kWidth / 40, 12345u + static_cast<uint32_t>(i)), s, 85);
      out.emplace_back(s.Bytes().begin(), s.Bytes().end());
    }
    return out;
  }();
  return jpegs;
}

// The recorded stream: the parts of every frame, as a camera sends them.
const std::string& StreamParts() {
  static const std::string parts = [] {
    std::string s;
    for (const std::string& jpeg : Jpegs()) {
      s += "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n";
      s += jpeg;
      s += "\r\n";
    }
    return s;
  }();
  return parts;
}

size_t AverageJpegSize() {
  size_t total = 0;
  for (const std::string& jpeg : Jpegs()) total += jpeg.size();
  return total / Jpegs().size();
}

// Plays the recorded stream over loopback, again and again, until the camera closes.
class StreamPlayer {
 public:
  StreamPlayer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Play(); });
  }
  ~StreamPlayer() {
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  static bool SendAll(int c, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(c, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void Play() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (SendAll(c, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=--myboundary\r\n\r\n")) {
      while (SendAll(c, StreamParts())) {
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// ---- Decoding alone --------------------------------------------------------------------

void DecodeAlone(benchmark::State& state, TJpegDecodeSpeed speed) {
  TJpegDecoder decoder;
  TPicture picture;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& jpeg = Jpegs()[i++ % kFrames];
    decoder.Decode(jpeg.data(), jpeg.size(), picture, speed);
    benchmark::DoNotOptimize(picture.Bits());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * AverageJpegSize()));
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
    const std::string& jpeg = Jpegs()[i++ % kFrames];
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
  std::vector<uint8_t> buffer(static_cast<size_t>(kWidth) * kHeight * 3);
  if (setjmp(err.jump)) {
    state.SkipWithError("libjpeg failed");
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const std::string& jpeg = Jpegs()[i++ % kFrames];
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

// ---- The camera: read a part, decode, detect ---------------------------------------------

void StreamThroughCamera(benchmark::State& state, bool detector, bool wantPicture) {
  StreamPlayer player;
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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * AverageJpegSize()));
}
// Detector on: the picture is made for it (and is there for whoever wants it).
void BM_StreamDetect(benchmark::State& state) { StreamThroughCamera(state, true, false); }
// Detector off, a live view takes every picture.
void BM_StreamPicture(benchmark::State& state) { StreamThroughCamera(state, false, true); }
// Detector off, nobody wants the picture: the part is read and its header looked at.
void BM_StreamOnly(benchmark::State& state) { StreamThroughCamera(state, false, false); }

}  // namespace

BENCHMARK(BM_LibjpegTurboColour)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibjpegTurboGrey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeDetect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeAloneFastest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StreamPicture)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StreamDetect)->Unit(benchmark::kMicrosecond)->UseRealTime();
