// The picture type: its reusable block, BMP file images built and read back, and
// JPEG straight into and out of it.
#include "core/media/Picture.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "core/base/GlobalMemoryStream.h"
#include "core/media/Jpeg.h"
#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::Bytes;

namespace {

// Pixel (x, y) as blue, green, red.
std::vector<uint8_t> Px(const TPicture& p, int x, int y) {
  // Three bytes per pixel, so pixel 2 starts at byte 6 of its row. ScanLine counts rows from the
  // top, whatever order a file stores them in. x and y must lie inside the picture.
  const uint8_t* q = p.ScanLine(y) + 3 * x;
  return {q[0], q[1], q[2]};
}

// The colour arguments come in storage order, blue first, so a call reads like the triple that Px
// returns for the same pixel.
void SetPx(TPicture& p, int x, int y, uint8_t b, uint8_t g, uint8_t r) {
  uint8_t* q = p.ScanLine(y) + 3 * x;
  q[0] = b;
  q[1] = g;
  q[2] = r;
}

// A camera-like test scene: smooth gradients with a few flat blocks.
TPicture Scene(int w, int h) {
  TPicture p(w, h);
  // Blue rises with x, green with y and red with both. The divisors keep each value in a byte: at
  // 173 x 97 the last pixel has blue 172 * 255 / 173 = 253 and red 268 * 127 / 270 = 126. Both
  // sides must be above zero only for the loop body to run, so no division by zero occurs.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      SetPx(p, x, y, static_cast<uint8_t>(x * 255 / w), static_cast<uint8_t>(y * 255 / h),
            static_cast<uint8_t>((x + y) * 127 / (w + h)));
  return p;
}

std::string Encode(const TPicture& p, int quality = 90) {
  TMemoryStream s;
  EncodeJpeg(p, s, quality);
  return {s.Bytes().begin(), s.Bytes().end()};
}

// Independent decoding with plain libjpeg to RGB, to check our channel order.
struct PlainError {
  // Must stay the first member: libjpeg knows only this part, and PlainExit casts its address back
  // to the whole PlainError to reach the jump buffer.
  jpeg_error_mgr pub;
  jmp_buf jump;
};
// libjpeg requires that error_exit does not return to it, so control jumps to the setjmp in
// PlainDecodeRgb instead.
void PlainExit(j_common_ptr c) { std::longjmp(reinterpret_cast<PlainError*>(c->err)->jump, 1); }

bool PlainDecodeRgb(const std::string& jpeg, int& w, int& h, std::vector<uint8_t>& rgb) {
  jpeg_decompress_struct cinfo;
  PlainError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = PlainExit;
  // Set before the first libjpeg call that could fail, as the jump needs a filled buffer. setjmp
  // returns 0 on the way in and 1 after an error. The locals of this function are plain structs
  // and pointers, so the jump skips no destructor; the pixel vector belongs to the caller.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  // Has to stand between reading the header, which sets a default output colour space, and
  // starting the decompression, which fixes it.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  // The output size is filled in by jpeg_start_decompress, so it is read only from here on.
  w = static_cast<int>(cinfo.output_width);
  h = static_cast<int>(cinfo.output_height);
  rgb.resize(static_cast<size_t>(w) * h * 3);
  // jpeg_read_scanlines advances output_scanline itself; the loop needs no counter, and the row
  // address is worked out anew from it on each pass. All rows must be read before
  // jpeg_finish_decompress, which otherwise reports an error.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = rgb.data() + static_cast<size_t>(cinfo.output_scanline) * w * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Plain libjpeg encoding of an RGB (or grey) buffer.
std::string PlainEncode(int w, int h, int components, const std::vector<uint8_t>& pixels) {
  jpeg_compress_struct cinfo;
  // The standard error manager is left unchanged here, so a libjpeg error ends the whole test
  // program; pixels must therefore hold w * h * components bytes of sound input.
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  // A null pointer and zero size tell jpeg_mem_dest to allocate the buffer itself and to enlarge
  // it as needed. The buffer then belongs to this function.
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&cinfo, &out, &outSize);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = components;
  // Every count other than 1 is taken as RGB, so components has to be 1 or 3.
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space, which must be set first, and they include a quality, so
  // jpeg_set_quality has to follow.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // The cast is needed because libjpeg's row type is not const; compression only reads the
    // samples.
    JSAMPROW row = const_cast<uint8_t*>(pixels.data()) + static_cast<size_t>(cinfo.next_scanline) * w * components;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // out and outSize are final only after jpeg_finish_compress. The bytes are copied before free
  // releases the buffer.
  std::string result(reinterpret_cast<char*>(out), outSize);
  jpeg_destroy_compress(&cinfo);
  free(out);
  return result;
}

// Offset of the frame header's height field (after FFC0 and its length and precision).
size_t SofSizeOffset(const std::string& jpeg) {
  // The offset 5 is two marker bytes, two of length and one of precision. Writing the bound as i +
  // 1 < size keeps an empty string from wrapping round. Without a match the result is npos, which
  // the caller must check before indexing.
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == 0xC0) return i + 5;
  return std::string::npos;
}

// The limit itself counts as near: 238 and 250 pass with a tolerance of 12, 237 does not. The
// parameters are int so that either difference may be negative.
bool Near(int a, int b, int tolerance) { return a - b <= tolerance && b - a <= tolerance; }

}  // namespace

// ---- The block ------------------------------------------------------------------------

TEST(Picture, SizeAndReusedBlock) {
  TPicture p;
  EXPECT_TRUE(p.Empty());
  p.SetSize(640, 480);
  EXPECT_EQ(p.Width(), 640);
  EXPECT_EQ(p.RowBytes(), 1920);
  EXPECT_EQ(p.ByteSize(), 921600u);
  const uint8_t* block = p.Bits();
  p.SetSize(320, 240);  // smaller: same block, rows packed to the new width
  EXPECT_EQ(p.Bits(), block);
  EXPECT_EQ(p.ScanLine(1), block + 960);
  // Clear gives up the size but not the block, so going back to 640 x 480 must yield the same
  // address and an unchanged capacity of 640 * 3 * 480 = 921600 bytes.
  p.Clear();
  EXPECT_TRUE(p.Empty());
  p.SetSize(640, 480);
  EXPECT_EQ(p.Bits(), block);
  EXPECT_EQ(p.Capacity(), 921600u);
  // One zero side makes the picture empty; it is not an error, unlike a side above the limit.
  p.SetSize(0, 480);
  EXPECT_TRUE(p.Empty());
}

TEST(Picture, OversizedIsRefusedAndLeavesThePicture) {
  // The first two cases exceed one side by a single pixel. In the third each side is within its
  // limit, so the refusal has to come from the two taken together.
  struct Case {
    int w, h;
  } cases[] = {{kMaxPictureSide + 1, 1}, {1, kMaxPictureSide + 1}, {kMaxPictureSide, kMaxPictureSide}};
  for (const auto& c : cases) {
    TPicture p(4, 4);
    try {
      p.SetSize(c.w, c.h);
      FAIL() << c.w << "x" << c.h;
    } catch (const EPictureError& e) {
      EXPECT_STREQ(e.what(), "Invalid picture size");
    }
    // A refused size must leave the earlier one in force, so the check has to come before any
    // change to the picture.
    EXPECT_EQ(p.Width(), 4);
    EXPECT_EQ(p.Height(), 4);
  }
}

TEST(Picture, CopyIsDeepAndFillSetsEveryPixel) {
  TPicture a(3, 2);
  a.Fill(1, 2, 3);
  TPicture b = a;
  // The source is changed after the copy; if both shared one block, the change would show up in b.
  SetPx(a, 2, 1, 9, 9, 9);
  EXPECT_EQ(Px(b, 2, 1), (std::vector<uint8_t>{1, 2, 3}));
  TPicture c = std::move(a);
  // The moved-from picture is expected to be empty, not merely valid: its size must go along with
  // the block.
  EXPECT_TRUE(a.Empty());
  EXPECT_EQ(Px(c, 2, 1), (std::vector<uint8_t>{9, 9, 9}));
}

// ---- BMP ------------------------------------------------------------------------------

TEST(PictureBmp, SavesBottomUpPaddedRowsBehindTheHeaders) {
  // Twelve different byte values make a swapped row, column or channel visible. A row holds 2 * 3
  // = 6 bytes and is padded to 8, so the pixels take 16 bytes and the file 14 + 40 + 16 = 70.
  TPicture p(2, 2);
  SetPx(p, 0, 0, 1, 2, 3);
  SetPx(p, 1, 0, 4, 5, 6);
  SetPx(p, 0, 1, 7, 8, 9);
  SetPx(p, 1, 1, 10, 11, 12);
  const std::string expected = Bytes()
                                   .raw("BM")
                                   .u32(14 + 40 + 16)
                                   .u32(0)
                                   .u32(54)
                                   .u32(40)
                                   .i32(2)
                                   .i32(2)
                                   .i16(1)
                                   .i16(24)
                                   .u32(0)
                                   .u32(16)
                                   .i32(0)
                                   .i32(0)
                                   .u32(0)
                                   .u32(0)
                                   .raw({7, 8, 9, 10, 11, 12, 0, 0})  // bottom row first
                                   .raw({1, 2, 3, 4, 5, 6, 0, 0})
                                   .data();
  TMemoryStream s;
  s.WriteBuffer("x", 1);  // written at the stream's position
  p.SaveBmpToStream(s);
  EXPECT_EQ(std::string(s.Bytes().begin() + 1, s.Bytes().end()), expected);
  EXPECT_EQ(p.BmpFileSize(), 70);

  TMemoryStream empty;
  // An empty picture writes nothing at all, not even headers.
  TPicture().SaveBmpToStream(empty);
  EXPECT_EQ(empty.GetSize(), 0);
}

namespace {

// Writes the 14-byte file header and the 40-byte info header exactly as told, without checking
// that the values agree, so the refusal cases can use it to state wrong ones. A negative height
// marks rows stored top first.
Bytes BmpHeaders(int32_t w, int32_t h, int16_t bits, uint32_t offBits, uint32_t fileSize, uint32_t compression = 0,
                 uint32_t colorsUsed = 0) {
  Bytes b;
  b.raw("BM").u32(fileSize).u32(0).u32(offBits);
  b.u32(40).i32(w).i32(h).i16(1).i16(bits).u32(compression).u32(0).i32(0).i32(0).u32(colorsUsed).u32(0);
  return b;
}

}  // namespace

// In the indexed cases the pixel bytes are packed high bits first: 0x23 means colours 2 and 3 at 4
// bits, and 0x40 means colours 0 and 1 at 1 bit. The 1-bit case states 0 used colours, which
// stands for the full table of two, and its pixel offset of 66 must be honoured to skip the 4 gap
// bytes after the 8-byte table.
TEST(PictureBmp, ReadsTheFormatsCamerasAndFilesUse) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each is the 2 x 2 picture: top row (1,2,3) (4,5,6), bottom row (7,8,9) (10,11,12).
  const Case cases[] = {
      {"24 bottom-up",
       BmpHeaders(2, 2, 24, 54, 70).raw({7, 8, 9, 10, 11, 12, 0, 0}).raw({1, 2, 3, 4, 5, 6, 0, 0}).data()},
      {"24 top-down",
       BmpHeaders(2, -2, 24, 54, 70).raw({1, 2, 3, 4, 5, 6, 0, 0}).raw({7, 8, 9, 10, 11, 12, 0, 0}).data()},
      {"32 bottom-up",
       BmpHeaders(2, 2, 32, 54, 70).raw({7, 8, 9, 0xFF, 10, 11, 12, 0xFF}).raw({1, 2, 3, 0xFF, 4, 5, 6, 0xFF}).data()},
      {"8 with 4 colours", BmpHeaders(2, 2, 8, 54 + 16, 54 + 16 + 8, 0, 4)
                               .raw({1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0})
                               .raw({2, 3, 0, 0})
                               .raw({0, 1, 0, 0})
                               .data()},
      {"4 with 4 colours", BmpHeaders(2, 2, 4, 54 + 16, 54 + 16 + 8, 0, 4)
                               .raw({1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0})
                               .raw({0x23, 0, 0, 0})
                               .raw({0x01, 0, 0, 0})
                               .data()},
      {"1 with gap before pixels", BmpHeaders(2, 2, 1, 54 + 8 + 4, 54 + 8 + 4 + 8, 0, 0)
                                       .raw({1, 2, 3, 0, 7, 8, 9, 0})
                                       .zeros(4)
                                       .raw({0x40, 0, 0, 0})  // bottom: colour 0 then 1
                                       .raw({0x40, 0, 0, 0})
                                       .data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TPicture p;
    TReadOnlyMemoryStream s(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    p.LoadBmpFromStream(s);
    ASSERT_EQ(p.Width(), 2);
    ASSERT_EQ(p.Height(), 2);
    EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(c.bytes.size()));
    // Two colours cannot express the shared four-colour picture, so the case whose name starts
    // with "1 " has its own expected values.
    if (std::string(c.name).rfind("1 ", 0) == 0) {
      EXPECT_EQ(Px(p, 0, 1), (std::vector<uint8_t>{1, 2, 3}));
      EXPECT_EQ(Px(p, 1, 1), (std::vector<uint8_t>{7, 8, 9}));
      continue;
    }
    EXPECT_EQ(Px(p, 0, 0), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(Px(p, 1, 0), (std::vector<uint8_t>{4, 5, 6}));
    EXPECT_EQ(Px(p, 0, 1), (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(Px(p, 1, 1), (std::vector<uint8_t>{10, 11, 12}));
  }
}

TEST(PictureBmp, ConsumesExactlyTheFileSizeOfItsHeader) {
  // Inside settings streams a BMP image is followed by further fields.
  std::string bytes = BmpHeaders(1, 1, 24, 54, 58).raw({1, 2, 3, 0}).i32(0x11223344).data();
  // The image is 54 header bytes plus one pixel of 3 bytes padded to 4, 58 in all; the 4 bytes
  // after it belong to the next field.
  TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TPicture p;
  p.LoadBmpFromStream(s);
  EXPECT_EQ(s.GetPosition(), 58);
  int32_t next = 0;
  s.ReadBuffer(&next, 4);
  EXPECT_EQ(next, 0x11223344);
}

TEST(PictureBmp, RefusesBadImagesBeforeAllocating) {
  // Two padded rows of 8 bytes, just what a 2 x 2 image at 24 bits needs. With a file size of 70
  // such an image would be complete, so a case fails through the field its name points to: 71
  // claims one byte more than is there, and 69 cuts into the last row.
  const std::string pixels(8 * 2, '\0');
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no magic", Bytes().raw("XM").u32(70).u32(0).u32(54).zeros(56).data()},
      {"file size beyond the bytes", BmpHeaders(2, 2, 24, 54, 71).raw(pixels).data()},
      {"rows beyond the file size", BmpHeaders(2, 2, 24, 54, 69).raw(pixels).zeros(1).data()},
      {"huge width", BmpHeaders(100000, 1, 24, 54, 70).raw(pixels).data()},
      {"zero width", BmpHeaders(0, 2, 24, 54, 70).raw(pixels).data()},
      {"zero height", BmpHeaders(2, 0, 24, 54, 70).raw(pixels).data()},
      {"run-length compressed", BmpHeaders(2, 2, 8, 54, 70, 1).raw(pixels).data()},
      {"16 bits", BmpHeaders(2, 2, 16, 54, 70).raw(pixels).data()},
      {"colour table past the file", BmpHeaders(2, 2, 8, 54, 70, 0, 256).raw(pixels).data()},
      {"pixels inside the headers", BmpHeaders(2, 2, 24, 20, 70).raw(pixels).data()},
      {"cut header", Bytes().raw("BM").u32(30).u32(0).u32(54).u32(40).zeros(8).data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TPicture p;
    try {
      p.LoadBmpFromBytes(c.bytes.data(), c.bytes.size());
      FAIL();
    } catch (const EPictureError& e) {
      // All causes share one message, so callers cannot tell from the text which check refused the
      // image.
      EXPECT_STREQ(e.what(), "Bitmap image is not valid");
    }
  }
}

TEST(PictureBmp, SavedImageReadsBackEqual) {
  TPicture a = Scene(37, 11);  // odd width: padded rows
  TMemoryStream s;
  a.SaveBmpToStream(s);
  TPicture b;
  b.LoadBmpFromBytes(s.Memory(), s.Bytes().size());
  ASSERT_EQ(b.Width(), 37);
  ASSERT_EQ(b.Height(), 11);
  // One memcmp over ByteSize suffices because rows lie packed in memory; the padding exists only
  // in the file. The size checks above must stop the test first, or the comparison could read past
  // b.
  EXPECT_EQ(std::memcmp(a.Bits(), b.Bits(), a.ByteSize()), 0);
}

// ---- JPEG -----------------------------------------------------------------------------

TEST(PictureJpeg, OurEncodingIsBgrForAPlainReader) {
  TPicture p(32, 16);
  p.Fill(0, 0, 255);  // red
  for (int y = 0; y < 16; ++y)
    for (int x = 16; x < 32; ++x) SetPx(p, x, y, 255, 0, 0);  // right half blue
  const std::string jpeg = Encode(p);
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(PlainDecodeRgb(jpeg, w, h, rgb));
  ASSERT_EQ(w, 32);
  ASSERT_EQ(h, 16);
  // Both samples come from row 8, at x = 4 and x = 28, well away from the colour edge at x = 16
  // where compression may blur. Limits are used instead of exact values because JPEG is lossy;
  // swapped channels would still miss them by far.
  const uint8_t* left = &rgb[(8 * 32 + 4) * 3];
  const uint8_t* right = &rgb[(8 * 32 + 28) * 3];
  EXPECT_GT(left[0], 200);
  EXPECT_LT(left[2], 60);
  EXPECT_GT(right[2], 200);
  EXPECT_LT(right[0], 60);
}

TEST(PictureJpeg, DecodesAPlainRgbJpegIntoBgrRows) {
  const int w = 24, h = 16;
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // This buffer is in RGB order, so red is q[0] here but index 2 in what Px returns below.
      uint8_t* q = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      q[0] = y < 8 ? 250 : 10;  // top half red, bottom half green
      q[1] = y < 8 ? 10 : 250;
      q[2] = 10;
    }
  const std::string jpeg = PlainEncode(w, h, 3, rgb);
  for (auto speed : {TJpegDecodeSpeed::Quality, TJpegDecodeSpeed::Fastest}) {
    TPicture p;
    DecodeJpeg(jpeg.data(), jpeg.size(), p, speed);
    ASSERT_EQ(p.Width(), w);
    ASSERT_EQ(p.Height(), h);
    // Rows 2 and 13 keep clear of the colour edge between rows 7 and 8.
    auto top = Px(p, 12, 2), bottom = Px(p, 12, 13);
    EXPECT_TRUE(Near(top[2], 250, 12) && Near(top[1], 10, 12) && Near(top[0], 10, 12));
    EXPECT_TRUE(Near(bottom[1], 250, 12) && Near(bottom[2], 10, 12) && Near(bottom[0], 10, 12));
  }
}

TEST(PictureJpeg, GreyJpegGivesEqualChannels) {
  std::vector<uint8_t> grey(16 * 8);
  // 128 samples doubled reach 254 at most, so the ramp does not wrap.
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(i * 2);
  const std::string jpeg = PlainEncode(16, 8, 1, grey);
  TPicture p;
  DecodeJpeg(jpeg.data(), jpeg.size(), p);
  ASSERT_EQ(p.Width(), 16);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      auto v = Px(p, x, y);
      // Only equality among the channels is checked, not the level, since the level may shift in
      // compression.
      EXPECT_EQ(v[0], v[1]);
      EXPECT_EQ(v[1], v[2]);
    }
}

TEST(PictureJpeg, RoundTripKeepsSizeAndIsClose) {
  const TPicture a = Scene(173, 97);  // sizes not multiple of the block size
  const std::string jpeg = Encode(a, 95);
  TPicture b;
  TJpegDecoder decoder;
  int w = 0, h = 0;
  // The size is read first and the same decoder then decodes the same bytes, so ReadSize must
  // leave it ready for a full pass.
  ASSERT_TRUE(decoder.ReadSize(jpeg.data(), jpeg.size(), w, h));
  EXPECT_EQ(w, 173);
  EXPECT_EQ(h, 97);
  decoder.Decode(jpeg.data(), jpeg.size(), b);
  ASSERT_EQ(b.Width(), 173);
  ASSERT_EQ(b.Height(), 97);
  int worst = 0;
  // The bytes are promoted to int before subtracting, so a negative difference is handled by abs.
  // Indexing b by a's size relies on the size checks above.
  for (size_t i = 0; i < a.ByteSize(); ++i) worst = std::max(worst, std::abs(a.Bits()[i] - b.Bits()[i]));
  EXPECT_LE(worst, 16);
}

TEST(PictureJpeg, DecoderReusesThePictureBlockAcrossFrames) {
  const std::string big = Encode(Scene(320, 240));
  const std::string small = Encode(Scene(160, 120));
  TJpegDecoder decoder;
  TPicture p;
  // The large frame goes first to make the block big enough: 320 * 240 * 3 = 230400 bytes. The
  // small one needs 57600 and must not shrink it, or the third decode would have to allocate
  // again.
  decoder.Decode(big.data(), big.size(), p);
  const uint8_t* block = p.Bits();
  decoder.Decode(small.data(), small.size(), p);
  decoder.Decode(big.data(), big.size(), p);
  EXPECT_EQ(p.Bits(), block);
  EXPECT_EQ(p.Width(), 320);
}

TEST(PictureJpeg, BadInputRaisesAndLeavesTheDecoderUsable) {
  const std::string good = Encode(Scene(64, 48));
  std::string tooLarge = good;
  const size_t at = SofSizeOffset(tooLarge);
  // Guards the two writes below, whose indexes would be meaningless without a frame header. The
  // height takes the two bytes at this offset and the width the next two, high byte first.
  ASSERT_NE(at, std::string::npos);
  tooLarge[at + 2] = static_cast<char>(0x4E);  // width 0x4E20 = 20000
  tooLarge[at + 3] = static_cast<char>(0x20);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not a JPEG", "hello, this is text"},
      {"only the start marker", good.substr(0, 2)},
      {"wider than the limit", tooLarge},
  };
  TJpegDecoder decoder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a size so that being empty afterwards proves the failed decode cleared it.
    TPicture p(8, 8);
    try {
      decoder.Decode(c.bytes.data(), c.bytes.size(), p);
      FAIL();
    } catch (const EJpegError& e) {
      EXPECT_EQ(std::string(e.what()), "JPEG error #" + std::to_string(e.Code()));
    }
    EXPECT_TRUE(p.Empty());
    // Uses the same decoder and picture right after each failure, which shows that an error leaves
    // no half-finished state behind.
    decoder.Decode(good.data(), good.size(), p);
    EXPECT_EQ(p.Width(), 64);
  }
}

TEST(PictureJpeg, FrameCutShortStillDecodes) {
  // Cameras drop the end of frames; what arrived is shown.
  const std::string good = Encode(Scene(64, 48));
  // Two thirds keeps the header, which carries the size, and loses the end of the image data. Only
  // the size is checked, not what the lost rows look like.
  const std::string cut = good.substr(0, good.size() * 2 / 3);
  TPicture p;
  DecodeJpeg(cut.data(), cut.size(), p);
  EXPECT_EQ(p.Width(), 64);
  EXPECT_EQ(p.Height(), 48);
}

TEST(PictureJpeg, EncodeAppendsAtThePositionAndReportsStreamFailure) {
  const TPicture p = Scene(40, 30);
  TGlobalMemoryStream s;
  s.WriteBuffer("abc", 3);
  TJpegEncoder encoder;
  encoder.Encode(p, s);
  // Makes sure the stream is long enough for the reads from both ends. After the 3 bytes already
  // there, a JPEG opens with FF D8 and closes with FF D9.
  ASSERT_GT(s.Size(), 5);
  EXPECT_EQ(std::memcmp(s.Memory(), "abc\xFF\xD8", 5), 0);
  EXPECT_EQ(s.Memory()[s.Size() - 2], 0xFF);
  EXPECT_EQ(s.Memory()[s.Size() - 1], 0xD9);

  TReadOnlyMemoryStream readOnly("", 0);
  // The stream refuses the write in the middle of an encode, and that must reach the caller as an
  // exception. The empty picture in the next line is a fault of the input instead and raises
  // EJpegError.
  EXPECT_THROW(encoder.Encode(p, readOnly), Exception);
  EXPECT_THROW(encoder.Encode(TPicture(), s), EJpegError);
  TMemoryStream again;
  encoder.Encode(p, again);  // still usable after both failures
  EXPECT_GT(again.GetSize(), 100);
}

TEST(PictureJpeg, LargeFrameCrossesTheOutputChunk) {
  // Noise does not compress: the output spans several chunks of the destination.
  TPicture p(384, 384);
  // A fixed seed gives the same noise on every run. The unsigned arithmetic wraps by definition,
  // and the byte is taken from bits 16 to 23 because the low bits of such a generator repeat
  // quickly: the first step gives 1103527590, which becomes 198.
  uint32_t seed = 1;
  for (size_t i = 0; i < p.ByteSize(); ++i) {
    seed = seed * 1103515245 + 12345;
    p.Bits()[i] = static_cast<uint8_t>(seed >> 16);
  }
  const std::string jpeg = Encode(p, 100);
  // Guards the premise of the test: unless the output exceeds 131072 bytes, it would not show that
  // chunks are joined correctly.
  ASSERT_GT(jpeg.size(), 64u * 1024 * 2);
  TPicture q;
  DecodeJpeg(jpeg.data(), jpeg.size(), q);
  EXPECT_EQ(q.Width(), 384);
}
