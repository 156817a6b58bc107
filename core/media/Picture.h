#pragma once
// The one picture type of the frame path: 24 bits per pixel, rows top-down, each
// pixel blue, green, red, rows packed without padding. The pixel block is kept
// when the picture shrinks or is emptied, so a picture that is decoded into
// frame after frame stops allocating once it has held the largest frame.
//
// JPEG goes straight into and out of it (Jpeg.h). BMP file images are built
// only when a caller asks for BMP bytes, and can be read back.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/platform/Errors.h"
#include "core/platform/Stream.h"

namespace vistrel {

// Pictures larger than this are refused before anything is allocated: no camera
// delivers them, and a corrupt or hostile header must not reserve gigabytes.
constexpr int kMaxPictureSide = 16384;
constexpr int64_t kMaxPicturePixels = int64_t{8192} * 8192;

// A rectangle in pixels; Right and Bottom lie outside it, as in Windows.
struct TRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  bool operator==(const TRect&) const = default;
};

struct TSize {
  int32_t Width = 0;
  int32_t Height = 0;
  bool operator==(const TSize&) const = default;
};

class EPictureError : public Exception {
 public:
  using Exception::Exception;
};

class TPicture {
 public:
  TPicture() = default;
  TPicture(int width, int height) { SetSize(width, height); }
  TPicture(const TPicture& other) { Assign(other); }
  TPicture& operator=(const TPicture& other) {
    if (this != &other) Assign(other);
    return *this;
  }
  TPicture(TPicture&& other) noexcept;
  TPicture& operator=(TPicture&& other) noexcept;

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Empty() const { return width_ <= 0 || height_ <= 0; }
  // Bytes of one row (3 × width; rows are not padded).
  int RowBytes() const { return width_ * 3; }
  // Bytes of all rows.
  size_t ByteSize() const { return static_cast<size_t>(width_) * 3 * static_cast<size_t>(height_); }
  size_t Capacity() const { return capacity_; }

  // Row y counted from the top; y must lie in 0..Height()-1.
  uint8_t* ScanLine(int y) { return data_.get() + static_cast<size_t>(y) * RowBytes(); }
  const uint8_t* ScanLine(int y) const { return data_.get() + static_cast<size_t>(y) * RowBytes(); }
  uint8_t* Bits() { return data_.get(); }
  const uint8_t* Bits() const { return data_.get(); }

  // Gives the picture the size; the pixels are undefined afterwards. A width or
  // height of 0 or less makes it empty. The block grows only when it is too
  // small. Sizes above the limits raise "Invalid picture size" and leave the
  // picture as it was.
  void SetSize(int width, int height);
  // Empty, keeping the block for the next frame.
  void Clear() { width_ = height_ = 0; }
  // Copies size and pixels, reusing the block when it is large enough.
  void Assign(const TPicture& other);
  // Sets every pixel to the colour.
  void Fill(uint8_t blue, uint8_t green, uint8_t red);

  // ---- BMP file images (24-bit, bottom-up, rows padded to 4 bytes) ----
  // Appends the BMP file image at the stream's position; an empty picture writes nothing.
  void SaveBmpToStream(TStream& stream) const;
  // Size of the BMP file image SaveBmpToStream writes (0 for an empty picture).
  int64_t BmpFileSize() const;
  // Reads one BMP file image from the stream's position and consumes exactly the
  // file size its header gives. Takes uncompressed 24- and 32-bit images,
  // top-down or bottom-up, and 1-, 4- and 8-bit images with a colour table.
  // Anything else, or a size that the bytes present cannot hold, raises
  // "Bitmap image is not valid" before the pixels are allocated.
  void LoadBmpFromStream(TStream& stream);
  void LoadBmpFromBytes(const void* data, size_t size);

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace vistrel
