#pragma once
// The frame and picture buffer of every camera, recorder and device: a memory
// stream over one block that grows in 4096-byte steps and keeps its block when
// emptied, so per-frame buffers stop allocating once they reach the largest frame.
#include <cstdint>

#include "core/platform/Stream.h"

namespace vistrel {

class TGlobalMemoryStream : public TStream {
 public:
  TGlobalMemoryStream() = default;
  ~TGlobalMemoryStream() override;
  TGlobalMemoryStream(const TGlobalMemoryStream&) = delete;
  TGlobalMemoryStream& operator=(const TGlobalMemoryStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // From the end the position becomes the size (the offset is not applied); a
  // position is never negative nor beyond the size.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetSize() override { return size_; }
  void SetSize(int64_t newSize) override;
  // Size and position become 0; the block is kept for reuse.
  void Reset();
  // Size and position become 0 and the block is freed (capacity 0).
  void Release();

  uint8_t* Memory() { return memory_; }
  const uint8_t* Memory() const { return memory_; }
  int64_t Size() const { return size_; }
  int64_t Capacity() const { return capacity_; }
  int64_t MaxSize() const { return maxSize_; }
  void SetMaxSize(int64_t maxSize) { maxSize_ = maxSize; }

 private:
  void Grow(int64_t needed);

  uint8_t* memory_ = nullptr;
  int64_t capacity_ = 0;
  int64_t position_ = 0;
  int64_t size_ = 0;
  int64_t maxSize_ = 0;
};

}  // namespace vistrel
