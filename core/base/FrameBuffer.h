#pragma once
// A frame's bytes (a JPEG as the camera sent it), made once and never changed again,
// shared by whoever passes the frame on: the camera, the recorder's queue, frame
// packets and console replies. Nobody copies a frame to keep it: a holder keeps a
// reference, and the bytes go when the last holder lets go.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vistrel {

using TFrameBuffer = std::shared_ptr<const std::vector<uint8_t>>;

// A buffer of size bytes to fill before it is shared (the filler holds the only
// writable reference).
inline std::shared_ptr<std::vector<uint8_t>> NewFrameBuffer(size_t size) {
  return std::make_shared<std::vector<uint8_t>>(size);
}

// A shared copy of bytes that were not received into a frame buffer.
inline TFrameBuffer CopyToFrameBuffer(const uint8_t* data, size_t size) {
  return std::make_shared<const std::vector<uint8_t>>(data, data + size);
}

inline size_t FrameBufferSize(const TFrameBuffer& frame) { return frame ? frame->size() : 0; }

}  // namespace vistrel
