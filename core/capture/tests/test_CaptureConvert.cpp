// Conversion of raw capture samples into pictures, against pixel values worked out
// by hand from the formats' definitions.
#include <gtest/gtest.h>

#include <vector>

#include "core/capture/CaptureConvert.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::ErrorMessageOf;

std::vector<uint8_t> Pixel(const TPicture& p, int x, int y) {
  const uint8_t* px = p.ScanLine(y) + 3 * x;
  return {px[0], px[1], px[2]};
}

TEST(CaptureConvert, YuyvUsesTheStudioRangeFormula) {
  // Two rows of one pixel pair each (a pair shares its chroma). Row 0: black and
  // white (Y 16 and 235, neutral chroma). Row 1: Y 126 and 81 with U 100, V 150.
  const std::vector<uint8_t> sample = {16, 128, 235, 128, 126, 100, 81, 150};
  TPicture picture;
  TJpegDecoder decoder;
  ConvertSample({kFourCC_YUYV, 2, 2, 0}, sample.data(), sample.size(), picture, decoder);
  ASSERT_EQ(picture.Width(), 2);
  ASSERT_EQ(picture.Height(), 2);
  EXPECT_EQ(Pixel(picture, 0, 0), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(Pixel(picture, 1, 0), (std::vector<uint8_t>{255, 255, 255}));
  // Y 126, U 100, V 150: c = 298 × 110 + 128 = 32908, d = -28, e = 22.
  // B = (32908 - 14448) >> 8 = 72, G = (32908 + 2800 - 4576) >> 8 = 121,
  // R = (32908 + 8998) >> 8 = 163.
  EXPECT_EQ(Pixel(picture, 0, 1), (std::vector<uint8_t>{72, 121, 163}));
  // Y 81: c = 298 × 65 + 128 = 19498. B = 5050 >> 8 = 19, G = 17722 >> 8 = 69,
  // R = 28496 >> 8 = 111.
  EXPECT_EQ(Pixel(picture, 1, 1), (std::vector<uint8_t>{19, 69, 111}));
}

TEST(CaptureConvert, YuyvClipsAndHandlesOddWidthAndPadding) {
  // Width 3: two pixel pairs per row, the last pixel takes the first luma of the
  // second pair. Rows are 12 bytes apart (4 bytes of padding).
  // Pair 1: Y 81, U 90, V 240 (a saturated red: B and R leave the range).
  // Pair 2: Y 235, U 128, V 128 (white), its second luma unused.
  const std::vector<uint8_t> sample = {81,   90,   81, 240, 235, 128, 0,  128, 0xEE, 0xEE,
                                       0xEE, 0xEE, 16, 128, 16,  128, 16, 128, 16,   128};
  TPicture picture;
  TJpegDecoder decoder;
  ConvertSample({kFourCC_YUYV, 3, 2, 12}, sample.data(), sample.size(), picture, decoder);
  ASSERT_EQ(picture.Width(), 3);
  // c = 19498, d = -38, e = 112: B = (19498 - 19608) >> 8 = -1 -> 0,
  // G = (19498 + 3800 - 23296) >> 8 = 0, R = (19498 + 45808) >> 8 = 255.
  EXPECT_EQ(Pixel(picture, 0, 0), (std::vector<uint8_t>{0, 0, 255}));
  EXPECT_EQ(Pixel(picture, 1, 0), (std::vector<uint8_t>{0, 0, 255}));
  EXPECT_EQ(Pixel(picture, 2, 0), (std::vector<uint8_t>{255, 255, 255}));
  EXPECT_EQ(Pixel(picture, 2, 1), (std::vector<uint8_t>{0, 0, 0}));
}

TEST(CaptureConvert, Rgb24InBothByteOrders) {
  // Two rows of two pixels, 8 bytes apart.
  const std::vector<uint8_t> sample = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12};
  TPicture picture;
  TJpegDecoder decoder;
  ConvertSample({kFourCC_RGB3, 2, 2, 8}, sample.data(), sample.size(), picture, decoder);
  EXPECT_EQ(Pixel(picture, 0, 0), (std::vector<uint8_t>{3, 2, 1}));
  EXPECT_EQ(Pixel(picture, 1, 0), (std::vector<uint8_t>{6, 5, 4}));
  EXPECT_EQ(Pixel(picture, 0, 1), (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(Pixel(picture, 1, 1), (std::vector<uint8_t>{12, 11, 10}));
  ConvertSample({kFourCC_BGR3, 2, 2, 8}, sample.data(), sample.size(), picture, decoder);
  EXPECT_EQ(Pixel(picture, 0, 0), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(Pixel(picture, 1, 1), (std::vector<uint8_t>{10, 11, 12}));
}

// An 8 × 8 grey baseline JPEG whose one block has only a DC coefficient of 5 with a
// DC quantiser of 8: every pixel is 128 + 5 × 8 / 8 = 133.
std::vector<uint8_t> GreyJpeg(bool withHuffmanTables) {
  std::vector<uint8_t> j = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00, 8};
  j.insert(j.end(), 63, 1);
  const uint8_t sof[] = {0xFF, 0xC0, 0x00, 0x0B, 8, 0x00, 0x08, 0x00, 0x08, 1, 1, 0x11, 0};
  j.insert(j.end(), std::begin(sof), std::end(sof));
  if (withHuffmanTables) {
    // The standard luminance DC table, and an AC table that holds only the end of block as "0".
    const uint8_t dc[] = {0xFF, 0xC4, 0x00, 0x1F, 0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0,  0, 0,
                          0,    0,    0,    0,    0,    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const uint8_t ac[] = {0xFF, 0xC4, 0x00, 0x14, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00};
    j.insert(j.end(), std::begin(dc), std::end(dc));
    j.insert(j.end(), std::begin(ac), std::end(ac));
  }
  const uint8_t sos[] = {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 63, 0};
  j.insert(j.end(), std::begin(sos), std::end(sos));
  if (withHuffmanTables) {
    // DC category 3 "100", value 5 "101", end of block "0", padded with ones.
    j.push_back(0x95);
  } else {
    // The same with the standard tables webcams leave out: end of block is "1010".
    j.push_back(0x96);
    j.push_back(0xBF);
  }
  j.push_back(0xFF);
  j.push_back(0xD9);
  return j;
}

TEST(CaptureConvert, MotionJpegWithAndWithoutHuffmanTables) {
  for (bool tables : {true, false}) {
    SCOPED_TRACE(tables);
    const std::vector<uint8_t> jpeg = GreyJpeg(tables);
    TPicture picture;
    TJpegDecoder decoder;
    // The sample format's size is the driver's; the picture takes the JPEG's own.
    ConvertSample({kFourCC_MJPG, 640, 480, 0}, jpeg.data(), jpeg.size(), picture, decoder);
    ASSERT_EQ(picture.Width(), 8);
    ASSERT_EQ(picture.Height(), 8);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(Pixel(picture, x, y), (std::vector<uint8_t>{133, 133, 133}));
  }
}

TEST(CaptureConvert, BadSamplesRaiseClearErrors) {
  TPicture picture;
  TJpegDecoder decoder;
  const std::vector<uint8_t> bytes(100, 0);
  struct Case {
    TCaptureSampleFormat format;
    size_t size;
    std::string message;
  } cases[] = {
      {{kFourCC_YUYV, 4, 4, 0}, 31, "Sample of 31 bytes is too short for YUYV 4x4"},
      {{kFourCC_BGR3, 4, 4, 16}, 59, "Sample of 59 bytes is too short for BGR3 4x4"},
      {{kFourCC_RGB3, 4, 4, 0}, 0, "Sample of 0 bytes is too short for RGB3 4x4"},
      {{kFourCC_MJPG, 4, 4, 0}, 0, "Sample of 0 bytes is too short for MJPG 4x4"},
      {{MakeFourCC('N', 'V', '1', '2'), 4, 4, 0}, 100, "Pixel format NV12 is not supported"},
      {{kFourCC_BGR3, 0, 4, 0}, 100, "Invalid picture size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ErrorMessageOf([&] { ConvertSample(c.format, bytes.data(), c.size, picture, decoder); }), c.message);
  }
  // The last row needs no padding after its pixels.
  EXPECT_NO_THROW(ConvertSample({kFourCC_BGR3, 4, 4, 16}, bytes.data(), 60, picture, decoder));
  // Bytes that are no JPEG at all fail in the library.
  EXPECT_EQ(ErrorMessageOf([&] {
              ConvertSample({kFourCC_MJPG, 4, 4, 0}, bytes.data(), 16, picture, decoder);
            }).rfind("JPEG error #", 0),
            0u);
}

TEST(CaptureFormat, FormatTexts) {
  auto make = [](TCaptureMajorType major, uint32_t sub, int w, int h, int bits) {
    TCaptureFormat f;
    f.MajorType = major;
    f.SubType = sub;
    f.Width = w;
    f.Height = h;
    f.BitCount = bits;
    return f;
  };
  struct Case {
    TCaptureFormat format;
    const char* text;
  } cases[] = {
      {make(TCaptureMajorType::Video, kFourCC_BGR3, 640, 480, 24), "Video 640x480x24b (RGB24)"},
      {make(TCaptureMajorType::Video, kFourCC_RGB3, 320, 240, 24), "Video 320x240x24b (RGB24)"},
      {make(TCaptureMajorType::Video, kFourCC_YUYV, 320, 240, 16), "Video 320x240x16b (YUY2)"},
      {make(TCaptureMajorType::Video, kFourCC_UYVY, 720, 576, 16), "Video 720x576x16b (UYVY)"},
      {make(TCaptureMajorType::Video, kFourCC_YVYU, 8, 8, 16), "Video 8x8x16b (YVYU)"},
      {make(TCaptureMajorType::Video, kFourCC_Y41P, 8, 8, 12), "Video 8x8x12b (Y41P)"},
      {make(TCaptureMajorType::Video, kFourCC_YVU9, 8, 8, 9), "Video 8x8x9b (YVU9)"},
      {make(TCaptureMajorType::Video, kFourCC_XR24, 8, 8, 32), "Video 8x8x32b (RGB32)"},
      {make(TCaptureMajorType::Video, kFourCC_AR24, 8, 8, 32), "Video 8x8x32b (ARGB32)"},
      {make(TCaptureMajorType::Video, kFourCC_RGBP, 8, 8, 16), "Video 8x8x16b (RGB565)"},
      {make(TCaptureMajorType::Video, kFourCC_RGBO, 8, 8, 16), "Video 8x8x16b (RGB555)"},
      {make(TCaptureMajorType::Video, kFourCC_MJPG, 640, 480, 24), "Video 640x480x24b"},
      {make(TCaptureMajorType::Interleaved, 0, 720, 576, 24), "Interleaved 720x576x24b"},
      {make(TCaptureMajorType::Unknown, 0, 1, 2, 3), "Unknown 1x2x3b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CaptureFormatText(c.format), c.text);
  EXPECT_EQ(FourCCText(MakeFourCC('M', 'J', 'P', 'G')), "MJPG");
  EXPECT_EQ(FourCCText(0x00314D01), "?M1?");
}

}  // namespace
}  // namespace vistrel
