/*
 * Builds output as an ordered list of pieces, each a range of the growing block own_ or a
 * reference to a shared frame, with the total kept in size_. Ranges are held as offsets because
 * growing own_ may move it; Slices turns them into pointers. Seek and SetSize accept only what
 * leaves the position at the end.
 */
#include "core/base/GatheredStream.h"

#include "core/platform/Errors.h"

namespace vistrel {

int64_t TGatheredStream::Read(void*, int64_t) { return 0; }

// Writes that follow each other extend one piece: 4 bytes and then 2 give the range 0 to 6. After
// a 100-byte frame, 3 more bytes open the range 6 to 9, and size_ is 109.
int64_t TGatheredStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  const size_t begin = own_.size();
  own_.insert(own_.end(), p, p + count);
  if (!pieces_.empty() && !pieces_.back().shared && pieces_.back().ownEnd == begin) {
    pieces_.back().ownEnd = own_.size();
  } else {
    pieces_.push_back({begin, own_.size(), nullptr});
  }
  size_ += count;
  return count;
}

int64_t TGatheredStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t target = offset;
  if (origin == SeekOrigin::Current || origin == SeekOrigin::End) target = size_ + offset;
  if (target != size_) throw Exception("Stream seek error");
  return size_;
}

void TGatheredStream::SetSize(int64_t newSize) {
  if (newSize != size_) throw Exception("Stream write error");
}

void TGatheredStream::AppendShared(TFrameBuffer frame) {
  const size_t size = FrameBufferSize(frame);
  if (size == 0) return;
  size_ += static_cast<int64_t>(size);
  pieces_.push_back({0, 0, std::move(frame)});
}

std::vector<TByteSlice> TGatheredStream::Slices() const {
  std::vector<TByteSlice> slices;
  slices.reserve(pieces_.size());
  for (const Piece& p : pieces_) {
    if (p.shared)
      slices.push_back({p.shared->data(), p.shared->size()});
    else if (p.ownEnd > p.ownBegin)
      slices.push_back({own_.data() + p.ownBegin, p.ownEnd - p.ownBegin});
  }
  return slices;
}

std::string TGatheredStream::Joined() const {
  std::string all;
  all.reserve(static_cast<size_t>(size_));
  for (const TByteSlice& s : Slices()) all.append(static_cast<const char*>(s.Data), s.Size);
  return all;
}

}  // namespace vistrel
