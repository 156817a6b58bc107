/*
 * Carries bytes between callers and memory or a file descriptor, with size, exact transfers and
 * copying built on the virtual Read, Write and Seek. Read and Write answer a failure with a short
 * count, which ReadBuffer and WriteBuffer turn into an exception. The memory streams keep their
 * own position, while the file stream leaves it to the descriptor. A failed file transfer stores
 * its error code in lastError_; failures of size, truncation and flush are raised again with the
 * file name.
 */
#include "core/platform/Stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/platform/Errors.h"

namespace vistrel {

int64_t TStream::GetSize() {
  // The position is saved first because measuring moves it to the end; between these calls another
  // user of the stream would see the wrong position.
  const int64_t pos = Seek(0, SeekOrigin::Current);
  const int64_t size = Seek(0, SeekOrigin::End);
  Seek(pos, SeekOrigin::Begin);
  return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // A count of 0 never reaches Read, so the buffer may then be null. After a short read the bytes
  // already taken stay consumed.
  if (count != 0 && Read(buffer, count) != count) throw Exception("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count != 0 && Write(buffer, count) != count) throw Exception("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    // Rewinding makes 0 mean the whole source, wherever it stood. A source of 150000 bytes then
    // moves as 65536, 65536 and 18928; an error midway leaves the earlier blocks written.
    source.SetPosition(0);
    count = source.GetSize();
  }
  const int64_t total = count;
  uint8_t buf[65536];
  while (count > 0) {
    const int64_t n = std::min<int64_t>(count, sizeof buf);
    source.ReadBuffer(buf, n);
    WriteBuffer(buf, n);
    count -= n;
  }
  return total;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || pos_ >= GetSize()) return 0;
  const int64_t n = std::min<int64_t>(count, GetSize() - pos_);
  std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = pos_ + count;
  // Growth fills with zeros: with 10 bytes held and the position at 20, writing 4 gives 24 bytes,
  // of which 10 to 19 are zero.
  if (end > GetSize()) data_.resize(static_cast<size_t>(end));
  std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
  pos_ = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t p = offset;
  if (origin == SeekOrigin::Current) p = pos_ + offset;
  if (origin == SeekOrigin::End) p = GetSize() + offset;
  // Only the lower bound is enforced, so a position past the end is kept; Read returns 0 there and
  // Write fills the gap.
  pos_ = std::max<int64_t>(p, 0);
  return pos_;
}

void TMemoryStream::SetSize(int64_t newSize) {
  data_.resize(static_cast<size_t>(std::max<int64_t>(newSize, 0)));
  pos_ = std::min(pos_, GetSize());
}

int64_t TReadOnlyMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || pos_ >= size_) return 0;
  const int64_t n = std::min(count, size_ - pos_);
  std::memcpy(buffer, data_ + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int64_t TReadOnlyMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t p = offset;
  if (origin == SeekOrigin::Current) p = pos_ + offset;
  if (origin == SeekOrigin::End) p = size_ + offset;
  // A view cannot grow, so the position is held within both ends; this needs a size_ that is not
  // negative.
  pos_ = std::clamp<int64_t>(p, 0, size_);
  return pos_;
}

void TReadOnlyMemoryStream::SetSize(int64_t) { throw Exception("Stream write error"); }

TFileStream::TFileStream(const std::string& fileName, unsigned mode, unsigned createPermissions) : name_(fileName) {
  unsigned flags = 0;
  // Create modes are compared whole before the low bits are looked at: fmCreate & 3 is 0 and would
  // pass for fmOpenRead.
  const bool create = mode == fmCreate || mode == fmCreateNew;
  if (create) {
    flags = kFileReadWrite | kFileCreate | (mode == fmCreateNew ? kFileExclusive : kFileTruncate);
  } else {
    switch (mode & 3) {
      case fmOpenWrite:
        flags = kFileWrite;
        break;
      case fmOpenReadWrite:
        flags = kFileReadWrite;
        break;
      default:
        flags = kFileRead;
        break;
    }
  }
  file_ = TFile::TryOpen(fileName, flags, createPermissions);
  if (!file_.Valid()) {
    // Saved at once, since building the message may change errno.
    const int e = errno;
    throw EOSError(e, (create ? "Cannot create file \"" : "Cannot open file \"") + fileName + "\"");
  }
}

TFileStream::~TFileStream() = default;

// Read and Write report short counts instead of raising, as the stream family does.
int64_t TFileStream::Read(void* buffer, int64_t count) {
  try {
    return file_.Read(buffer, count);
  } catch (const EOSError& e) {
    // A later successful transfer does not clear this code.
    lastError_ = e.Code();
    return 0;
  }
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  try {
    file_.Write(buffer, count);
    return count;
  } catch (const EOSError& e) {
    lastError_ = e.Code();
    return 0;
  }
}

int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
  const int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
  const off_t r = ::lseek(file_.Handle(), offset, whence);
  if (r < 0) return -1;
  return r;
}

int64_t TFileStream::GetSize() {
  try {
    return file_.Size();
  } catch (const EOSError& e) {
    throw EOSError(e.Code(), name_);
  }
}

void TFileStream::SetSize(int64_t newSize) {
  try {
    file_.Truncate(newSize);
  } catch (const EOSError& e) {
    throw EOSError(e.Code(), name_);
  }
  // Without this the next write would start beyond the new end and leave a gap.
  if (GetPosition() > newSize) SetPosition(newSize);
}

void TFileStream::FlushData() {
  try {
    file_.SyncData();
  } catch (const EOSError& e) {
    throw EOSError(e.Code(), name_);
  }
}

}  // namespace vistrel
