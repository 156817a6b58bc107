#pragma once
// Bytes written in pieces for one gathered write: a packet's fields are written into
// the stream's own block as usual, while a frame's picture is appended as the shared
// frame itself (AppendShared) and never copied. Slices gives the pieces in order,
// for a socket's gathered write; the stream is write-only, always at its end.
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/FrameBuffer.h"
#include "core/platform/ByteSlice.h"
#include "core/platform/Stream.h"

namespace vistrel {

class TGatheredStream : public TStream {
 public:
  // Nothing to read: 0.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // The position is always the end; a move elsewhere raises "Stream seek error".
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetSize() override { return size_; }
  // Only the present size is accepted ("Stream write error" otherwise).
  void SetSize(int64_t newSize) override;

  // Appends the frame's bytes by reference; the stream keeps the frame alive.
  void AppendShared(TFrameBuffer frame);
  int64_t Size() const { return size_; }
  // The pieces in order (empty ones left out); valid until the next write.
  std::vector<TByteSlice> Slices() const;
  // All bytes in one block (for tests and callers that need them joined).
  std::string Joined() const;

 private:
  struct Piece {
    size_t ownBegin = 0;  // a range of own_, or the shared frame
    size_t ownEnd = 0;
    TFrameBuffer shared;
  };
  std::vector<uint8_t> own_;
  std::vector<Piece> pieces_;
  int64_t size_ = 0;
};

}  // namespace vistrel
