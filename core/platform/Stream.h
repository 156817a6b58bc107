#pragma once
// The class library's stream family: an abstract byte stream with read, write,
// seek and size, a growable memory stream and a file stream. Record, payload and
// settings encoders of the system are written against TStream.
#include <cstdint>
#include <string>
#include <vector>

#include "core/platform/File.h"

namespace vistrel {

enum class SeekOrigin { Begin = 0, Current = 1, End = 2 };

class TStream {
 public:
  virtual ~TStream() = default;
  // Moves up to count bytes and returns how many moved (never throws on a short count).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
  virtual int64_t GetSize();
  virtual void SetSize(int64_t newSize) = 0;

  int64_t GetPosition() { return Seek(0, SeekOrigin::Current); }
  void SetPosition(int64_t pos) { Seek(pos, SeekOrigin::Begin); }
  int64_t Remaining() { return GetSize() - GetPosition(); }

  // Exactly count bytes or "Stream read error" / "Stream write error".
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from source (0 = all of source from its start); returns the count.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// A plain memory stream over a byte vector.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> bytes) : data_(std::move(bytes)) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(data_.size()); }
  void SetSize(int64_t newSize) override;
  void Clear() {
    data_.clear();
    pos_ = 0;
  }

  uint8_t* Memory() { return data_.data(); }
  const uint8_t* Memory() const { return data_.data(); }
  const std::vector<uint8_t>& Bytes() const { return data_; }
  std::vector<uint8_t>& Bytes() { return data_; }

 private:
  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
};

// A read-only view of bytes that belong to someone else.
class TReadOnlyMemoryStream : public TStream {
 public:
  TReadOnlyMemoryStream(const void* data, int64_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  const uint8_t* Memory() const { return data_; }
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetSize() override { return size_; }
  void SetSize(int64_t) override;

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t pos_ = 0;
};

enum FileMode : unsigned {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmCreate = 0xFF00,     // create or truncate, read and write
  fmCreateNew = 0xFF01,  // create, read and write; fails when the file exists (never replaces it)
};

// A file stream on a POSIX descriptor (opened close-on-exec). Files that hold
// credentials are created with the mode given (0600 for those).
class TFileStream : public TStream {
 public:
  TFileStream(const std::string& fileName, unsigned mode, unsigned createPermissions = 0644);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t newSize) override;
  // Flushes the file's data to the disk (fdatasync).
  void FlushData();
  int Handle() const { return file_.Handle(); }
  // Positioned and gathered reads and writes that leave the stream position alone.
  const TFile& File() const { return file_; }
  const std::string& FileName() const { return name_; }
  // The system's error code of the last transfer that failed (0: none), which the
  // stream encoding's "Stream I/O error" does not carry (a full disk is ENOSPC).
  int LastError() const { return lastError_; }

 private:
  TFile file_;
  std::string name_;
  int lastError_ = 0;
};

}  // namespace vistrel
