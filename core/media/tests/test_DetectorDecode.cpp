// The detector-only decode against the whole decode: the pixels it samples are the
// very pixels of the whole decode, and a detector fed from the JPEG reaches the same
// findings, frame by frame, as one fed the whole decoded picture (WriteFrame), over
// picture sizes, subsamplings, restart markers, progressive files, grey files,
// moving content and detector settings.
#include <gtest/gtest.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/media/Jpeg.h"
#include "core/media/MotionDetector.h"
#include "core/media/Picture.h"

namespace vistrel {
namespace {

enum class Layout { S420, S422, S444, Grey };
enum class Coding { Baseline, Restarts, Progressive };

const char* Name(Layout l) {
  switch (l) {
    case Layout::S420:
      return "4:2:0";
    case Layout::S422:
      return "4:2:2";
    case Layout::S444:
      return "4:4:4";
    default:
      return "grey";
  }
}
const char* Name(Coding c) {
  switch (c) {
    case Coding::Baseline:
      return "baseline";
    case Coding::Restarts:
      return "restarts";
    default:
      return "progressive";
  }
}

// A JPEG of the picture in the layout and coding given (quality 85).
std::string Encode(const TPicture& p, Layout layout, Coding coding) {
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(p.Width());
  c.image_height = static_cast<JDIMENSION>(p.Height());
  c.input_components = 3;
  c.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  if (layout == Layout::Grey) {
    jpeg_set_colorspace(&c, JCS_GRAYSCALE);
  } else {
    c.comp_info[0].h_samp_factor = layout == Layout::S444 ? 1 : 2;
    c.comp_info[0].v_samp_factor = layout == Layout::S420 ? 2 : 1;
  }
  if (coding == Coding::Progressive) jpeg_simple_progression(&c);
  if (coding == Coding::Restarts) c.restart_interval = 3;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(p.ScanLine(static_cast<int>(c.next_scanline)));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  std::free(out);
  jpeg_destroy_compress(&c);
  return jpeg;
}

// A scene with a gradient sky, textured ground, strong colours (so that colour
// conversion clamps), sensor noise, and a bright figure that moves with the frame.
TPicture Scene(int w, int h, int frame) {
  TPicture p(w, h);
  uint32_t seed = 99u + static_cast<uint32_t>(frame);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = p.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      int r, g, b;
      if (y < h / 3) {
        r = 100 + 80 * y / h;
        g = 150 + 60 * y / h;
        b = 240;
      } else {
        const double t = std::sin(x * 0.09) * std::cos(y * 0.05);
        r = 90 + static_cast<int>(40 * t);
        g = 80 + static_cast<int>(30 * t);
        b = 60 + static_cast<int>(20 * t);
      }
      if ((x / 7 + y / 5) % 11 == 0) {  // saturated red and blue stripes
        r = 255;
        g = 0;
        b = (x % 2) ? 255 : 0;
      }
      const int fx = w / 5 + frame * std::max(1, w / 9), fy = h / 2;
      if (x >= fx && x < fx + std::max(2, w / 8) && y >= fy && y < fy + std::max(2, h / 4)) r = g = b = 250;
      seed = seed * 1664525u + 1013904223u;
      const int noise = static_cast<int>((seed >> 24) % 9) - 4;
      row[3 * x] = static_cast<uint8_t>(std::clamp(b + noise, 0, 255));
      row[3 * x + 1] = static_cast<uint8_t>(std::clamp(g + noise, 0, 255));
      row[3 * x + 2] = static_cast<uint8_t>(std::clamp(r + noise, 0, 255));
    }
  }
  return p;
}

// Chooses given columns and rows (every one when the lists are empty).
struct FixedSampling : TJpegSampling {
  std::vector<int> columns, rows;
  bool all = false;
  void Choose(int width, int height, std::vector<int>& c, std::vector<int>& r) override {
    if (all) {
      columns.clear();
      rows.clear();
      for (int x = 0; x < width; ++x) columns.push_back(x);
      for (int y = 0; y < height; ++y) rows.push_back(y);
    }
    c = columns;
    r = rows;
  }
};

void ExpectSamplesOfWholeDecode(const std::string& jpeg, FixedSampling& sampling) {
  TJpegDecoder decoder;
  TPicture whole, samples;
  decoder.Decode(jpeg.data(), jpeg.size(), whole);
  int w = 0, h = 0;
  ASSERT_TRUE(decoder.DecodeSamples(jpeg.data(), jpeg.size(), sampling, samples, w, h));
  ASSERT_EQ(w, whole.Width());
  ASSERT_EQ(h, whole.Height());
  ASSERT_EQ(samples.Width(), static_cast<int>(sampling.columns.size()));
  ASSERT_EQ(samples.Height(), static_cast<int>(sampling.rows.size()));
  int wrong = 0;
  for (size_t t = 0; t < sampling.rows.size(); ++t)
    for (size_t u = 0; u < sampling.columns.size(); ++u) {
      const uint8_t* a = samples.ScanLine(static_cast<int>(t)) + 3 * u;
      const uint8_t* b = whole.ScanLine(sampling.rows[t]) + 3 * sampling.columns[u];
      if ((a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) && ++wrong <= 3)
        ADD_FAILURE() << "pixel " << sampling.columns[u] << "," << sampling.rows[t];
    }
  EXPECT_EQ(wrong, 0);
}

const Layout kLayouts[] = {Layout::S420, Layout::S422, Layout::S444, Layout::Grey};
const Coding kCodings[] = {Coding::Baseline, Coding::Restarts, Coding::Progressive};

TEST(DetectorDecode, EverySampledPixelIsThePixelOfTheWholeDecode) {
  // Every pixel chosen: the conversion and the upsampling of the colour planes at
  // every position, the picture's edges and odd sizes included.
  const std::pair<int, int> sizes[] = {{640, 480}, {161, 121}, {33, 17}, {5, 5}, {4, 50}, {2, 9}, {1, 1}};
  for (const auto& [w, h] : sizes)
    for (Layout layout : kLayouts)
      for (Coding coding : kCodings) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + Name(layout) + " " + Name(coding));
        FixedSampling all;
        all.all = true;
        ExpectSamplesOfWholeDecode(Encode(Scene(w, h, 1), layout, coding), all);
      }
  // Half the rows and half the columns of every block, in four ways that together
  // cover every place in a block: the partial inverse transform computes them.
  for (Layout layout : kLayouts)
    for (int half = 0; half < 4; ++half) {
      SCOPED_TRACE(std::string(Name(layout)) + " quarter " + std::to_string(half));
      const std::string jpeg = Encode(Scene(161, 121, 3), layout, Coding::Baseline);
      FixedSampling quarter;
      for (int x = 0; x < 161; ++x)
        if ((x % 8) / 4 == half % 2) quarter.columns.push_back(x);
      for (int y = 0; y < 121; ++y)
        if ((y % 8) / 4 == half / 2) quarter.rows.push_back(y);
      ExpectSamplesOfWholeDecode(jpeg, quarter);
    }
  // A few scattered pixels, so that most blocks are never transformed.
  for (Layout layout : kLayouts) {
    SCOPED_TRACE(Name(layout));
    FixedSampling few;
    few.columns = {0, 1, 2, 77, 78, 300, 639};
    few.rows = {0, 15, 16, 17, 200, 477, 478, 479};
    ExpectSamplesOfWholeDecode(Encode(Scene(640, 480, 2), layout, Coding::Baseline), few);
  }
}

struct Settings {
  const char* name;
  int32_t threshold, tolerance, minBrightness;
  bool area;
};

const Settings kSettings[] = {
    {"sensitive", 1, 5, 255, false},
    {"defaults", 49, 80, 255, false},
    {"tolerance 0, threshold 0, area, minimum brightness", 0, 0, 90, true},
    {"tolerance 30", 8, 30, 255, false},
};

void Configure(TMotionDetector& d, const Settings& s) {
  d.SetThreshold(s.threshold);
  d.SetTolerance(s.tolerance);
  d.SetMinBrightness(s.minBrightness);
  if (s.area) {
    d.SetAreaEnabled(true);
    d.SetArea(TRect{10, 20, 300, 200}, 640, 480);
  }
}

// Feeds the frames to detectors fed by JPEG and to detectors fed the whole decode,
// and compares everything they report after each frame.
void ExpectSameFindings(const std::vector<std::string>& jpegs) {
  std::vector<TPicture> decoded(jpegs.size());
  std::vector<bool> broken(jpegs.size(), false);
  for (size_t f = 0; f < jpegs.size(); ++f) {
    try {
      DecodeJpeg(jpegs[f].data(), jpegs[f].size(), decoded[f]);
    } catch (const EJpegError&) {
      broken[f] = true;
    }
  }
  for (const Settings& s : kSettings) {
    SCOPED_TRACE(s.name);
    TMotionDetector byJpeg(TMotionDetector::kGridMode, nullptr), byPicture(TMotionDetector::kGridMode, nullptr);
    Configure(byJpeg, s);
    Configure(byPicture, s);
    for (size_t f = 0; f < jpegs.size(); ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      if (broken[f]) {
        EXPECT_THROW(byJpeg.WriteJpegFrame(jpegs[f].data(), jpegs[f].size()), EJpegError);
        continue;
      }
      byJpeg.WriteJpegFrame(jpegs[f].data(), jpegs[f].size());
      byPicture.WriteFrame(decoded[f]);
      EXPECT_EQ(byJpeg.IsMotion(), byPicture.IsMotion());
      EXPECT_EQ(byJpeg.GetChangedPercent(), byPicture.GetChangedPercent());
      EXPECT_EQ(byJpeg.GetLargestDifference(), byPicture.GetLargestDifference());
      EXPECT_EQ(byJpeg.GetStrongChanges(), byPicture.GetStrongChanges());
      EXPECT_EQ(byJpeg.GetBrightness(), byPicture.GetBrightness());
    }
  }
}

TEST(DetectorDecode, DetectorFindingsMatchTheWholeDecodeFrameByFrame) {
  const std::pair<int, int> sizes[] = {{640, 480}, {1280, 720}, {1920, 1080}, {1281, 723},
                                       {161, 121}, {33, 17},    {3, 3},       {4, 50}};
  for (const auto& [w, h] : sizes) {
    std::vector<TPicture> frames;
    for (int f = 0; f < 3; ++f) frames.push_back(Scene(w, h, f));
    for (Layout layout : kLayouts)
      for (Coding coding : kCodings) {
        // The large sizes once per layout, each with another coding, to keep the run short.
        if (w >= 1280 && static_cast<int>(coding) != static_cast<int>(layout) % 3) continue;
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + Name(layout) + " " + Name(coding));
        std::vector<std::string> jpegs;
        for (const TPicture& frame : frames) jpegs.push_back(Encode(frame, layout, coding));
        // A frame whose end the camera dropped: the rest decodes grey in both paths.
        jpegs.push_back(jpegs[1].substr(0, jpegs[1].size() / 2));
        jpegs.push_back(jpegs[2]);
        ExpectSameFindings(jpegs);
      }
  }
}

TEST(DetectorDecode, BrokenFramesFailAsTheWholeDecodeFails) {
  const std::string good = Encode(Scene(64, 48, 0), Layout::S420, Coding::Baseline);
  std::string noImage = good.substr(0, 200);  // the header without its scan
  const std::vector<std::string> jpegs = {good, "not a jpeg", std::string(good.data(), 2), noImage, good};
  ExpectSameFindings(jpegs);
}

}  // namespace
}  // namespace vistrel
