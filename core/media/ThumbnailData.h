#pragma once
// Thumbnail data ("TH data"): the small uncompressed camera previews that travel
// to remote consoles and to the preview strip. Little-endian:
//
//   u32 magic 0xD92A773C
//   i32 mode (1 block average, anything else point sampling; cameras write 0)
//   i32 width, i32 height
//   4 x i32 reserved, zero
//   height rows from the top, each width pixels of blue, green, red, no padding
//
// Also the fitting rule for picture sizes and the stretch drawing the windows use.
#include <cstdint>

#include "core/base/GlobalMemoryStream.h"
#include "core/media/Picture.h"
#include "core/platform/Stream.h"

namespace vistrel {

constexpr uint32_t kThumbnailMagic = 0xD92A773C;
constexpr int kThumbnailHeaderSize = 32;
constexpr int kThumbnailBlockAverage = 1;

// Empties the stream (keeping its block); when the picture is wider than width
// and taller than height (both positive), writes TH data of width x height,
// scaled down by point sampling or block averaging. Otherwise the stream stays
// empty, which readers take as no thumbnail.
void WriteThumbnailData(const TPicture& picture, int width, int height, int mode, TGlobalMemoryStream& stream);

// Reads TH data from the start of the stream into the picture. A wrong magic, or
// a width or height that is not positive or beyond the picture limits, raises
// "Invalid TH data"; pixel rows that the stream cannot hold raise "Stream I/O
// error" before anything is allocated.
void ReadThumbnailData(TStream& stream, TPicture& picture);

// The size that a picture of the source size gets in a box of maxWidth x
// maxHeight: 0 x 0 for a source without size; the box itself without keepAspect;
// otherwise the largest size of the source's aspect that fits the box (scaled up
// when the source is smaller), rounded halves to even.
void FitImageSize(const TSize& source, TSize& result, int maxWidth, bool keepAspect, int maxHeight);

// Copies the source rectangle of the source picture into the target rectangle of
// the target picture, stretching or shrinking by repeating or dropping whole
// pixels (no blending). Parts of either rectangle outside its picture are left out.
void StretchDraw(TPicture& target, const TRect& targetRect, const TPicture& source, const TRect& sourceRect);

}  // namespace vistrel
