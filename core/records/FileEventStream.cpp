/*
 * Appends log entries to a binary event file as checksummed records, reads them back through a
 * filter, and repairs files left open by a dead writer. The base class owns the format and works
 * on whatever stream CreateStream supplies; the file class adds naming, locking, flushing and
 * removal of unused files. Open must run before any other stream call, since it sets the stream
 * and leaves the position at the first record. Reading and appending share one record buffer and
 * one stream position, so each disturbs the other. CloseLeftEventFile walks the same layout on its
 * own, without an event stream object.
 */
#include "core/records/FileEventStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "core/base/Checksum.h"
#include "core/base/DateUtils.h"
#include "core/base/Scrambler.h"
#include "core/base/StreamEncoding.h"
#include "core/platform/DiskSpace.h"
#include "core/platform/Errors.h"
#include "core/platform/File.h"
#include "core/platform/Stream.h"
#include "core/records/StoredPassword.h"

namespace vistrel {

namespace {

int32_t Today() { return static_cast<int32_t>(std::trunc(Now())); }

// Fields sit at odd offsets such as 13 and 15, where a direct typed access would be unaligned;
// memcpy works at any address. Bytes are stored in the machine's own order.
template <class T>
void Put(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

template <class T>
T Get(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

// ---- TCustomEventStream -----------------------------------------------------------

TCustomEventStream::TCustomEventStream(const std::string& password, int mode) : password_(password), mode_(mode) {
  // Checked before any file exists, so a password that cannot be stored creates nothing. A
  // reader's password is merely compared later and needs no such check.
  if (mode == esmCreate) CheckStorablePassword(password);
}

TCustomEventStream::~TCustomEventStream() = default;

// CreateStream is virtual and would not reach the derived override from the base constructor,
// hence this separate step.
void TCustomEventStream::Open() {
  stream_ = CreateStream();
  if (mode_ == esmCreate) {
    WriteHeader();
  } else {
    ReadHeader();
  }
}

int64_t TCustomEventStream::GetSize() { return stream_->GetSize(); }

int32_t TCustomEventStream::GetNumber() const { return Today(); }

// Layout: magic at 0, version at 4, day at 14, password flag at 18. The rest of the block stays
// zero from the initialiser. The flag has to agree with whether a password block follows, because
// readers find the first record by it.
void TCustomEventStream::WriteHeader() {
  uint8_t header[kEventFileHeaderSize] = {};
  Put<uint32_t>(header + 0, kEventFileMagic);
  Put<uint16_t>(header + 4, static_cast<uint16_t>(GetVersion()));
  creationDay_ = Today();
  Put<int32_t>(header + 14, creationDay_);
  header[18] = password_.empty() ? 0 : 1;
  WriteBuf(*stream_, header, sizeof header);
  if (!password_.empty()) WriteRawStr(*stream_, ScrambleString(password_));
  fileVersion_ = GetVersion();
}

// Expects the position at the start of the stream and leaves it at the first record: offset 265
// without a password, behind the password block otherwise.
void TCustomEventStream::ReadHeader() {
  uint8_t header[kEventFileHeaderSize];
  ReadBuf(*stream_, header, sizeof header);
  const uint16_t version = Get<uint16_t>(header + 4);
  if (Get<uint32_t>(header + 0) != kEventFileMagic || version > kEventFileVersion) {
    throw Exception("Invalid event stream header");
  }
  fileVersion_ = version;
  creationDay_ = Get<int32_t>(header + 14);
  // A file without a password takes any reader.
  if (header[18] == 0) return;
  // A block of length 0 or less holds no password.
  const std::string scrambled = ReadRawStr(*stream_);
  if (scrambled.empty()) return;
  if (UnscrambleString(scrambled) != password_) throw Exception("Event login error - " + GetName());
}

// The fields take 4 + 8 + 1 + 2 + 4 = 19 bytes; the remaining 16 of the 35 go out as zeros. The
// copy in header_ makes GetRecordHeader describe the record just written.
void TCustomEventStream::WriteRecordHeader(uint8_t kind, uint16_t checksum, uint32_t length, int64_t time) {
  uint8_t h[kEventRecordHeaderSize] = {};
  Put<uint32_t>(h + 0, kEventRecordMagic);
  Put<int64_t>(h + 4, time);
  h[12] = kind;
  Put<uint16_t>(h + 13, checksum);
  Put<uint32_t>(h + 15, length);
  WriteBuf(*stream_, h, sizeof h);
  header_.magic = kEventRecordMagic;
  header_.time = time;
  header_.kind = kind;
  header_.checksum = checksum;
  header_.length = length;
}

void TCustomEventStream::ReadRecordHeader() {
  uint8_t h[kEventRecordHeaderSize];
  ReadBuf(*stream_, h, sizeof h);
  header_.magic = Get<uint32_t>(h + 0);
  header_.time = Get<int64_t>(h + 4);
  header_.kind = h[12];
  header_.checksum = Get<uint16_t>(h + 13);
  header_.length = Get<uint32_t>(h + 15);
  if (header_.magic != kEventRecordMagic) throw Exception("Invalid event");
  ReadExtra();
}

bool TCustomEventStream::FilterRecord() { return !filter_ || filter_(*this, header_); }

void TCustomEventStream::ReportProgress() {
  if (progress_) progress_(*this, stream_->GetPosition());
}

// Moving to the end makes later ReadNext calls stop at once instead of parsing the tail as a
// header. With size 400 and position 380, 20 bytes are left, so a 35-byte header does not fit.
bool TCustomEventStream::WholeRecordLeft(int64_t size, int64_t need) {
  if (size - stream_->GetPosition() >= need) return true;
  // The writer died inside this record: everything before it is whole and stays
  // readable, the broken tail is not a record.
  stream_->Seek(size, SeekOrigin::Begin);
  return false;
}

void TCustomEventStream::ReadRecordData() {
  record_.Reset();
  // Both callers have checked that this many bytes are left, so a damaged length cannot ask for a
  // buffer larger than the file.
  record_.SetSize(header_.length);
  ReadBuf(*stream_, record_.Memory(), header_.length);
  record_.SetPosition(0);
  if (CalcChecksum(record_.Memory(), header_.length) != header_.checksum) {
    haveRecord_ = false;
    throw Exception("Invalid event");
  }
  haveRecord_ = true;
}

// The filter runs on the header alone, before the entry is loaded, so GetLogInfo returns null
// inside it. Declined records are skipped by seeking, and their checksums are not verified.
bool TCustomEventStream::ReadNext() {
  record_.Reset();
  haveRecord_ = false;
  bool found = false;
  const int64_t size = GetSize();
  while (stream_->GetPosition() < size) {
    if (!WholeRecordLeft(size, kEventRecordHeaderSize)) break;
    ReadRecordHeader();
    if (!WholeRecordLeft(size, header_.length)) break;
    if (FilterRecord()) {
      ReadRecordData();
      found = true;
      break;
    }
    stream_->Seek(header_.length, SeekOrigin::Current);
    ReportProgress();
  }
  ReportProgress();
  return found;
}

// Unlike ReadNext, this loads each record before asking the filter, so the filter may call
// GetLogInfo. The record left available is the last one read, even if the filter declined it. With
// n of 0 or less, just the header is read.
int TCustomEventStream::ReadCount(int n) {
  record_.Reset();
  haveRecord_ = false;
  stream_->Seek(0, SeekOrigin::Begin);
  ReadHeader();
  int count = 0;
  const int64_t size = GetSize();
  while (stream_->GetPosition() < size && n > 0) {
    if (!WholeRecordLeft(size, kEventRecordHeaderSize)) break;
    ReadRecordHeader();
    if (!WholeRecordLeft(size, header_.length)) break;
    ReadRecordData();
    ReportProgress();
    if (FilterRecord()) {
      ++count;
      --n;
    }
  }
  ReportProgress();
  return count;
}

void TCustomEventStream::AppendLogInfo(const TBaseLogInfo& entry) {
  record_.Reset();
  haveRecord_ = false;
  // Serialised into memory first, because the record header needs the length and checksum before
  // the entry's bytes are written. This replaces any record read earlier.
  entry.WriteToStream(record_);
  const int64_t length = record_.GetSize();
  if (length > UINT32_MAX) throw Exception("Stream I/O error");
  const uint16_t checksum = CalcChecksum(record_.Memory(), static_cast<size_t>(length));
  const int64_t time = DateTimeToMSecs(entry.GetTime());
  // The offset where the record begins is kept as the point to cut back to if a write fails.
  const int64_t start = stream_->Seek(0, SeekOrigin::End);
  try {
    WriteRecordHeader(entry.GetKind(), checksum, static_cast<uint32_t>(length), time);
    AfterRecordHeader();
    WriteBuf(*stream_, record_.Memory(), length);
  } catch (...) {
    // Take the broken record back so that the next one follows a whole record and
    // readers do not lose the rest of the day behind it.
    try {
      // A failure of the rollback itself is swallowed, so the caller gets the original write
      // error.
      stream_->SetSize(start);
      stream_->Seek(start, SeekOrigin::Begin);
    } catch (...) {
    }
    throw;
  }
  ++appended_;
}

std::unique_ptr<TBaseLogInfo> TCustomEventStream::GetLogInfo() {
  if (!haveRecord_) return nullptr;
  auto entry = CreateLogInfo(header_.kind);
  // Rewinding lets the same record be decoded repeatedly; each call gives the caller a new entry
  // to own.
  record_.SetPosition(0);
  entry->ReadFromStream(record_);
  return entry;
}

// ---- TFileEventStream -------------------------------------------------------------

TFileEventStream::TFileEventStream(const std::string& fileName, const std::string& password, int32_t number, int mode)
    : TCustomEventStream(password, mode), fileName_(fileName), number_(number) {
  try {
    Open();
  } catch (...) {
    // A throwing constructor never reaches the destructor, so the new file is removed here. The
    // flag keeps an existing file, on which creation failed, from being deleted.
    if (created_) {
      std::error_code ec;
      std::filesystem::remove(fileName_, ec);
    }
    throw;
  }
}

TFileEventStream::~TFileEventStream() {
  if (created_ && GetRecordsAppended() == 0) {
    std::error_code ec;
    std::filesystem::remove(fileName_, ec);
  }
}

std::unique_ptr<TStream> TFileEventStream::CreateStream() {
  if (fileName_.empty()) return std::make_unique<TGlobalMemoryStream>();
  if (GetMode() == esmCreate) {
    // Never truncate an existing file: its events would be lost.
    auto file = std::make_unique<TFileStream>(fileName_, fmCreateNew, 0600);
    // Set after the open has succeeded, since both removal paths take it as proof that this object
    // made the file.
    created_ = true;
    // Held while written, so that the next start tells a file a killed run left open
    // from one that a running writer still appends to.
    file->File().TryLock(TFileLockKind::Exclusive);
    return file;
  }
  return std::make_unique<TFileStream>(fileName_, fmOpenRead);
}

void TFileEventStream::AppendLogInfo(const TBaseLogInfo& entry) {
  try {
    TCustomEventStream::AppendLogInfo(entry);
  } catch (const std::exception& e) {
    throw Exception("TFileEventStream (" + fileName_ + "): " + e.what());
  }
}

void TFileEventStream::Flush() {
  try {
    // Counted before the flush is tried, so failed attempts and calls on a memory stream count
    // too.
    ++flushes_;
    if (auto* file = dynamic_cast<TFileStream*>(&Stream())) file->FlushData();
  } catch (const std::exception& e) {
    throw Exception("TFileEventStream (" + fileName_ + "): " + e.what());
  }
}

int TFileEventStream::GetFreeSpacePercent() const {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(fileName_, ec);
  if (ec) return 100;
  path = path.parent_path();
  uint64_t available = 0;
  uint64_t total = 0;
  if (!GetDiskSpace(path.string(), available, total) || total == 0) return 100;
  // The 128-bit product cannot overflow before the division. 30 free of 80 gives 3000 / 80 = 37.
  return static_cast<int>(static_cast<unsigned __int128>(available) * 100 / total);
}

// ---- Files a killed writer left open ---------------------------------------------------

TLeftEventFile CloseLeftEventFile(const std::string& path) {
  TLeftEventFile result;
  TFile file = TFile::Open(path, kFileReadWrite | kFileNoFollow, 0600, path);
  // Pairs with the lock taken in CreateStream. It is held until this function returns, so it
  // covers the scan, the cut and the rename.
  if (!file.TryLock(TFileLockKind::Exclusive)) {
    result.InUse = true;
    return result;
  }
  const int64_t size = file.Size();
  uint8_t header[kEventFileHeaderSize];
  if (file.ReadAt(header, kEventFileHeaderSize, 0) != kEventFileHeaderSize) throw Exception("Stream I/O error");
  uint32_t magic;
  uint16_t version;
  std::memcpy(&magic, header, 4);
  std::memcpy(&version, header + 4, 2);
  if (magic != kEventFileMagic || version > kEventFileVersion) throw Exception("Invalid event stream header");
  int64_t end = kEventFileHeaderSize;
  // The password is skipped, not checked. A block length of 20 puts the first record at 265 + 4 +
  // 20 = 289; a length of 0 or less takes up just its own 4 bytes.
  if (header[18] != 0) {
    int32_t length = 0;
    if (file.ReadAt(&length, 4, end) != 4) throw Exception("Stream I/O error");
    end += 4 + std::max<int32_t>(length, 0);
    if (end > size) throw Exception("Stream I/O error");
  }
  // Records up to the first that is not whole: what a writer killed in the middle of a
  // record leaves at the end.
  for (;;) {
    uint8_t record[kEventRecordHeaderSize];
    if (end + kEventRecordHeaderSize > size ||
        file.ReadAt(record, kEventRecordHeaderSize, end) != kEventRecordHeaderSize)
      break;
    uint32_t recordMagic;
    uint32_t length;
    std::memcpy(&recordMagic, record, 4);
    std::memcpy(&length, record + 15, 4);
    // With size 400 and end 265, 100 bytes remain behind the record header, so a length of 120
    // marks a torn record. The entry's checksum is not compared here.
    if (recordMagic != kEventRecordMagic || static_cast<int64_t>(length) > size - end - kEventRecordHeaderSize) break;
    end += kEventRecordHeaderSize + length;
    ++result.Records;
  }
  result.CutBytes = size - end;
  if (result.CutBytes > 0) {
    file.Truncate(end);
    // The cut is synced before the rename, so the closed name is not given to a file whose tail is
    // still being removed.
    file.SyncData();
  }
  // "a.efw" becomes "a.efs", while "a.dat" becomes "a.dat.efs".
  const std::string target = path.size() > 4 && path.compare(path.size() - 4, 4, ".efw") == 0
                                 ? path.substr(0, path.size() - 4) + ".efs"
                                 : path + ".efs";
  // A closed file of the same name is never replaced.
  if (FileExists(target)) throw Exception("Cannot rename \"" + path + "\": \"" + target + "\" exists");
  RenameFile(path, target, "Cannot rename \"" + path + "\"");
  result.Target = target;
  return result;
}

}  // namespace vistrel
