#pragma once
// A frame's bytes (a JPEG as the camera sent it), made once and never changed again,
// shared by whoever passes the frame on: the camera, the recorder's queue, frame
// packets and console replies. Nobody copies a frame to keep it: a holder keeps a
// reference, and the bytes go when the last holder lets go.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace vistrel {

// The bytes of one frame: a vector taken over as it is (no copy), or a block of
// bytes that its filler overwrites whole, so it is never zero-filled first.
class TFrameData {
 public:
  explicit TFrameData(std::vector<uint8_t>&& bytes)
      : vector_(std::move(bytes)), data_(vector_.data()), size_(vector_.size()) {}
  // size bytes left uninitialised for the filler.
  explicit TFrameData(size_t size)
      : block_(std::make_unique_for_overwrite<uint8_t[]>(size)), data_(block_.get()), size_(size) {}
  TFrameData(const uint8_t* data, size_t size) : TFrameData(size) {
    if (size > 0) std::memcpy(data_, data, size);
  }
  TFrameData(const TFrameData&) = delete;
  TFrameData& operator=(const TFrameData&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }

 private:
  std::vector<uint8_t> vector_;
  std::unique_ptr<uint8_t[]> block_;
  uint8_t* data_;
  size_t size_;
};

using TFrameBuffer = std::shared_ptr<const TFrameData>;

// A buffer of size bytes to fill before it is shared (the filler holds the only
// writable reference); its bytes start undefined.
inline std::shared_ptr<TFrameData> NewFrameBuffer(size_t size) { return std::make_shared<TFrameData>(size); }

// A shared copy of bytes that were not received into a frame buffer.
inline TFrameBuffer CopyToFrameBuffer(const uint8_t* data, size_t size) {
  return std::make_shared<const TFrameData>(data, size);
}

// A frame made of a vector's bytes, taken over without a copy.
inline TFrameBuffer FrameBufferOf(std::vector<uint8_t>&& bytes) {
  return std::make_shared<const TFrameData>(std::move(bytes));
}

inline size_t FrameBufferSize(const TFrameBuffer& frame) { return frame ? frame->size() : 0; }

}  // namespace vistrel
