/*
 * Keeps the pixel block of a picture and turns it into BMP file images and back. Copying, filling
 * from a BMP and direct sizing share one sizing step, which checks the limits and replaces the
 * block when it is too small. Saving writes a header and then the rows from the bottom up, each
 * padded to 4 bytes. Loading checks header, colour table and the extent of the pixel data against
 * the file size before it sizes the picture, so a refused header leaves the old picture in place.
 */
#include "core/media/Picture.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vistrel {

namespace {

const char kBadBitmap[] = "Bitmap image is not valid";
constexpr int kFileHeaderSize = 14;
constexpr int kInfoHeaderSize = 40;
constexpr int kCoreHeaderSize = 12;

// Takes 64-bit values so that header fields can be tested before they are narrowed and the product
// cannot overflow. Both tests are needed: 16384 x 16384 passes the side limit, but its 268,435,456
// pixels exceed the 67,108,864 allowed.
bool SizeAllowed(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
         width * height <= kMaxPicturePixels;
}

// BMP fields are little-endian; writing byte by byte makes the result independent of the machine's
// byte order and of the alignment of p.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Rounds the row's bits up to whole 32-bit words. Five pixels of 24 bits are 120 bits, (120 + 31)
// / 32 = 4 words, so 16 bytes: 15 of pixels and 1 of padding.
int64_t BmpRowBytes(int64_t width, int bits) { return ((width * bits + 31) / 32) * 4; }

// A short read counts as a bad bitmap, so a truncated stream raises the same error as a wrong
// header.
void ReadExact(TStream& stream, void* buffer, int64_t count) {
  if (stream.Read(buffer, count) != count) throw EPictureError(kBadBitmap);
}

}  // namespace

TPicture::TPicture(TPicture&& other) noexcept
    : data_(std::move(other.data_)), capacity_(other.capacity_), width_(other.width_), height_(other.height_) {
  // The capacity must go to 0 together with the block. Otherwise a later SetSize on the moved-from
  // picture would believe that its null block is large enough.
  other.capacity_ = 0;
  other.width_ = other.height_ = 0;
}

TPicture& TPicture::operator=(TPicture&& other) noexcept {
  // Without this test a self-move would reach the resets below and empty the picture.
  if (this != &other) {
    data_ = std::move(other.data_);
    capacity_ = other.capacity_;
    width_ = other.width_;
    height_ = other.height_;
    other.capacity_ = 0;
    other.width_ = other.height_ = 0;
  }
  return *this;
}

void TPicture::SetSize(int width, int height) {
  if (width <= 0 || height <= 0) {
    Clear();
    return;
  }
  if (!SizeAllowed(width, height)) throw EPictureError("Invalid picture size");
  const size_t needed = static_cast<size_t>(width) * 3 * static_cast<size_t>(height);
  // The new block is allocated before the old one is released and before the fields change, so a
  // failed allocation leaves the picture as it was.
  if (needed > capacity_) {
    // No value-initialisation: the caller writes every pixel anyway.
    data_.reset(new uint8_t[needed]);
    capacity_ = needed;
  }
  width_ = width;
  height_ = height;
}

void TPicture::Assign(const TPicture& other) {
  if (this == &other) return;
  // An empty source may have no block at all, so it must not reach the copy below; the own block
  // is kept.
  if (other.Empty()) {
    Clear();
    return;
  }
  SetSize(other.width_, other.height_);
  std::memcpy(data_.get(), other.data_.get(), other.ByteSize());
}

void TPicture::Fill(uint8_t blue, uint8_t green, uint8_t red) {
  if (Empty()) return;
  uint8_t* row = ScanLine(0);
  for (int x = 0; x < width_; ++x) {
    row[3 * x] = blue;
    row[3 * x + 1] = green;
    row[3 * x + 2] = red;
  }
  // The first row serves as the pattern that is copied into the others.
  for (int y = 1; y < height_; ++y) std::memcpy(ScanLine(y), row, static_cast<size_t>(RowBytes()));
}

// ---- BMP ----------------------------------------------------------------------------

int64_t TPicture::BmpFileSize() const {
  if (Empty()) return 0;
  // A 5 x 2 picture gives 14 + 40 + 16 * 2 = 86 bytes.
  return kFileHeaderSize + kInfoHeaderSize + BmpRowBytes(width_, 24) * height_;
}

void TPicture::SaveBmpToStream(TStream& stream) const {
  if (Empty()) return;
  const int64_t rowBytes = BmpRowBytes(width_, 24);
  const int64_t imageSize = rowBytes * height_;
  // Zeroed because the fields not set below must be 0, among them the compression, which
  // LoadBmpFromStream insists on.
  uint8_t header[kFileHeaderSize + kInfoHeaderSize] = {};
  header[0] = 'B';
  header[1] = 'M';
  Put32(header + 2, static_cast<uint32_t>(BmpFileSize()));
  Put32(header + 10, kFileHeaderSize + kInfoHeaderSize);
  uint8_t* info = header + kFileHeaderSize;
  Put32(info, kInfoHeaderSize);
  Put32(info + 4, static_cast<uint32_t>(width_));
  Put32(info + 8, static_cast<uint32_t>(height_));  // positive: bottom-up, as every reader expects
  Put16(info + 12, 1);
  Put16(info + 14, 24);
  Put32(info + 20, static_cast<uint32_t>(imageSize));
  stream.WriteBuffer(header, sizeof header);
  // The copy below covers the pixel bytes alone, so the padding at the end keeps its zeros for
  // every row.
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes), 0);
  for (int y = height_ - 1; y >= 0; --y) {
    std::memcpy(row.data(), ScanLine(y), static_cast<size_t>(RowBytes()));
    stream.WriteBuffer(row.data(), rowBytes);
  }
}

void TPicture::LoadBmpFromBytes(const void* data, size_t size) {
  TReadOnlyMemoryStream stream(data, static_cast<int64_t>(size));
  LoadBmpFromStream(stream);
}

void TPicture::LoadBmpFromStream(TStream& stream) {
  // The image may lie in the middle of a longer stream; the offsets in its header count from here.
  const int64_t start = stream.GetPosition();
  const int64_t available = stream.GetSize() - start;
  uint8_t fileHeader[kFileHeaderSize];
  ReadExact(stream, fileHeader, kFileHeaderSize);
  if (fileHeader[0] != 'B' || fileHeader[1] != 'M') throw EPictureError(kBadBitmap);
  const int64_t fileSize = Get32(fileHeader + 2);
  const int64_t offBits = Get32(fileHeader + 10);
  if (fileSize > available) throw EPictureError(kBadBitmap);

  uint8_t sizeBytes[4];
  ReadExact(stream, sizeBytes, 4);
  const int64_t headerSize = Get32(sizeBytes);
  int64_t width = 0, height = 0;
  int bits = 0, planes = 0;
  uint32_t compression = 0, colorsUsed = 0;
  int paletteEntrySize = 4;
  if (headerSize == kCoreHeaderSize) {
    uint8_t core[kCoreHeaderSize - 4];
    ReadExact(stream, core, sizeof core);
    width = Get16(core);
    height = Get16(core + 2);
    planes = Get16(core + 4);
    bits = Get16(core + 6);
    paletteEntrySize = 3;
  } else if (headerSize >= kInfoHeaderSize && headerSize <= 1024) {
    // The 4 size bytes are already read, so each offset below is 4 less than in the full header.
    uint8_t info[kInfoHeaderSize - 4];
    ReadExact(stream, info, sizeof info);
    width = static_cast<int32_t>(Get32(info));
    height = static_cast<int32_t>(Get32(info + 4));
    planes = Get16(info + 8);
    bits = Get16(info + 10);
    compression = Get32(info + 12);
    colorsUsed = Get32(info + 28);
    // Longer headers are skipped to their end, where the colour table begins: a size of 108 skips
    // 68 bytes.
    stream.Seek(headerSize - kInfoHeaderSize, SeekOrigin::Current);
  } else {
    throw EPictureError(kBadBitmap);
  }
  // A negative height marks rows stored from the top. It is turned positive before the size check,
  // which refuses negative values; in 64 bits even the lowest 32-bit height can be negated.
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (planes != 1 || compression != 0 || !SizeAllowed(width, height)) throw EPictureError(kBadBitmap);
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) throw EPictureError(kBadBitmap);

  // Colour table of the indexed formats, as blue, green, red.
  uint8_t palette[256][3] = {};
  int64_t paletteEnd = kFileHeaderSize + headerSize;
  if (bits <= 8) {
    const uint32_t maxColors = 1u << bits;
    // A count of 0 stands for the full table, 16 entries at 4 bits. With a shorter table the
    // remaining entries stay black, so a pixel index beyond it still reads a defined colour.
    const uint32_t colors = colorsUsed == 0 ? maxColors : colorsUsed;
    if (colors > maxColors) throw EPictureError(kBadBitmap);
    paletteEnd += static_cast<int64_t>(colors) * paletteEntrySize;
    if (paletteEnd > fileSize) throw EPictureError(kBadBitmap);
    for (uint32_t i = 0; i < colors; ++i) {
      uint8_t entry[4];
      ReadExact(stream, entry, paletteEntrySize);
      std::memcpy(palette[i], entry, 3);
    }
  }

  const int64_t rowBytes = BmpRowBytes(width, bits);
  // The pixels may start after a gap behind the colour table, but not inside it, and the last row
  // must end within the file size.
  if (offBits < paletteEnd || offBits + rowBytes * height > fileSize) throw EPictureError(kBadBitmap);

  SetSize(static_cast<int>(width), static_cast<int>(height));
  stream.SetPosition(start + offBits);
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  for (int64_t i = 0; i < height; ++i) {
    ReadExact(stream, row.data(), rowBytes);
    // For a bottom-up image of height 3, file rows 0, 1, 2 go to picture rows 2, 1, 0.
    uint8_t* out = ScanLine(static_cast<int>(topDown ? i : height - 1 - i));
    switch (bits) {
      case 24:
        std::memcpy(out, row.data(), static_cast<size_t>(width) * 3);
        break;
      case 32:
        for (int64_t x = 0; x < width; ++x) std::memcpy(out + 3 * x, row.data() + 4 * x, 3);
        break;
      default: {
        const int perByte = 8 / bits;
        const int mask = (1 << bits) - 1;
        for (int64_t x = 0; x < width; ++x) {
          // The leftmost pixel sits in the highest bits. At 4 bits, x = 2 lies in byte 1 with
          // shift 8 - 4 * 1 = 4, and x = 3 in the same byte with shift 0.
          const int shift = 8 - bits * (1 + static_cast<int>(x % perByte));
          const int index = (row[static_cast<size_t>(x / perByte)] >> shift) & mask;
          std::memcpy(out + 3 * x, palette[index], 3);
        }
      }
    }
  }
  // Bytes between the last row and the stated file size are passed over, so the caller goes on
  // reading right behind the image.
  stream.SetPosition(start + fileSize);
}

}  // namespace vistrel
