#include "core/base/GlobalMemoryStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/platform/Errors.h"

namespace vistrel {

TGlobalMemoryStream::~TGlobalMemoryStream() { std::free(memory_); }

void TGlobalMemoryStream::Grow(int64_t needed) {
  // A count so large that its step would not fit 64 bits cannot be held; refused
  // here so that the size never runs ahead of the block.
  if (needed > std::numeric_limits<int64_t>::max() - 8192) throw Exception("GlobalMemoryStream - not enough memory!");
  // The next multiple of 4096 strictly above the count needed.
  const int64_t capacity = ((needed >> 12) + 1) << 12;
  if (capacity_ >= capacity) return;
  auto* block = static_cast<uint8_t*>(std::realloc(memory_, static_cast<size_t>(capacity)));
  if (!block) throw Exception("GlobalMemoryStream - not enough memory!");
  memory_ = block;
  capacity_ = capacity;
}

void TGlobalMemoryStream::SetSize(int64_t newSize) {
  if (maxSize_ > 0 && newSize > maxSize_) {
    throw Exception("Global memory stream exceeds allowed range (" + std::to_string(newSize) + ")");
  }
  newSize = std::max<int64_t>(newSize, 0);
  // The capacity stays strictly above every size set (4096 needs 8192).
  if (newSize > 0 && newSize >= capacity_) Grow(newSize);
  size_ = newSize;
  position_ = std::min(position_, size_);
}

int64_t TGlobalMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (count > std::numeric_limits<int64_t>::max() - position_)
    throw Exception("GlobalMemoryStream - not enough memory!");
  if (position_ + count > capacity_) Grow(position_ + count);
  std::memcpy(memory_ + position_, buffer, static_cast<size_t>(count));
  position_ += count;
  size_ = std::max(size_, position_);
  return count;
}

int64_t TGlobalMemoryStream::Read(void* buffer, int64_t count) {
  if (!memory_ || count <= 0) return 0;
  const int64_t n = std::min(count, size_ - position_);
  if (n <= 0) return 0;
  std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TGlobalMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  switch (origin) {
    case SeekOrigin::Begin:
      position_ = offset;
      break;
    case SeekOrigin::Current:
      // Clamped below anyway; an offset beyond the range must not wrap first.
      position_ = offset > 0 ? (offset > size_ - position_ ? size_ : position_ + offset)
                             : (offset < -position_ ? 0 : position_ + offset);
      break;
    case SeekOrigin::End:
      position_ = size_;
      break;
  }
  position_ = std::clamp<int64_t>(position_, 0, size_);
  return position_;
}

void TGlobalMemoryStream::Reset() {
  size_ = 0;
  position_ = 0;
}

void TGlobalMemoryStream::Release() {
  std::free(memory_);
  memory_ = nullptr;
  capacity_ = 0;
  Reset();
}

}  // namespace vistrel
