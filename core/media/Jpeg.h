#pragma once
// JPEG decoding and encoding with libjpeg-turbo, straight into and out of the
// picture type: the library writes blue-green-red rows into the picture's own
// rows and reads them from there, so no frame is converted or copied on the way.
//
// A decoder or encoder keeps its libjpeg state between pictures; a camera, the
// record writer and the detector each keep one and reuse it for every frame.
// Neither is thread-safe; use one per thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/media/Picture.h"
#include "core/platform/Errors.h"
#include "core/platform/Stream.h"

namespace vistrel {

// A picture the library refuses. The message is "JPEG error #<code>" with the
// library's message number; the library's own text is kept for debug logs.
class EJpegError : public Exception {
 public:
  EJpegError(int code, const std::string& detail);
  int Code() const { return code_; }
  const std::string& Detail() const { return detail_; }

 private:
  int code_;
  std::string detail_;
};

enum class TJpegDecodeSpeed {
  Quality,  // accurate integer transform, smooth chroma upsampling
  Fastest,  // fast integer transform, plain chroma upsampling (the protocol cameras' setting)
};

// Default quality of encoded pictures.
constexpr int kDefaultJpegQuality = 90;

// Called during a decode with each band of rows as the library delivers it (the
// rows firstRow .. firstRow + rowCount - 1 of the picture are final), so that a
// reader can use them while they are still in the cache. It must not raise.
using TJpegRowBand = void (*)(void* context, const TPicture& picture, int firstRow, int rowCount);

// Chooses, once a JPEG's header is read, the pixels a reader needs of the picture:
// the columns and the rows (each ascending, without repeats, inside the picture).
class TJpegSampling {
 public:
  virtual ~TJpegSampling() = default;
  virtual void Choose(int width, int height, std::vector<int>& columns, std::vector<int>& rows) = 0;
};

// Decodes done by this process so far (every decoder), for the benchmarks that
// show one decode per frame.
int64_t JpegDecodesSoFar();

class TJpegDecoder {
 public:
  TJpegDecoder();
  ~TJpegDecoder();
  TJpegDecoder(const TJpegDecoder&) = delete;
  TJpegDecoder& operator=(const TJpegDecoder&) = delete;

  // Decodes the JPEG into the picture (24-bit BGR, top-down), reusing the
  // picture's block. Grey pictures come out grey in all three channels. A
  // picture larger than kMaxPictureSide/kMaxPicturePixels is refused before
  // its pixels are allocated. On failure the picture is left empty. A picture
  // cut short is decoded as far as its data goes, the rest grey, as cameras
  // that drop the end of a frame are common.
  void Decode(const void* data, size_t size, TPicture& picture, TJpegDecodeSpeed speed = TJpegDecodeSpeed::Quality,
              TJpegRowBand band = nullptr, void* bandContext = nullptr);
  // Decodes only the pixels the sampling chooses, into samples (one pixel per chosen
  // column and row, blue-green-red): each is the very pixel Decode (Quality) gives
  // at its place. The picture is read to its planes of brightness and colour
  // difference and only the chosen pixels are converted (with the colour
  // difference upsampled as the whole decode does), and the inverse transform
  // is run only where a chosen pixel needs it. False, with nothing decoded, for
  // the rare layouts it does not handle (colour spaces other than grey and YCbCr,
  // subsamplings other than 4:4:4, 4:2:2 and 4:2:0): the caller then decodes the
  // whole picture. Errors are raised as Decode raises them.
  bool DecodeSamples(const void* data, size_t size, TJpegSampling& sampling, TPicture& samples, int& width,
                     int& height);
  // Reads only the header; false when the bytes are no JPEG.
  bool ReadSize(const void* data, size_t size, int& width, int& height);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class TJpegEncoder {
 public:
  TJpegEncoder();
  ~TJpegEncoder();
  TJpegEncoder(const TJpegEncoder&) = delete;
  TJpegEncoder& operator=(const TJpegEncoder&) = delete;

  // Appends the JPEG (baseline, 4:2:0, quality 1..100) at the stream's position.
  // An empty picture raises "JPEG error #<code>" like the library does for it.
  void Encode(const TPicture& picture, TStream& stream, int quality = kDefaultJpegQuality);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Conveniences on a decoder/encoder kept per thread.
void DecodeJpeg(const void* data, size_t size, TPicture& picture, TJpegDecodeSpeed speed = TJpegDecodeSpeed::Quality);
void EncodeJpeg(const TPicture& picture, TStream& stream, int quality = kDefaultJpegQuality);

}  // namespace vistrel
