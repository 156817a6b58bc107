/*
 * Turns pictures into small uncompressed previews and back, and holds the size rule and the pixel
 * copy for showing a picture at another size. The writer and the reader keep to one layout, a
 * 32-byte header followed by unpadded pixel rows from the top, so a change in one needs the same
 * change in the other. The reader checks the header before it resizes the caller's picture. No
 * state is kept between calls, and scaling is done in integer arithmetic.
 */
#include "core/media/ThumbnailData.h"

#include <algorithm>
#include <vector>

#include "core/base/Rounding.h"
#include "core/base/StreamEncoding.h"
#include "core/platform/Stream.h"

namespace vistrel {

void WriteThumbnailData(const TPicture& picture, int width, int height, int mode, TGlobalMemoryStream& stream) {
  // Emptied before the checks, so that a refused picture leaves no earlier thumbnail behind.
  stream.Reset();
  // A box without size has no thumbnail (and would divide by zero below).
  if (width <= 0 || height <= 0 || picture.Empty()) return;
  const int sourceWidth = picture.Width(), sourceHeight = picture.Height();
  // Both sides must be larger than the box: 640 x 240 into 320 x 240 gives nothing, as the heights
  // are equal.
  if (sourceWidth <= width || sourceHeight <= height) return;
  // The steps are rounded down, so a remainder at the right and bottom is dropped: 640 columns
  // into 200 give step 3, and columns from 600 on are not used.
  const int stepX = sourceWidth / width;
  const int stepY = sourceHeight / height;

  WriteInt32B(stream, kThumbnailMagic);
  WriteInt32(stream, mode);
  WriteInt32(stream, width);
  WriteInt32(stream, height);
  for (int i = 0; i < 4; ++i) WriteInt32(stream, 0);

  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  for (int r = 0; r < height; ++r) {
    const int y0 = r * stepY;
    if (mode == kThumbnailBlockAverage) {
      const int blockRows = std::min(stepY, sourceHeight - y0);
      for (int c = 0; c < width; ++c) {
        const int x0 = c * stepX;
        const int blockColumns = std::min(stepX, sourceWidth - x0);
        // A block can hold up to the whole picture (a 1 x 1 thumbnail of the
        // largest picture: 2^26 pixels of up to 255), beyond 32 bits.
        uint64_t sum[3] = {0, 0, 0};
        for (int y = y0; y < y0 + blockRows; ++y) {
          const uint8_t* p = picture.ScanLine(y) + 3 * x0;
          for (int x = 0; x < blockColumns; ++x, p += 3) {
            sum[0] += p[0];
            sum[1] += p[1];
            sum[2] += p[2];
          }
        }
        const uint64_t count = static_cast<uint64_t>(blockRows) * static_cast<uint64_t>(blockColumns);
        // The division drops the fraction: 10 and 11 average to 10.
        for (int k = 0; k < 3; ++k) row[3 * c + k] = static_cast<uint8_t>(sum[k] / count);
      }
    } else {
      const uint8_t* source = picture.ScanLine(y0);
      for (int c = 0; c < width; ++c) {
        // Point sampling takes the top left pixel of the block.
        const uint8_t* p = source + 3 * static_cast<size_t>(c) * stepX;
        row[3 * c] = p[0];
        row[3 * c + 1] = p[1];
        row[3 * c + 2] = p[2];
      }
    }
    WriteBuf(stream, row.data(), static_cast<int64_t>(row.size()));
  }
}

void ReadThumbnailData(TStream& stream, TPicture& picture) {
  stream.SetPosition(0);
  if (ReadInt32B(stream) != kThumbnailMagic) throw Exception("Invalid TH data");
  ReadInt32(stream);  // mode: the pixels are stored the same way either way
  const int32_t width = ReadInt32(stream);
  const int32_t height = ReadInt32(stream);
  for (int i = 0; i < 4; ++i) ReadInt32(stream);
  // The size comes from a peer or a file: check it before reserving pixels for it.
  if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide ||
      int64_t{width} * height > kMaxPicturePixels)
    throw Exception("Invalid TH data");
  const int64_t rowBytes = int64_t{width} * 3;
  // This comes before SetSize, so data cut short leaves the caller's picture as it was. Bytes
  // after the last row are not refused.
  if (rowBytes * height > stream.Remaining()) CheckStreamCount(stream.Remaining(), rowBytes * height);
  picture.SetSize(width, height);
  for (int y = 0; y < height; ++y) ReadBuf(stream, picture.ScanLine(y), rowBytes);
}

void FitImageSize(const TSize& source, TSize& result, int maxWidth, bool keepAspect, int maxHeight) {
  if (source.Width <= 0 || source.Height <= 0) {
    result = {0, 0};
    return;
  }
  if (!keepAspect) {
    result = {maxWidth, maxHeight};
    return;
  }
  // 64 bits, because a side multiplied by a box limit can pass the 32-bit range.
  const int64_t sw = source.Width, sh = source.Height;
  int64_t w, h;
  if (sw < sh) {  // portrait: fit the height first
    h = maxHeight;
    // 480 x 640 into 320 x 240 gives 180 x 240. Into 100 x 240 the width 180 is too much, so the
    // width becomes 100 and the height 133.
    w = RoundRatio(sw * maxHeight, sh);
    if (w > maxWidth) {
      w = maxWidth;
      h = RoundRatio(int64_t{maxWidth} * sh, sw);
    }
  } else {
    w = maxWidth;
    // Squares come here too. 640 x 480 into 320 x 200 first gives 320 x 240, which is too high,
    // then 267 x 200.
    h = RoundRatio(sh * maxWidth, sw);
    if (h > maxHeight) {
      h = maxHeight;
      w = RoundRatio(int64_t{maxHeight} * sw, sh);
    }
  }
  // A very thin source can round to a side of 0: 1000 x 1 into 100 x 100 gives 100 x 0.
  result = {static_cast<int32_t>(w), static_cast<int32_t>(h)};
}

void StretchDraw(TPicture& target, const TRect& targetRect, const TPicture& source, const TRect& sourceRect) {
  const int64_t tw = targetRect.Width(), th = targetRect.Height();
  const int64_t sw = sourceRect.Width(), sh = sourceRect.Height();
  if (tw <= 0 || th <= 0 || sw <= 0 || sh <= 0 || target.Empty() || source.Empty()) return;
  // Source column of each target column; -1 where either side lies outside its picture.
  std::vector<int> columns(static_cast<size_t>(tw));
  // The columns are worked out once and used for all rows. Two source columns over four target
  // columns give 0, 0, 1, 1.
  for (int64_t dx = 0; dx < tw; ++dx) {
    const int64_t tx = targetRect.Left + dx;
    const int64_t sx = sourceRect.Left + dx * sw / tw;
    columns[static_cast<size_t>(dx)] =
        tx >= 0 && tx < target.Width() && sx >= 0 && sx < source.Width() ? static_cast<int>(sx) : -1;
  }
  for (int64_t dy = 0; dy < th; ++dy) {
    const int64_t ty = targetRect.Top + dy;
    const int64_t sy = sourceRect.Top + dy * sh / th;
    if (ty < 0 || ty >= target.Height() || sy < 0 || sy >= source.Height()) continue;
    uint8_t* out = target.ScanLine(static_cast<int>(ty));
    const uint8_t* in = source.ScanLine(static_cast<int>(sy));
    for (int64_t dx = 0; dx < tw; ++dx) {
      const int sx = columns[static_cast<size_t>(dx)];
      if (sx < 0) continue;
      // A column that is not -1 lies inside both pictures, so neither pointer leaves its row.
      uint8_t* o = out + 3 * (targetRect.Left + dx);
      const uint8_t* i = in + 3 * sx;
      o[0] = i[0];
      o[1] = i[1];
      o[2] = i[2];
    }
  }
}

}  // namespace vistrel
