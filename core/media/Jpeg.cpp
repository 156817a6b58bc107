#include "core/media/Jpeg.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <exception>
#include <string>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
#include <jpegint.h>  // the inverse transform's entry points, to run it only where a pixel is needed
// clang-format on

namespace vistrel {

namespace {

// The library reports errors through error_exit, which must not return. We
// leave the library with longjmp back into the function that called it (no
// C++ object with a destructor lives between the setjmp and the library), and
// raise the exception there.
struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  int code = 0;
  char text[JMSG_LENGTH_MAX] = {};
};

void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  err->code = err->pub.msg_code;
  (*err->pub.format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

// Warnings (a picture cut short, extra bytes) are not worth a line on stderr.
void OutputMessage(j_common_ptr) {}

void InitErrors(ErrorManager& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  err.pub.output_message = OutputMessage;
}

bool HeaderSizeAllowed(JDIMENSION width, JDIMENSION height) {
  return width > 0 && height > 0 && width <= static_cast<JDIMENSION>(kMaxPictureSide) &&
         height <= static_cast<JDIMENSION>(kMaxPictureSide) &&
         static_cast<int64_t>(width) * height <= kMaxPicturePixels;
}

// Message number of our own refusal of an oversized header; the library's
// "Maximum supported image dimension" code fits its meaning.
constexpr int kTooLargeCode = JERR_IMAGE_TOO_BIG;

}  // namespace

EJpegError::EJpegError(int code, const std::string& detail)
    : Exception("JPEG error #" + std::to_string(code)), code_(code), detail_(detail) {}

// ---- Decoder ----------------------------------------------------------------------

namespace {

// What a sampled decode keeps between frames, so that it stops allocating once it
// has met the largest picture.
struct SampledPlanes {
  struct Plane {
    int rowsPerStrip = 0;  // rows of one iMCU row (the library's unit of delivery)
    int stride = 0;
    int width = 0, height = 0;            // the plane's own samples (downsampled for colour)
    int hShift = 0, vShift = 0;           // 1 where the plane is subsampled 2:1
    bool hFancy = false, vFancy = false;  // triangle upsampling (else the samples are repeated)
    std::vector<uint8_t> ring;            // three strips: the newest, the one before (context) and one spare
    JSAMPROW rows[2 * DCTSIZE] = {};
    std::vector<uint8_t> blockColumnNeeded, blockRowNeeded;
    inverse_DCT_method_ptr transform = nullptr;  // the library's own
    const uint8_t* Row(int r) const {
      const int slot = (r / rowsPerStrip) % 3;
      return ring.data() + static_cast<size_t>(slot * rowsPerStrip + r % rowsPerStrip) * stride;
    }
  };
  Plane planes[3];
  int count = 0;
  std::vector<int> columns, rows;
  // Per chosen column: the colour plane's column and its neighbour that the
  // upsampling weighs in, and whether the column is odd; likewise per chosen row.
  std::vector<int> colourColumn, colourColumnNext, colourRow, colourRowNext;
  std::vector<uint8_t> lumaColumns, lumaRows, colourColumns, colourRows;
  // The vertical half of the triangle filter (3 × nearer row + further row) of the
  // colour rows blendRow and blendRowNext, for every colour column: the rows of one
  // patch share their colour rows, so each pair is weighed once (-1: none yet).
  std::vector<int> blendCb, blendCr;
  int blendRow = -1, blendRowNext = -1;
};

// Runs the library's inverse transform only for blocks that hold a pixel the
// sampling needs; the other blocks of the strip are left as they were.
void TransformNeededBlocks(j_decompress_ptr cinfo, jpeg_component_info* component, JCOEFPTR coefficients,
                           JSAMPARRAY output, JDIMENSION column) {
  auto& planes = *static_cast<SampledPlanes*>(cinfo->client_data);
  SampledPlanes::Plane& plane = planes.planes[component->component_index];
  const size_t blockRow = static_cast<size_t>(cinfo->output_iMCU_row) * component->v_samp_factor +
                          static_cast<size_t>(output - plane.rows) / DCTSIZE;
  const size_t blockColumn = column / DCTSIZE;
  if (blockRow < plane.blockRowNeeded.size() && blockColumn < plane.blockColumnNeeded.size() &&
      (!plane.blockRowNeeded[blockRow] || !plane.blockColumnNeeded[blockColumn]))
    return;
  plane.transform(cinfo, component, coefficients, output, column);
}

// The library's YCbCr to RGB tables (16 fraction bits, rounded as it rounds them).
struct YccTables {
  int crR[256], cbB[256];
  int32_t crG[256], cbG[256];
};

const YccTables& Ycc() {
  static const YccTables tables = [] {
    YccTables t{};
    constexpr int kBits = 16;
    constexpr int64_t kHalf = int64_t{1} << (kBits - 1);
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): every factor is positive
    auto fix = [](double v) { return static_cast<int64_t>(v * (int64_t{1} << kBits) + 0.5); };
    for (int i = 0; i < 256; ++i) {
      const int64_t x = i - 128;
      t.crR[i] = static_cast<int>((fix(1.40200) * x + kHalf) >> kBits);
      t.cbB[i] = static_cast<int>((fix(1.77200) * x + kHalf) >> kBits);
      t.crG[i] = static_cast<int32_t>(-fix(0.71414) * x);
      t.cbG[i] = static_cast<int32_t>(-fix(0.34414) * x + kHalf);
    }
    return t;
  }();
  return tables;
}

inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

struct TJpegDecoder::State {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  SampledPlanes sampled;
};

TJpegDecoder::TJpegDecoder() : state_(std::make_unique<State>()) {
  InitErrors(state_->err);
  state_->cinfo.err = &state_->err.pub;
  jpeg_create_decompress(&state_->cinfo);
}

TJpegDecoder::~TJpegDecoder() { jpeg_destroy_decompress(&state_->cinfo); }

namespace {

// 0 on success, 1 on a library error, 2 when the header names a picture too large.
std::atomic<int64_t> gDecodes{0};

int DecodeInto(jpeg_decompress_struct& cinfo, ErrorManager& err, const void* data, size_t size, TPicture& picture,
               TJpegDecodeSpeed speed, TJpegRowBand band, void* bandContext) {
  if (setjmp(err.jump)) return 1;
  jpeg_abort_decompress(&cinfo);
  jpeg_mem_src(&cinfo, static_cast<const unsigned char*>(data), static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (!HeaderSizeAllowed(cinfo.image_width, cinfo.image_height)) return 2;
  cinfo.out_color_space = JCS_EXT_BGR;
  if (speed == TJpegDecodeSpeed::Fastest) {
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
  } else {
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.do_fancy_upsampling = TRUE;
  }
  jpeg_start_decompress(&cinfo);
  picture.SetSize(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height));
  const int height = picture.Height();
  JSAMPROW rows[16];
  while (cinfo.output_scanline < cinfo.output_height) {
    const int first = static_cast<int>(cinfo.output_scanline);
    int count = height - first;
    if (count > 16) count = 16;
    for (int i = 0; i < count; ++i) rows[i] = picture.ScanLine(first + i);
    const int got = static_cast<int>(jpeg_read_scanlines(&cinfo, rows, static_cast<JDIMENSION>(count)));
    if (band && got > 0) band(bandContext, picture, first, got);
  }
  jpeg_finish_decompress(&cinfo);
  return 0;
}

}  // namespace

int64_t JpegDecodesSoFar() { return gDecodes.load(std::memory_order_relaxed); }

void TJpegDecoder::Decode(const void* data, size_t size, TPicture& picture, TJpegDecodeSpeed speed, TJpegRowBand band,
                          void* bandContext) {
  State& s = *state_;
  gDecodes.fetch_add(1, std::memory_order_relaxed);
  int result;
  try {
    result = DecodeInto(s.cinfo, s.err, data, size, picture, speed, band, bandContext);
  } catch (...) {
    picture.Clear();
    jpeg_abort_decompress(&s.cinfo);
    throw;
  }
  if (result == 0) return;
  picture.Clear();
  jpeg_abort_decompress(&s.cinfo);
  if (result == 2) throw EJpegError(kTooLargeCode, "picture too large");
  throw EJpegError(s.err.code, s.err.text);
}

namespace {

// Whether the sampled decode handles the picture's layout: grey, or YCbCr whose
// brightness is full size and whose colour planes are 4:4:4, 4:2:2 or 4:2:0.
bool SampledLayout(const jpeg_decompress_struct& cinfo) {
  if (cinfo.jpeg_color_space == JCS_GRAYSCALE) return cinfo.num_components == 1;
  if (cinfo.jpeg_color_space != JCS_YCbCr || cinfo.num_components != 3) return false;
  const jpeg_component_info* c = cinfo.comp_info;
  if (c[0].h_samp_factor != cinfo.max_h_samp_factor || c[0].v_samp_factor != cinfo.max_v_samp_factor) return false;
  for (int i = 1; i < 3; ++i)
    if (c[i].h_samp_factor != 1 || c[i].v_samp_factor != 1) return false;
  const int h = cinfo.max_h_samp_factor, v = cinfo.max_v_samp_factor;
  return (h == 1 && v == 1) || (h == 2 && v == 1) || (h == 2 && v == 2);
}

// Sets a plane up for a frame and marks the blocks that hold a needed sample.
void PreparePlane(const jpeg_decompress_struct& cinfo, const jpeg_component_info& c, SampledPlanes::Plane& plane,
                  const std::vector<uint8_t>& columnNeeded, const std::vector<uint8_t>& rowNeeded) {
  plane.rowsPerStrip = c.v_samp_factor * DCTSIZE;
  plane.stride = static_cast<int>(c.width_in_blocks + 2) * DCTSIZE;
  plane.width = static_cast<int>(c.downsampled_width);
  plane.height = static_cast<int>(c.downsampled_height);
  plane.ring.resize(static_cast<size_t>(3) * plane.rowsPerStrip * plane.stride);
  plane.blockColumnNeeded.assign(c.width_in_blocks + 1, 0);
  plane.blockRowNeeded.assign(static_cast<size_t>(cinfo.total_iMCU_rows) * c.v_samp_factor + 1, 0);
  for (int x = 0; x < plane.width; ++x)
    if (columnNeeded[static_cast<size_t>(x)]) plane.blockColumnNeeded[static_cast<size_t>(x / DCTSIZE)] = 1;
  for (int y = 0; y < plane.height; ++y)
    if (rowNeeded[static_cast<size_t>(y)]) plane.blockRowNeeded[static_cast<size_t>(y / DCTSIZE)] = 1;
}

// For each chosen column (or row) of the picture: the colour plane's column (row)
// and the neighbour the triangle filter weighs in (the one on the side of the
// picture's pixel, held at the plane's edges), both marked as needed.
void MapToColour(const std::vector<int>& chosen, int shift, bool fancy, int size, std::vector<int>& nearest,
                 std::vector<int>& neighbour, std::vector<uint8_t>& needed) {
  for (size_t u = 0; u < chosen.size(); ++u) {
    const int p = chosen[u];
    const int c = p >> shift;
    const int n = fancy ? std::clamp((p & 1) ? c + 1 : c - 1, 0, size - 1) : c;
    nearest[u] = c;
    neighbour[u] = n;
    needed[static_cast<size_t>(c)] = needed[static_cast<size_t>(n)] = 1;
  }
}

// One row of samples (the chosen columns of picture row t of the chosen rows).
void ConvertSampleRow(SampledPlanes& s, size_t t, uint8_t* __restrict out) {
  const uint8_t* __restrict y = s.planes[0].Row(s.rows[t]);
  const int* __restrict columns = s.columns.data();
  const size_t n = s.columns.size();
  if (s.count == 1) {
    for (size_t u = 0; u < n; ++u, out += 3) out[0] = out[1] = out[2] = y[columns[u]];
    return;
  }
  const SampledPlanes::Plane& cbPlane = s.planes[1];
  const SampledPlanes::Plane& crPlane = s.planes[2];
  const uint8_t* __restrict cb0 = cbPlane.Row(s.colourRow[t]);
  const uint8_t* __restrict cr0 = crPlane.Row(s.colourRow[t]);
  const uint8_t* __restrict cb1 = cbPlane.vFancy ? cbPlane.Row(s.colourRowNext[t]) : cb0;
  const uint8_t* __restrict cr1 = crPlane.vFancy ? crPlane.Row(s.colourRowNext[t]) : cr0;
  const int* __restrict near = s.colourColumn.data();
  const int* __restrict next = s.colourColumnNext.data();
  const YccTables& ycc = Ycc();
  const int* __restrict cbB = ycc.cbB;
  const int* __restrict crR = ycc.crR;
  const int32_t* __restrict cbG = ycc.cbG;
  const int32_t* __restrict crG = ycc.crG;
  const bool hFancy = cbPlane.hFancy, vFancy = cbPlane.vFancy;
  if (vFancy && (s.colourRow[t] != s.blendRow || s.colourRowNext[t] != s.blendRowNext)) {
    const size_t width = static_cast<size_t>(cbPlane.width);
    s.blendCb.resize(width);
    s.blendCr.resize(width);
    int* __restrict bcb = s.blendCb.data();
    int* __restrict bcr = s.blendCr.data();
    for (size_t c = 0; c < width; ++c) {
      bcb[c] = cb0[c] * 3 + cb1[c];
      bcr[c] = cr0[c] * 3 + cr1[c];
    }
    s.blendRow = s.colourRow[t];
    s.blendRowNext = s.colourRowNext[t];
  }
  const int* __restrict vcb = s.blendCb.data();
  const int* __restrict vcr = s.blendCr.data();
  for (size_t u = 0; u < n; ++u, out += 3) {
    const int x = columns[u];
    const int cx = near[u];
    int cb, cr;
    if (vFancy) {
      // Triangle filter in both directions: 3/4 nearer, 1/4 further, each way, with
      // the bias alternating between the even and odd columns.
      const int nx = next[u];
      const int bias = 8 - (x & 1);
      cb = (vcb[cx] * 3 + vcb[nx] + bias) >> 4;
      cr = (vcr[cx] * 3 + vcr[nx] + bias) >> 4;
    } else if (hFancy) {
      const int nx = next[u];
      const int bias = 1 + (x & 1);
      cb = (cb0[cx] * 3 + cb0[nx] + bias) >> 2;
      cr = (cr0[cx] * 3 + cr0[nx] + bias) >> 2;
    } else {
      cb = cb0[cx];
      cr = cr0[cx];
    }
    const int lum = y[x];
    out[0] = Clamp255(lum + cbB[cb]);
    out[1] = Clamp255(lum + static_cast<int>((cbG[cb] + crG[cr]) >> 16));
    out[2] = Clamp255(lum + crR[cr]);
  }
}

// 0 done, 1 library error, 2 too large, 3 a layout the sampled decode leaves to the whole decode.
int SampleInto(jpeg_decompress_struct& cinfo, ErrorManager& err, SampledPlanes& s, const void* data, size_t size,
               TJpegSampling& sampling, TPicture& samples, int& width, int& height) {
  if (setjmp(err.jump)) return 1;
  jpeg_abort_decompress(&cinfo);
  jpeg_mem_src(&cinfo, static_cast<const unsigned char*>(data), static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (!HeaderSizeAllowed(cinfo.image_width, cinfo.image_height)) return 2;
  if (!SampledLayout(cinfo)) return 3;
  width = static_cast<int>(cinfo.image_width);
  height = static_cast<int>(cinfo.image_height);
  s.columns.clear();
  s.rows.clear();
  sampling.Choose(width, height, s.columns, s.rows);
  cinfo.raw_data_out = TRUE;
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.do_fancy_upsampling = TRUE;
  jpeg_start_decompress(&cinfo);
  s.count = cinfo.num_components;
  s.blendRow = s.blendRowNext = -1;  // a new picture's planes

  // The luma samples needed are the chosen ones; the colour samples those that the
  // upsampling of a chosen pixel weighs in.
  const size_t n = s.columns.size(), m = s.rows.size();
  // (Everything here lives in s: a library error leaves this function by longjmp.)
  s.lumaColumns.assign(static_cast<size_t>(width), 0);
  s.lumaRows.assign(static_cast<size_t>(height), 0);
  for (int x : s.columns) s.lumaColumns[static_cast<size_t>(x)] = 1;
  for (int y : s.rows) s.lumaRows[static_cast<size_t>(y)] = 1;
  PreparePlane(cinfo, cinfo.comp_info[0], s.planes[0], s.lumaColumns, s.lumaRows);
  if (s.count == 3) {
    const jpeg_component_info& c = cinfo.comp_info[1];
    const int hShift = cinfo.max_h_samp_factor == 2 ? 1 : 0, vShift = cinfo.max_v_samp_factor == 2 ? 1 : 0;
    const int cw = static_cast<int>(c.downsampled_width), ch = static_cast<int>(c.downsampled_height);
    // The library upsamples with the triangle filter unless the plane is two
    // samples wide or less, where it repeats them.
    const bool hFancy = hShift == 1 && cw > 2;
    const bool vFancy = vShift == 1 && cw > 2;
    s.colourColumn.resize(n);
    s.colourColumnNext.resize(n);
    s.colourRow.resize(m);
    s.colourRowNext.resize(m);
    std::vector<uint8_t>& colourColumns = s.colourColumns;
    std::vector<uint8_t>& colourRows = s.colourRows;
    colourColumns.assign(static_cast<size_t>(cw), 0);
    colourRows.assign(static_cast<size_t>(ch), 0);
    MapToColour(s.columns, hShift, hFancy, cw, s.colourColumn, s.colourColumnNext, colourColumns);
    MapToColour(s.rows, vShift, vFancy, ch, s.colourRow, s.colourRowNext, colourRows);
    for (int i = 1; i < 3; ++i) {
      SampledPlanes::Plane& plane = s.planes[i];
      plane.hShift = hShift;
      plane.vShift = vShift;
      plane.hFancy = hFancy;
      plane.vFancy = vFancy;
      PreparePlane(cinfo, cinfo.comp_info[i], plane, colourColumns, colourRows);
    }
  }
  // Blocks that no needed sample lies in skip the inverse transform.
  if (cinfo.idct != nullptr) {
    bool all = true;
    for (int i = 0; i < s.count; ++i) all = all && cinfo.idct->inverse_DCT[i] != nullptr;
    if (all) {
      cinfo.client_data = &s;
      for (int i = 0; i < s.count; ++i) {
        s.planes[i].transform = cinfo.idct->inverse_DCT[i];
        cinfo.idct->inverse_DCT[i] = TransformNeededBlocks;
      }
    }
  }

  samples.SetSize(static_cast<int>(n), static_cast<int>(m));
  JSAMPARRAY strips[3];
  size_t next = 0;  // the next chosen row to convert
  while (cinfo.output_scanline < cinfo.output_height) {
    const int strip = static_cast<int>(cinfo.output_iMCU_row);
    for (int i = 0; i < s.count; ++i) {
      SampledPlanes::Plane& plane = s.planes[i];
      uint8_t* base = plane.ring.data() + static_cast<size_t>((strip % 3) * plane.rowsPerStrip) * plane.stride;
      for (int r = 0; r < plane.rowsPerStrip; ++r) plane.rows[r] = base + static_cast<size_t>(r) * plane.stride;
      strips[i] = plane.rows;
    }
    jpeg_read_raw_data(&cinfo, strips, static_cast<JDIMENSION>(cinfo.max_v_samp_factor * DCTSIZE));
    const bool last = cinfo.output_scanline >= cinfo.output_height;
    // Rows whose samples (and the colour rows their upsampling weighs in) are in.
    const int lumaIn = last ? height : (strip + 1) * s.planes[0].rowsPerStrip;
    const int colourIn = s.count == 3 ? (last ? s.planes[1].height : (strip + 1) * s.planes[1].rowsPerStrip) : 0;
    while (next < m && s.rows[next] < lumaIn &&
           (s.count == 1 || std::max(s.colourRow[next], s.colourRowNext[next]) < colourIn)) {
      ConvertSampleRow(s, next, samples.ScanLine(static_cast<int>(next)));
      ++next;
    }
  }
  jpeg_finish_decompress(&cinfo);
  cinfo.client_data = nullptr;
  return 0;
}

}  // namespace

bool TJpegDecoder::DecodeSamples(const void* data, size_t size, TJpegSampling& sampling, TPicture& samples, int& width,
                                 int& height) {
  State& s = *state_;
  width = height = 0;
  int result;
  try {
    result = SampleInto(s.cinfo, s.err, s.sampled, data, size, sampling, samples, width, height);
  } catch (...) {
    samples.Clear();
    s.cinfo.client_data = nullptr;
    jpeg_abort_decompress(&s.cinfo);
    throw;
  }
  s.cinfo.client_data = nullptr;
  if (result == 0) {
    gDecodes.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  samples.Clear();
  jpeg_abort_decompress(&s.cinfo);
  width = height = 0;
  if (result == 3) return false;
  gDecodes.fetch_add(1, std::memory_order_relaxed);
  if (result == 2) throw EJpegError(kTooLargeCode, "picture too large");
  throw EJpegError(s.err.code, s.err.text);
}

namespace {

bool ReadHeaderOnly(jpeg_decompress_struct& cinfo, ErrorManager& err, const void* data, size_t size, int& width,
                    int& height) {
  if (setjmp(err.jump)) return false;
  jpeg_abort_decompress(&cinfo);
  jpeg_mem_src(&cinfo, static_cast<const unsigned char*>(data), static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  width = static_cast<int>(cinfo.image_width);
  height = static_cast<int>(cinfo.image_height);
  jpeg_abort_decompress(&cinfo);
  return true;
}

}  // namespace

bool TJpegDecoder::ReadSize(const void* data, size_t size, int& width, int& height) {
  width = height = 0;
  if (ReadHeaderOnly(state_->cinfo, state_->err, data, size, width, height)) return true;
  jpeg_abort_decompress(&state_->cinfo);
  width = height = 0;
  return false;
}

// ---- Encoder ----------------------------------------------------------------------

namespace {

constexpr size_t kOutputChunk = 64 * 1024;

// Destination that collects the output in a chunk and hands full chunks to the stream.
struct StreamDestination {
  jpeg_destination_mgr pub;
  TStream* stream = nullptr;
  unsigned char buffer[kOutputChunk];
  std::exception_ptr failure;
};

bool WriteChunk(StreamDestination& dest, size_t count) {
  try {
    dest.stream->WriteBuffer(dest.buffer, static_cast<int64_t>(count));
    return true;
  } catch (...) {
    dest.failure = std::current_exception();
    return false;
  }
}

void InitDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<StreamDestination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kOutputChunk;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<StreamDestination*>(cinfo->dest);
  if (!WriteChunk(*dest, kOutputChunk)) ERREXIT(cinfo, JERR_FILE_WRITE);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kOutputChunk;
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<StreamDestination*>(cinfo->dest);
  const size_t count = kOutputChunk - dest->pub.free_in_buffer;
  if (count > 0 && !WriteChunk(*dest, count)) ERREXIT(cinfo, JERR_FILE_WRITE);
}

}  // namespace

struct TJpegEncoder::State {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  StreamDestination dest;
};

TJpegEncoder::TJpegEncoder() : state_(std::make_unique<State>()) {
  InitErrors(state_->err);
  state_->cinfo.err = &state_->err.pub;
  jpeg_create_compress(&state_->cinfo);
  state_->dest.pub.init_destination = InitDestination;
  state_->dest.pub.empty_output_buffer = EmptyOutputBuffer;
  state_->dest.pub.term_destination = TermDestination;
  state_->cinfo.dest = &state_->dest.pub;
}

TJpegEncoder::~TJpegEncoder() { jpeg_destroy_compress(&state_->cinfo); }

namespace {

bool EncodeFrom(jpeg_compress_struct& cinfo, ErrorManager& err, const TPicture& picture, int quality) {
  if (setjmp(err.jump)) return false;
  cinfo.image_width = static_cast<JDIMENSION>(picture.Width());
  cinfo.image_height = static_cast<JDIMENSION>(picture.Height());
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPROW rows[16];
  while (cinfo.next_scanline < cinfo.image_height) {
    const int first = static_cast<int>(cinfo.next_scanline);
    int count = picture.Height() - first;
    if (count > 16) count = 16;
    for (int i = 0; i < count; ++i) rows[i] = const_cast<JSAMPROW>(picture.ScanLine(first + i));
    jpeg_write_scanlines(&cinfo, rows, static_cast<JDIMENSION>(count));
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

}  // namespace

void TJpegEncoder::Encode(const TPicture& picture, TStream& stream, int quality) {
  State& s = *state_;
  if (quality < 1) quality = 1;
  if (quality > 100) quality = 100;
  s.dest.stream = &stream;
  s.dest.failure = nullptr;
  const bool ok = EncodeFrom(s.cinfo, s.err, picture, quality);
  s.dest.stream = nullptr;
  if (ok) return;
  jpeg_abort_compress(&s.cinfo);
  if (s.dest.failure) {
    std::exception_ptr failure = s.dest.failure;
    s.dest.failure = nullptr;
    std::rethrow_exception(failure);
  }
  throw EJpegError(s.err.code, s.err.text);
}

// ---- Per-thread conveniences -----------------------------------------------------------

void DecodeJpeg(const void* data, size_t size, TPicture& picture, TJpegDecodeSpeed speed) {
  thread_local TJpegDecoder decoder;
  decoder.Decode(data, size, picture, speed);
}

void EncodeJpeg(const TPicture& picture, TStream& stream, int quality) {
  thread_local TJpegEncoder encoder;
  encoder.Encode(picture, stream, quality);
}

}  // namespace vistrel
