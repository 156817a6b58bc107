#pragma once
// The packer of update packages: a pack stream (magic, unpacked size, codec data)
// made with one of two published lossless codecs, LZRW1-KH (fast, block-wise) or
// LZHUF (LZSS with adaptive Huffman coding, tighter). The updater unpacks what the
// maker's packaging script packed, so both halves stay bit-exact to those codecs.
// Unpacking reads outside input: every length and offset is checked against the
// block and the output before it is used, and a damaged stream raises.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/platform/Errors.h"
#include "core/platform/Stream.h"

namespace vistrel {

constexpr uint32_t kLZRWPackMagic = 0x2459DA1F;
constexpr uint32_t kLZHPackMagic = 0x9F31B88E;
constexpr int kPackBlockSize = 32768;
constexpr int kPackBufferSize = kPackBlockSize + 16;

// "Error reading from input stream", "Error writing to output stream", "Input stream
// contains no valid header", "Original and compressed sizes do not match", and
// "Packed data is damaged" for codec data that points outside its block or output.
class ELZPackerError : public Exception {
 public:
  using Exception::Exception;
};

// LZRW1-KH on blocks of at most kPackBlockSize bytes.
class TLZR {
 public:
  // source holds size bytes (size <= kPackBlockSize) in a buffer of kPackBufferSize
  // bytes; dest has kPackBufferSize bytes. Returns the packed length: the flag byte 0x40
  // and the items, or 0x80 and the input unchanged when packing would make it longer.
  int Compress(const uint8_t* source, int size, uint8_t* dest);
  // Unpacks a block of size bytes into dest (kPackBlockSize bytes) and returns the
  // unpacked length; raises "Packed data is damaged" for items that do not fit.
  int Decompress(const uint8_t* source, int size, uint8_t* dest);

 private:
  bool GetMatch(const uint8_t* source, int x, int size, int& matchSize, int& pos);
  int16_t hash_[4096];
};

// LZHUF: ring buffer of 4096 bytes, look-ahead 60, threshold 2, 314 symbols.
class TLZH {
 public:
  TLZH();
  ~TLZH();
  TLZH(const TLZH&) = delete;
  TLZH& operator=(const TLZH&) = delete;
  // Packs count bytes read from input; returns the bytes written.
  int64_t Encode(TStream& input, int64_t count, TStream& output);
  // Decodes until size bytes are written; takes its input in chunks and reports each
  // chunk's length through progress. Returns the bytes written. The data runs to the
  // input's end: data left over, or too little for size, raises "Original and
  // compressed sizes do not match".
  int64_t Decode(TStream& input, TStream& output, uint32_t size, const std::function<void(int)>& progress);

 private:
  struct State;
  State* s_;
};

class TLZPacker {
 public:
  // Method 0 LZHUF (the default), 1 LZRW1-KH, 2 chosen by sampling the input.
  int Method = 0;
  int Threshold = 40;  // percent, for method 2
  // (count): input bytes the LZHUF decoder took since the last call.
  std::function<void(int)> OnProgress;

  // The magic, the input's size from its current position and the codec data.
  int64_t Pack(TStream& input, TStream& output);
  // Reads a pack stream from the input's current position to its end; returns the
  // bytes written.
  int64_t Unpack(TStream& input, TStream& output);
  // The method that Method 2 picks for the input (position restored).
  int ChooseMethod(TStream& input);

 private:
  TLZR lzr_;
  TLZH lzh_;
  std::vector<uint8_t> in_ = std::vector<uint8_t>(kPackBufferSize);
  std::vector<uint8_t> out_ = std::vector<uint8_t>(kPackBufferSize);
};

}  // namespace vistrel
