#include "core/media/Jpeg.h"

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <exception>
#include <string>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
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

struct TJpegDecoder::State {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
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
